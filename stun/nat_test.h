// The classic STUN NAT behaviour test (RFC 3489 discovery, with a repeated test
// I to the server's other IP, one to its other IP and port when the mapping
// depends on the destination, and a hairpin test) against one server.
#pragma once

#include "stun/nat_decision.h"
#include "stun/stun_codec.h"

// Time limit of one run and the cycles of its request schedule.
const int STUN_TEST_LIMIT_MS = 15000;
const int STUN_TEST_CYCLES = 7;

// Runs the test from two UDP sockets on base port port and port + 1 (port 0:
// randomPort) and returns a NatTestResult value.
//   preservePort: written at the first test I answer: mapped port == base port.
//   hairpin:      false on entry, true once our hairpin request came back.
//   source:       on entry its ip is the local address to bind (0: all); at the
//                 first test I answer it receives the mapped address.
//   answers:      when given, receives what the run found (also when it failed),
//                 for stunDecideBehaviour.
// The run ends after seven request cycles, or as soon as every request it can
// still send has been answered; the waits between cycles shrink to the round
// trip once an answer has shown it (nat_schedule.h), and answers that arrive
// during the 10 ms pause after each request are read at once. Test I, I(2) and I(3) answers count only with a
// usable mapped address; the host is behind NAT unless the mapped address is
// one of its interface addresses. When test I(2) (the server's other IP, the
// server's port) sees another mapping than test I, test I(3) goes from the
// first socket to the other IP and other port (CHANGED-ADDRESS); tests II and
// III leave from the second socket, so it opens no filter for them. The mapped
// address the server reports is sent a hairpin request, so only run this
// against a server you trust.
int stunNatType(StunAddress4& server, bool verbose, bool* preservePort, bool* hairpin, int port,
                StunAddress4* source, SNatAnswers* answers = nullptr);

// Seams for the host's own packet filter, null by default. A run calls
// g_stunPortsOpenedHook with its two local UDP ports (the first and the second
// socket's) once both sockets are open, before its first request and before
// its schedule starts, and g_stunPortsClosingHook with the same ports right
// before it closes them, on every way out (not when a socket failed to open:
// then neither is called). A detection run opens the ports for the test's
// answers there and closes them again; the hooks must return soon and must
// not touch the sockets.
extern void (*g_stunPortsOpenedHook)(unsigned short firstPort, unsigned short secondPort);
extern void (*g_stunPortsClosingHook)(unsigned short firstPort, unsigned short secondPort);
// Null by default. While it returns true the hairpin request is not sent: a
// detection run holds it until its gateway discovery has asked the router, so
// that the router's rate-limited ICMP errors answer the discovery first. It
// must return at once and must bound the hold itself.
extern bool (*g_stunHairpinHeldHook)();

// Builds, encodes and sends the request of test testNum (1, 2, 3, 10, 11 or 12) from
// fd to dest, then pauses 10 ms. sentId, when given, receives its identifier.
void stunSendTest(int fd, StunAddress4& dest, const StunAtrString& username, const StunAtrString& password,
                  int testNum, bool verbose, UInt128* sentId = nullptr);

// A Binding Request with CHANGE-REQUEST (always present) and, when username has a
// length, USERNAME. A nonzero id replaces the first identifier byte.
void stunBuildReqSimple(StunMessage* msg, const StunAtrString& username, bool changePort, bool changeIp,
                        unsigned int id);

// rand() after srand(time(NULL)): equal for all calls within one second.
int stunRand();
// A local port in 1024..65523.
int randomPort();
