// The one JSON object of a run's findings: what "natdetect --json" prints and
// natdetect_run_json writes, and the table of its fields (their names, types
// and meanings), which --help and the manual page natdetect(1) print.
// Part of the library; the command links it in too.
#pragma once

#include <string>

#include "natdetect_c.h"

// text as a JSON string, quotes included: '"', '\\' and every byte below 0x20
// or above 0x7e are escaped, so the result is plain ASCII whatever text holds.
std::string JsonString(const char* text);

// The fields of the object, in the order it writes them.
enum EJsonField {
    JSON_VERSION,
    JSON_NAT,
    JSON_RAW_NAT,
    JSON_NAT_TYPE,
    JSON_REACHABLE,
    JSON_HINT,
    JSON_HINT_TEXT,
    JSON_IPV6,
    JSON_RUNS,
    JSON_LOCAL_IP,
    JSON_PUBLIC_IP,
    JSON_EXTERNAL_PORT,
    JSON_LISTEN_PORT,
    JSON_LISTEN_PORT_BUSY,
    JSON_MAP_METHOD,
    JSON_UPNP_LEVELS,
    JSON_MAPPED_PORT,
    JSON_CONNECTION_ARRIVED,
    JSON_CONNECTION_PUBLIC,
    JSON_CONNECTION_FROM,
    JSON_CONNECTION_FROM_PORT,
    JSON_DURATION_MS,
    JSON_MAPPING,
    JSON_FILTERING,
    JSON_PORT_PRESERVED,
    JSON_HAIRPIN,
    JSON_CGNAT,
    JSON_DOUBLE_NAT,
    JSON_HOST_FIREWALL,
    JSON_UDP_BLOCKED,
    JSON_P2P,
    JSON_ADVICE,
    JSON_V6,
    JSON_CHANGED,  // watch mode only (natdetect --json --every)
    JSON_FIELD_COUNT
};

// The field's name; "" for a value out of range.
const char* JsonFieldName(int field);
// "TYPE: MEANING" in one line, the words of a field that takes words from a
// table ("unknown | no-nat | ...") included.
std::string JsonFieldText(int field);

// What the object (and natdetect --summary) says beside the answering run's
// result.
struct SReportRuns {
    int nat = 6;                           // the final code the default output prints (negative as 6)
    int rawNat = 6;                        // the raw code it prints
    int runs = 0;                          // the number of runs made
    int fixedPort = 0;                     // the port the caller fixed (PORT), named in advice; 0: none
    const natdetect_result* v6 = nullptr;  // the IPv6 side's run; null: "v6" is null
    int changed = -1;                      // watch mode: 1 or 0 for "changed"; -1: no such field
};

// reachable as the object writes it: 1 after a connection from a public
// address, -1 (null) when the test was not made, else 0.
int JsonReachable(const natdetect_result& result);

// The findings of the answering run, and the IPv6 side's in "v6".
std::string ResultJson(const natdetect_result& result, const SReportRuns& runs);
