/*
 * Renders one natdetect_result as the labelled lines of --summary. These are a version header, one
 * Line per finding with its label padded to 16 columns, an IPv6 line that only an IPv4 result
 * gets, and one "Advice:" line per sentence. Texts that come from the network pass through
 * Printable, and codes become words through the natdetect_*_text functions.
 */
#include "app/cli_summary.h"

#include "app/report_words.h"

namespace {

// Text from the network as it may be shown on a terminal: every byte outside
// printable ASCII becomes '?'.
std::string Printable(const char* text) {
    std::string out;
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        out += c >= 0x20 && c <= 0x7e ? static_cast<char>(c) : '?';
    }
    return out;
}

const char* YesNo(int value) {
    // 1 is yes and 0 is no; anything else, such as the -1 of a null field, reads "not measured".
    return value == 1 ? "yes" : value == 0 ? "no" : "not measured";
}

std::string Line(const char* label, const std::string& text) {
    std::string out = label;
    // "Port preserved:" has 15 bytes and gets one space; a label of 16 or more bytes would be cut.
    out.resize(16, ' ');
    return out + text + "\n";
}

// The cases are tried in order: reachable, service not set up (reachable -1), listen port busy,
// and otherwise "no" followed by the hint. For example, hint 3 gives "no (hint 3: " plus its words
// and ")".
std::string Reachability(const natdetect_result& r) {
    if (JsonReachable(r) == 1) {
        return "yes: a connection from " + Printable(r.connection_from) + " reached TCP port " +
               std::to_string(r.listen_port);
    }
    if (JsonReachable(r) == -1) {
        return "not tested: the connect-back service is not set up (NAT_CONNECT_URL)";
    }
    if (r.listen_port_busy == 1) {
        return "not tested: TCP port " + std::to_string(r.listen_port) + " was already in use on this host";
    }
    return std::string("no (hint ") + std::to_string(r.hint) + ": " + natdetect_hint_text(r.hint) + ")";
}

std::string PublicAddress(const natdetect_result& r) {
    return r.public_ip[0] != '\0' ? Printable(r.public_ip) : "unknown";
}

}  // namespace

std::string ResultSummary(const natdetect_result& r, const SReportRuns& runs) {
    std::string out = std::string("natdetect ") + natdetect_version() + (r.ipv6 != 0 ? " (IPv6)" : "") + "\n";
    out += Line("NAT type:", std::string(natdetect_nat_text(r.raw_nat)) + " (nat " +
                                 std::to_string(runs.nat) + ", raw_nat " + std::to_string(runs.rawNat) + ")");
    out += Line("Mapping:", natdetect_mapping_text(r.mapping));
    out += Line("Filtering:", natdetect_filtering_text(r.filtering));
    out += Line("Port preserved:", std::string(YesNo(r.port_preserved)) + "; hairpin: " + YesNo(r.hairpin));
    out += Line("Reachable:", Reachability(r));
    out += Line("Public address:", PublicAddress(r));
    out += Line("Carrier NAT:", std::string(YesNo(r.cgnat)) + "; double NAT: " + YesNo(r.double_nat) +
                                    "; UDP blocked: " + YesNo(r.udp_blocked));
    out += Line("Host firewall:", natdetect_host_firewall_text(r.host_firewall));
    out += Line("Peer-to-peer:", natdetect_p2p_text(r.p2p));
    // An IPv6 result gets no IPv6 line of its own. A null runs.v6 means no IPv6 side ran.
    if (r.ipv6 == 0) {
        out += Line("IPv6:", runs.v6 == nullptr ? std::string("no global IPv6 address")
                                                : Reachability(*runs.v6) + ", public address " +
                                                      PublicAddress(*runs.v6) + ", host firewall " +
                                                      natdetect_host_firewall_text(runs.v6->host_firewall));
    }
    for (const std::string& sentence : AdviceSentences(r.advice, runs.fixedPort)) {
        out += "Advice: " + sentence + "\n";
    }
    return out;
}
