/*
 * Maps the numeric codes of a detection report to English words through fixed tables of C strings,
 * one per EReportCodes kind, gathered into TABLES in enum order. ReportCodeCount and ReportWords
 * look a table up by kind with a bounds check, so an unknown kind or an out-of-range code gives 0
 * or "unknown" instead of a read past the end. AdviceSentence uses the port-naming form of a
 * sentence when the user fixed the port and that form exists. AdviceSentences walks the advice
 * flags bit by bit, in table order. Static asserts tie each table's length to the highest code of
 * its enum, so a new code without words stops the build.
 */
#include "app/report_words.h"

#include <cstddef>

#include "app/detect_run.h"
#include "base/detect_state.h"

namespace {

// Raw NAT codes of the STUN test, in code order; the final code is one of them.
const char* const NAT_WORDS[] = {
    "open internet",
    "full-cone NAT",
    "address-restricted cone NAT",
    "port-restricted cone NAT",
    "symmetric NAT",
    "no NAT, but a firewall drops unsolicited traffic",
    "no answer from the STUN servers",
    "the test failed or gave no type",
};

// Hint results, in code order.
const char* const HINT_WORDS[] = {
    "nothing noteworthy",
    "no gateway took the port mapping (UPnP, PCP and NAT-PMP tried)",
    ("the UPnP mapping failed with more than one router level (nested NAT), and PCP and NAT-PMP mapped "
     "nothing"),
    "the connect-back request failed: check the network",
    "the connect-back service refused the request: check the local clock (TIME)",
    "the query socket could not be bound to the listen port",
    "the connection came from a LAN address: the router rewrote its source address",
};

// Ways the listen port was mapped, in code order.
const char* const MAP_METHOD_WORDS[] = {"none", "upnp", "pcp", "natpmp"};

// The host's own packet filter, in code order.
const char* const HOST_FIREWALL_WORDS[] = {"unchanged", "opened"};

// How peers can reach the host, in code order.
const char* const P2P_WORDS[] = {"unknown", "inbound", "hole-punching", "relay"};

// What to do, one sentence per cause, in the order they are given (code n is
// the flag 1 << n).
const char* const ADVICE_WORDS[] = {
    "A carrier-grade NAT (100.64.0.0/10) lies beyond your router, and no mapping on your own router gets "
    "through it: ask your provider for a public IPv4 address, or use IPv6.",
    "No port mapping protocol answered: enable UPnP or PCP on your router.",
    "A second NAT lies between your router and the internet: put the outer device (modem or provider "
    "router) in bridge mode, or forward the port on it as well.",
    "UDP gets no answer from the STUN servers while TCP works: UDP is blocked on the way (a firewall of the "
    "network or the provider); allow outgoing UDP, or expect peer-to-peer traffic to go through a relay.",
    "The host's own firewall could not be opened for the test (the iptables rules did not go in), so a "
    "stricter filtering reading may be the host's own: run natdetect as root with iptables at hand.",
    "natdetect ran without root (no CAP_NET_ADMIN) and left the host's own firewall as it was: if it drops "
    "unsolicited packets, the NAT may look stricter and the port unreachable; run natdetect as root to open "
    "the test's ports in it while the test runs.",
    "The address query and connect-back services are not set up (NAT_ADDR_URL or NAT_CONNECT_URL still names "
    "the built-in placeholder), so reachability was not tested in full: run natdetect-server(8) on a public "
    "host and set NAT_ADDR_URL, NAT_CONNECT_URL and NAT_SIGN_KEY to match it.",
    "The listen port was already in use on this host, so natdetect could not test it: natdetect tests a "
    "temporary listener of its own, not a service of yours; set PORT to a free port, or leave it unset.",
};
// The same sentences naming the port ("%d"), used only when the user fixed it
// (PORT): a random port changes with every run, so naming it would mislead.
// Null: the sentence names no port.
const char* const ADVICE_WITH_PORT[] = {
    nullptr,
    "No port mapping protocol answered: enable UPnP or PCP on your router, or forward TCP port %d to this "
    "host by hand.",
    "A second NAT lies between your router and the internet: put the outer device (modem or provider "
    "router) in bridge mode, or forward TCP port %d on it as well.",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "TCP port %d was already in use on this host, so natdetect could not test it: natdetect tests a "
    "temporary listener of its own, not a service of yours; set PORT to a free port, or leave it unset.",
};

// Each table must end at the highest code its enum defines; NAT_WORDS has no such check here.
static_assert(sizeof(HINT_WORDS) / sizeof(HINT_WORDS[0]) == HINT_LAN_PEER + 1, "words for every hint result");
static_assert(sizeof(MAP_METHOD_WORDS) / sizeof(MAP_METHOD_WORDS[0]) == MAP_METHOD_NATPMP + 1,
              "words for every map method");
static_assert(sizeof(HOST_FIREWALL_WORDS) / sizeof(HOST_FIREWALL_WORDS[0]) == NATDETECT_FIREWALL_OPENED + 1,
              "words for the host firewall");
static_assert(sizeof(P2P_WORDS) / sizeof(P2P_WORDS[0]) == NATDETECT_P2P_RELAY + 1,
              "words for every p2p verdict");
// One sentence per bit: with the eight sentences shown the left side is 1 << 7, which must equal
// the highest advice flag.
static_assert(1 << (sizeof(ADVICE_WORDS) / sizeof(ADVICE_WORDS[0]) - 1) == NATDETECT_ADVICE_PORT_BUSY,
              "a sentence for every advice flag");
// Equal byte sizes of two pointer arrays mean equal lengths, so AdviceSentence can index both
// arrays with the same n.
static_assert(sizeof(ADVICE_WITH_PORT) == sizeof(ADVICE_WORDS), "a port form (or none) for every sentence");

// A table's pointer and length kept together, since an array's length is lost once it sits in the
// common TABLES array.
struct SWords {
    const char* const* m_words;
    int m_count;
};

// N is deduced from the array reference, so the count can never drift from the initializer.
template <size_t N>
constexpr SWords WordsOf(const char* const (&words)[N]) {
    return {words, static_cast<int>(N)};
}

// indexed by EReportCodes
const SWords TABLES[] = {WordsOf(NAT_WORDS),           WordsOf(HINT_WORDS), WordsOf(MAP_METHOD_WORDS),
                         WordsOf(HOST_FIREWALL_WORDS), WordsOf(P2P_WORDS),  WordsOf(ADVICE_WORDS)};

// The bound TableOf checks against: six entries, REPORT_NAT through REPORT_ADVICE.
const int TABLE_COUNT = static_cast<int>(sizeof(TABLES) / sizeof(TABLES[0]));

// Gives null for a kind outside 0..TABLE_COUNT-1, such as an int cast into the enum; callers turn
// null into 0 or "unknown".
const SWords* TableOf(EReportCodes kind) {
    int index = static_cast<int>(kind);
    return index >= 0 && index < TABLE_COUNT ? &TABLES[index] : nullptr;
}

}  // namespace

// For example, REPORT_MAP_METHOD gives 4, so its codes run from 0 to 3.
int ReportCodeCount(EReportCodes kind) {
    const SWords* table = TableOf(kind);
    return table != nullptr ? table->m_count : 0;
}

const char* ReportWords(EReportCodes kind, int code) {
    // Checked before the bounds test, which would otherwise turn -1 into "unknown"; only the NAT
    // kind gives -1 this meaning.
    if (kind == REPORT_NAT && code == -1) {
        return "not classified";
    }
    const SWords* table = TableOf(kind);
    // For example, (REPORT_P2P, 2) gives "hole-punching", while (REPORT_P2P, 4) gives "unknown".
    return table != nullptr && code >= 0 && code < table->m_count ? table->m_words[code] : "unknown";
}

std::string AdviceSentence(int n, int fixedPort) {
    // An out-of-range n fails ReportWords' bounds check as well, so the sentence is "unknown".
    if (n < 0 || n >= ReportCodeCount(REPORT_ADVICE)) {
        return ReportWords(REPORT_ADVICE, n);
    }
    // A port of 0 or below means a random port, which is never named; a null slot means the
    // sentence has no port form.
    if (fixedPort <= 0 || ADVICE_WITH_PORT[n] == nullptr) {
        return ADVICE_WORDS[n];
    }
    std::string text = ADVICE_WITH_PORT[n];
    // Each non-null port form in the table holds exactly one "%d". For example, n 1 with port
    // 51413 ends in "forward TCP port 51413 to this host by hand."
    size_t at = text.find("%d");
    return text.replace(at, 2, std::to_string(fixedPort));
}

std::vector<std::string> AdviceSentences(int flags, int fixedPort) {
    std::vector<std::string> sentences;
    // Bits at or above the sentence count are ignored. For example, flags 5 (bits 0 and 2) give
    // the carrier-grade NAT sentence, then the second-NAT sentence.
    for (int n = 0; n < ReportCodeCount(REPORT_ADVICE); ++n) {
        if ((flags & (1 << n)) != 0) {
            sentences.push_back(AdviceSentence(n, fixedPort));
        }
    }
    return sentences;
}
