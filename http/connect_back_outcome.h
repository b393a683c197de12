// How a connect-back ended, as natdetect-server tells a client that asks for
// it. The client adds "&outcome=1" to its "/tcpconn" request (after the token,
// which does not cover it; services that do not know the argument ignore it);
// the server then dials for at most DIAL_REPORT_MS and answers "200 OK" with
// the body {"outcome":"NAME","ms":N}, N being how long the dial took. Both
// sides use this one table of names.
#pragma once

#include <cstddef>

enum EDialOutcome {
    DIAL_NOT_REPORTED = -1,  // no outcome in the answer (an older service, another implementation)
    DIAL_CONNECTED = 0,      // "connected": something answered the SYN (the host, or a middlebox)
    DIAL_REFUSED,            // "refused": a reset answered the SYN
    DIAL_TIMED_OUT,          // "timed_out": no answer to two SYNs within DIAL_REPORT_MS
    DIAL_FAILED,             // "failed": any other end (an ICMP error, a local error, the server stopping)
    DIAL_KINDS
};

// The query argument that asks for the outcome ("outcome=1"): its name and
// the one value that asks.
extern const char* const DIAL_OUTCOME_NAME;
extern const char* const DIAL_OUTCOME_ASK;

// Longest a reported dial lasts: Linux sends the second SYN after 1 s, so one
// lost SYN does not read as "timed_out".
const int DIAL_REPORT_MS = 2000;

// "connected", "refused", "timed_out", "failed"; "not_reported" otherwise.
const char* DialOutcomeName(int outcome);

// The answer body for outcome after ms milliseconds into text (at most size
// bytes, always ended); its length.
size_t FormatDialOutcome(int outcome, long long ms, char* text, size_t size);

// The outcome an answer body reports (length bytes, need not end in a zero
// byte); DIAL_NOT_REPORTED when it holds none of the names.
int ReadDialOutcome(const char* body, size_t length);

// True when the outcome says the dial is over without a connection, so that
// no connection can come from it: refused and timed_out. failed is not among
// them: it may be the server's own trouble, and a client then waits as it
// would without an outcome.
bool DialEndedWithout(int outcome);
