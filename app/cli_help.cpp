// The text of "natdetect --help"; the words for the codes come from their one
// table (report_words.h). The manual page natdetect(1) says the same: change
// both together (tests/app/texts_test.sh compares their codes and settings).
#include "app/cli_help.h"

#include "app/report_json.h"
#include "app/report_words.h"
#include "natdetect_c.h"

namespace {

// Holds the usage, description, options and environment, up to the generated tables. Its option
// list follows ReadCliArgs. The 30 of --every is the value of WATCH_MIN_SECONDS written out, and
// this text does not read that constant, so the two must change together.
const char* const HELP_BEFORE_CODES =
    "Usage: natdetect [-6] [-i IF] [-p PORT] [--json [--every SECONDS] | --summary]\n"
    "       natdetect --help\n"
    "       natdetect --version\n"
    "\n"
    "Finds out what kind of NAT lies between this host and the internet (the\n"
    "classic STUN test) and whether a TCP port on this host can be reached from\n"
    "outside (UPnP, PCP or NAT-PMP port mapping, an external address query and a\n"
    "signed connect-back request). The port tested is a temporary listener of\n"
    "natdetect's own (random, or PORT), not a service of yours. Makes at most two\n"
    "detection runs and stops after the first that reports nat 0 (one run when\n"
    "the connect-back service is not set up: a second could not change the\n"
    "answer). Prints the version line, the log lines and, last, the answer\n"
    "{\"nat\":N}{\"raw_nat\":M} with nothing after it.\n"
    "\n"
    "Root (CAP_NET_ADMIN) adds one step: tagged iptables/ip6tables ACCEPT rules\n"
    "that open the listen port and the STUN test's two UDP ports in the host's\n"
    "own firewall while the test runs, and their removal. Without it natdetect\n"
    "says so once, leaves the firewall alone (host_firewall \"unchanged\") and\n"
    "does everything else as an ordinary user.\n"
    "\n"
    "Options:\n"
    "  -6         IPv6 mode: no STUN classification and no UPnP; the reachability\n"
    "             test runs over IPv6 with an ip6tables rule; raw_nat is 6.\n"
    "  -i IF      The same as NIC=IF (wins over NIC).\n"
    "  -p PORT    The same as PORT=PORT (wins over PORT).\n"
    "  --json     Runs as without it, but prints only one JSON object with the\n"
    "             findings of the answering run (fields below). Without -6 it also\n"
    "             makes one IPv6 reachability run beside the IPv4 runs when the\n"
    "             interface has a global IPv6 address, and reports it in \"v6\".\n"
    "  --every SECONDS\n"
    "             Watch mode (implies --json): a detection every SECONDS (at least\n"
    "             30; a smaller value is raised to 30, with a warning), one JSON\n"
    "             line each, with \"changed\". Each detection starts afresh. Runs\n"
    "             until SIGINT or SIGTERM, which removes the rules and mappings of\n"
    "             a detection in progress and ends it with status 0.\n"
    "  --summary  As --json, in a few lines for a person (no log lines).\n"
    "  --help     Prints this text; runs nothing.\n"
    "  --version  Prints \"natdetect VERSION\"; runs nothing.\n"
    "  Any other argument is named in a warning on standard error and ignored.\n"
    "\n"
    "Environment:\n"
    "  NIC                   Interface every socket is bound to. Required (or -i);\n"
    "                        empty: no binding.\n"
    "  PORT                  Fixed listen port (its low 16 bits). Unset, 0 or\n"
    "                        negative: a random port from 1024 to 4023 per attempt.\n"
    "  TIME                  Server time in Unix seconds; from 1612178904 on, the\n"
    "                        process clock follows it (log times, rule tags, tokens).\n"
    "  NAT_STUN_SERVER       Primary classic STUN server, host[:port] (port 3478).\n"
    "  NAT_STUN_FALLBACK     STUN server asked when the primary gives no usable answer.\n"
    "  NAT_STUN_FALLBACK_IP  IPv4 address tried when a STUN server name does not\n"
    "                        resolve; set and empty: none.\n"
    "  NAT_ADDR_URL          Address query service, http://host/get_addr (always TCP\n"
    "                        port 80 of the host).\n"
    "  NAT_CONNECT_URL       Connect-back service, http://host[:port]/tcpconn.\n"
    "  NAT_SIGN_KEY          Service signing key, 14 lowercase hex characters; a\n"
    "                        secret, never sent and never logged.\n"
    "  The NAT_* variables replace the built-in defaults when set and not empty.\n"
    "  There is no public address query or connect-back service: until\n"
    "  NAT_ADDR_URL and NAT_CONNECT_URL name a natdetect-server(8) of your own,\n"
    "  reachability is not tested (\"reachable\": null) and the advice says so.\n"
    "\n";

// Heading of the REPORT_NAT rows, which CodeSection lists under it from code 0 upward.
const char* const NAT_CODES_HEADING =
    "NAT codes (raw_nat: the STUN classification; nat: the raw code, or 0 when a\n"
    "connection from a public address reached the listen port; a negative code is\n"
    "printed as 6):\n";

// Heading of the REPORT_HINT rows, built the same way as the NAT codes.
const char* const HINTS_HEADING = "Hint results (the \"result\" of the per-run lines):\n";

// Heading of the rows that JsonFieldsSection builds from the field table of report_json.h.
const char* const JSON_FIELDS_HEADING =
    "JSON fields of --json (--summary shows the same; null: not measured):\n";

// Heading of the advice rows, one for each flag bit.
const char* const ADVICE_HEADING = "Advice (one sentence per cause found, in this order):\n";

// The text after the generated sections; its final "\n" gives CliHelpText the trailing newline its
// header promises.
const char* const HELP_AFTER_CODES =
    "Exit status:\n"
    "  0  the runs ended (whatever they found); --help; --version; or SIGINT,\n"
    "     SIGTERM or SIGQUIT ended a run or a watch (the firewall rules and router\n"
    "     mappings of a run in progress are removed; no answer for that run)\n"
    "  1  NIC is not set (and no -i): set NIC=eth0 (your interface), or NIC= for\n"
    "     no binding\n"
    "  A crash signal (SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE) removes the run's\n"
    "  firewall rule and then ends the process by that signal.\n";

// heading, then "  CODE  WORDS" for every code of kind, then an empty line
std::string CodeSection(const char* heading, EReportCodes kind) {
    // Each row comes straight from ReportWords, so a changed word table changes the help with no
    // edit here. For a kind with three codes, the rows are "  0  ...", "  1  ...", "  2  ...".
    std::string text = heading;
    for (int code = 0; code < ReportCodeCount(kind); ++code) {
        text += "  " + std::to_string(code) + "  " + ReportWords(kind, code) + "\n";
    }
    // The extra "\n" makes the empty line that separates this section from the next.
    return text + "\n";
}

// "  FIELD  TYPE: WHAT" for every field of --json, then an empty line
std::string JsonFieldsSection() {
    // The heading already ends in a newline, so the first row starts on a line of its own.
    std::string text = JSON_FIELDS_HEADING;
    for (int field = 0; field < JSON_FIELD_COUNT; ++field) {
        // Copied into a std::string so that it can be padded in place.
        std::string name = JsonFieldName(field);
        // resize pads with spaces to 21 columns so the texts line up: a 9-byte name gets 12
        // spaces. A name longer than 21 bytes would be cut to 21, with no space before its text.
        name.resize(21, ' ');
        text += "  " + name + JsonFieldText(field) + "\n";
    }
    return text + "\n";
}

// "  FLAG  SENTENCE" for every advice flag, then an empty line
std::string AdviceSection() {
    std::string text = ADVICE_HEADING;
    for (int n = 0; n < ReportCodeCount(REPORT_ADVICE); ++n) {
        // Entry n is shown as its flag value 1 << n (n 0 gives 1, n 3 gives 8), the same value
        // that natdetect_advice_text maps back to entry n.
        text += "  " + std::to_string(1 << n) + "  " + ReportWords(REPORT_ADVICE, n) + "\n";
    }
    return text + "\n";
}

}  // namespace

std::string CliHelpText() {
    // The sections always come out in this order. The chain compiles because CodeSection returns
    // std::string, so the first + already has a std::string operand.
    return HELP_BEFORE_CODES + CodeSection(NAT_CODES_HEADING, REPORT_NAT) +
           CodeSection(HINTS_HEADING, REPORT_HINT) + JsonFieldsSection() + AdviceSection() + HELP_AFTER_CODES;
}
