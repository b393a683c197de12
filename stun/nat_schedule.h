// The waits of the NAT type test's request schedule. Until an answer has
// shown the round trip, a cycle of requests follows 1 ms after the start (or
// after the first test I answer) and then after every 300 ms of silence. The
// round trip R is the shortest seen from a request that was sent only once to
// its answer (an answer to a repeated request may answer any of its tries).
// Once it is known, a test that stays unanswered is sent again in the manner
// of RFC 5389: after B, 2B, 4B, ... of silence, where B = 3R but at least
// STUN_MIN_RETRANSMIT_MS, no wait longer than 16B (RFC 5389's Rm, the longest
// it waits for a last answer) and never longer than the schedule's 300 ms.
// The number of cycles stays the same, so a run never ends later than the
// schedule would end it, and every test keeps as many tries against loss
// (but the hairpin request, which keeps the schedule's pace: nat_test.cpp).
#pragma once

const int STUN_FIRST_WAIT_MS = 1;
const int STUN_CYCLE_WAIT_MS = 300;
// B is this multiple of the round trip ...
const int STUN_RETRANSMIT_RTT_MULTIPLE = 3;
// ... and at least this long: timers, the scheduler of a busy host and the
// other side's own pauses make a LAN round trip of 1 ms say little.
const int STUN_MIN_RETRANSMIT_MS = 10;
// No wait grows beyond this multiple of B.
const int STUN_MAX_RETRANSMIT_MULTIPLE = 16;

// The silence to wait for before request cycle cycle + 1, where cycle counts
// the cycles sent since the run started or since the first test I answer
// (0: none yet); rttMs is the round trip seen so far, below 0 while unknown.
int stunCycleWaitMs(int cycle, int rttMs);
