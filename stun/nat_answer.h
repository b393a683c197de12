// Telling the answers of one NAT test run from any other datagram: an answer
// must echo a whole transaction identifier that the run sent for that test and,
// except for the hairpin test, come from where that test's answer must come from.
#pragma once

#include "stun/stun_codec.h"

// Test numbers, carried in the first identifier byte of each request.
const int StunTest1 = 1;            // to the server, no change
const int StunTest2 = 2;            // from the second socket, change IP
const int StunTest3 = 3;            // from the second socket, change port
const int StunTest1Again = 10;      // to the server's other IP, server port, no change
const int StunTestHairpin = 11;     // to our own mapped address
const int StunTest1OtherPort = 12;  // test I(3): to the server's other IP and other port, no change

// Identifiers remembered per test. A run sends each test at most 14 times and
// identifiers repeat within a second, so this holds every distinct one; beyond
// it the oldest is forgotten.
const int STUN_SENT_ID_LIMIT = 16;
const int STUN_TEST_KINDS = 6;

struct SStunSentIds {
    UInt128 ids[STUN_TEST_KINDS][STUN_SENT_ID_LIMIT];
    int count[STUN_TEST_KINDS];
    int next[STUN_TEST_KINDS];
};

// Where the answers are expected: the server address, the test I(2)
// destination (the server's other IP with the server's port) and the test I(3)
// destination (the server's other IP and other port, CHANGED-ADDRESS).
struct SStunAnswerSources {
    StunAddress4 server;
    StunAddress4 changedDest;
    StunAddress4 otherDest;
};

// Index 0..STUN_TEST_KINDS-1 of a test number in per-test tables, -1 for any
// other value.
int stunTestSlot(int testNum);

void stunClearSentIds(SStunSentIds& sent);
// Remembers id as sent for test testNum (one of the five numbers above).
void stunRememberSent(SStunSentIds& sent, int testNum, const UInt128& id);
bool stunWasSent(const SStunSentIds& sent, int testNum, const UInt128& id);

// The test number that a datagram from srcIp:srcPort with identifier id
// answers, or 0 when it answers none of ours:
//   test I:     sent from the server address (IP and port);
//   test I(2):  sent from the test I(2) destination (IP and port);
//   test I(3):  sent from the test I(3) destination (IP and port);
//   test II:    sent from an IP other than the server's;
//   test III:   sent from the server's IP, from another port;
//   hairpin:    any sender.
int stunMatchAnswer(const SStunSentIds& sent, const SStunAnswerSources& from, const UInt128& id,
                    unsigned int srcIp, unsigned short srcPort);
