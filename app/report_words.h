// The words for the codes a detection run reports: its one table (the NAT's
// mapping and filtering words are the STUN classifier's, stun/nat_behaviour.h).
// natdetect --help prints it, --json, --summary and the C interface's
// natdetect_*_text functions return its words, and the manual page
// natdetect(1) repeats them (tests/app/texts_test.sh holds the page to this
// table).
#pragma once

#include <string>
#include <vector>

enum EReportCodes {
    REPORT_NAT,            // raw and final NAT codes
    REPORT_HINT,           // hint results (detect_run.h)
    REPORT_MAP_METHOD,     // how the listen port was mapped (EMapMethod, NATDETECT_MAP_*)
    REPORT_HOST_FIREWALL,  // the host's own packet filter (NATDETECT_FIREWALL_*)
    REPORT_P2P,            // how peers reach the host (NATDETECT_P2P_*)
    REPORT_ADVICE,         // what to do, one sentence per cause: code n is the flag 1 << n
};

// How many codes the table has words for: 0 up to the count less one.
int ReportCodeCount(EReportCodes kind);

// The words for code: "unknown" for a code the table does not have, and for
// the NAT code -1 (never classified, as in an IPv6 run) "not classified".
const char* ReportWords(EReportCodes kind, int code);

// The advice sentence of the cause with code n (flag 1 << n); a sentence that
// may name the port does so when fixedPort (PORT) is above 0.
std::string AdviceSentence(int n, int fixedPort);

// The sentences of every flag set in flags (NATDETECT_ADVICE_*), in the
// table's order; fixedPort as for AdviceSentence.
std::vector<std::string> AdviceSentences(int flags, int fixedPort);
