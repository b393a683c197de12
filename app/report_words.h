// The words for the codes a detection run reports: its one table. natdetect
// --help prints it, --json and the C interface's natdetect_nat_text,
// natdetect_hint_text and natdetect_map_method_text return its words, and the
// manual page natdetect(1) repeats them (tests/app/texts_test.sh holds the page
// to this table).
#pragma once

enum EReportCodes {
    REPORT_NAT,         // raw and final NAT codes
    REPORT_HINT,        // hint results (detect_run.h)
    REPORT_MAP_METHOD,  // how the listen port was mapped (EMapMethod, NATDETECT_MAP_*)
};

// How many codes the table has words for: 0 up to the count less one.
int ReportCodeCount(EReportCodes kind);

// The words for code: "unknown" for a code the table does not have, and for
// the NAT code -1 (never classified, as in an IPv6 run) "not classified".
const char* ReportWords(EReportCodes kind, int code);
