// The text of "natdetect --help"; the words for the codes come from their one
// table (report_words.h). The manual page natdetect(1) says the same: change
// both together (tests/app/texts_test.sh compares their codes and settings).
#include "app/cli_help.h"

#include <set>

#include "app/report_words.h"
#include "natdetect_c.h"

namespace {

const char* const HELP_BEFORE_CODES =
    "Usage: natdetect [-6] [--json | --summary]\n"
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
    "             findings of the answering run (fields below and in the README).\n"
    "             Without -6 it also makes one IPv6 reachability run beside the\n"
    "             IPv4 runs when the interface has a global IPv6 address, and\n"
    "             reports it in \"v6\" (reachable, public_ip, hint, listen_port,\n"
    "             connection_from, host_firewall); \"v6\" is null without one.\n"
    "  --summary  As --json, in a few lines for a person (no log lines).\n"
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

const char* const FINDINGS_HEADING =
    "Findings of --json and --summary beside the codes (null: not measured):\n";

const char* const ADVICE_HEADING = "Advice (one sentence per cause found, in this order):\n";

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

// "WORD | WORD ..." for the codes 0 to count less one, each word once
std::string WordList(const char* (*words)(int), int count) {
    std::string text;
    std::set<std::string> seen;
    for (int code = 0; code < count; ++code) {
        std::string word = words(code);
        if (seen.insert(word).second) {
            text += (text.empty() ? "" : " | ") + word;
        }
    }
    return text;
}

std::string WordList(EReportCodes kind) {
    std::string text;
    for (int code = 0; code < ReportCodeCount(kind); ++code) {
        text += (text.empty() ? "" : " | ") + std::string(ReportWords(kind, code));
    }
    return text;
}

// "  FIELD  WHAT" for every finding of --json, then an empty line
std::string FindingsSection() {
    struct SField {
        const char* name;
        std::string what;
    };
    const SField fields[] = {
        // the STUN classifier's words, through the library
        {"mapping", WordList(natdetect_mapping_text, NATDETECT_MAPPING_ADDRESS_AND_PORT_DEPENDENT + 1)},
        {"filtering", WordList(natdetect_filtering_text, NATDETECT_FILTERING_ADDRESS_AND_PORT_DEPENDENT + 1)},
        {"port_preserved", "true | false | null: the NAT kept the local UDP port"},
        {"hairpin", "true | false | null: a request to the own mapped address came back"},
        {"cgnat", "true | false: an address read lies in 100.64.0.0/10"},
        {"double_nat", "true | false: more than one NAT level before the internet"},
        {"host_firewall", WordList(REPORT_HOST_FIREWALL) + ": the run's rules went in"},
        {"udp_blocked", "true | false | null: no STUN answer while TCP got through"},
        {"p2p", WordList(REPORT_P2P)},
        {"advice", "the sentences below that apply"},
        {"v6", "the IPv6 run, or null"},
    };
    std::string text = FINDINGS_HEADING;
    for (const SField& field : fields) {
        std::string name = field.name;
        name.resize(16, ' ');
        text += "  " + name + field.what + "\n";
    }
    return text + "\n";
}

// "  FLAG  SENTENCE" for every advice flag, then an empty line
std::string AdviceSection() {
    std::string text = ADVICE_HEADING;
    for (int n = 0; n < ReportCodeCount(REPORT_ADVICE); ++n) {
        text += "  " + std::to_string(1 << n) + "  " + ReportWords(REPORT_ADVICE, n) + "\n";
    }
    return text + "\n";
}

}  // namespace

std::string CliHelpText() {
    return HELP_BEFORE_CODES + CodeSection(NAT_CODES_HEADING, REPORT_NAT) +
           CodeSection(HINTS_HEADING, REPORT_HINT) + FindingsSection() + AdviceSection() + HELP_AFTER_CODES;
}
