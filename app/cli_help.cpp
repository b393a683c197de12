// The text of "natdetect --help"; the words for the codes come from their one
// table (report_words.h). The manual page natdetect(1) says the same: change
// both together (tests/app/texts_test.sh compares their codes and settings).
#include "app/cli_help.h"

#include "app/report_words.h"

namespace {

const char* const HELP_BEFORE_CODES =
    "Usage: natdetect [-6] [--json]\n"
    "       natdetect --help\n"
    "       natdetect --version\n"
    "\n"
    "Finds out what kind of NAT lies between this host and the internet (the\n"
    "classic STUN test) and whether a TCP port on this host can be reached from\n"
    "outside (UPnP port mapping, a tagged iptables/ip6tables ACCEPT rule, an\n"
    "external address query and a signed connect-back request). Needs root.\n"
    "Makes at most two detection runs and stops after the first that reports\n"
    "nat 0. Prints the version line, the log lines and, last, the answer\n"
    "{\"nat\":N}{\"raw_nat\":M} with nothing after it.\n"
    "\n"
    "Options:\n"
    "  -6         IPv6 mode: no STUN classification and no UPnP; the reachability\n"
    "             test runs over IPv6 with an ip6tables rule; raw_nat is 6.\n"
    "  --json     Runs as without it, but prints only one JSON object with the\n"
    "             findings of the answering run (see the README for its fields).\n"
    "  --help     Prints this text; runs nothing.\n"
    "  --version  Prints \"natdetect VERSION\"; runs nothing.\n"
    "\n"
    "Environment:\n"
    "  NIC                   Interface every socket is bound to. Required; empty:\n"
    "                        no binding.\n"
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
    "\n";

const char* const NAT_CODES_HEADING =
    "NAT codes (raw_nat: the STUN classification; nat: the raw code, or 0 when a\n"
    "connection from a public address reached the listen port; a negative code is\n"
    "printed as 6):\n";

const char* const HINTS_HEADING = "Hint results (the \"result\" of the per-run lines):\n";

const char* const HELP_AFTER_CODES =
    "Exit status:\n"
    "  0  the runs ended (whatever they found); --help; --version; or SIGINT,\n"
    "     SIGTERM or SIGQUIT ended a run (its firewall rule is removed, no answer)\n"
    "  1  NIC is not set\n"
    "  A crash signal (SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE) removes the run's\n"
    "  firewall rule and then ends the process by that signal.\n";

// heading, then "  CODE  WORDS" for every code of kind, then an empty line
std::string CodeSection(const char* heading, EReportCodes kind) {
    std::string text = heading;
    for (int code = 0; code < ReportCodeCount(kind); ++code) {
        text += "  " + std::to_string(code) + "  " + ReportWords(kind, code) + "\n";
    }
    return text + "\n";
}

}  // namespace

std::string CliHelpText() {
    return HELP_BEFORE_CODES + CodeSection(NAT_CODES_HEADING, REPORT_NAT) +
           CodeSection(HINTS_HEADING, REPORT_HINT) + HELP_AFTER_CODES;
}
