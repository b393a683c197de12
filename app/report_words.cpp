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
    "no UPnP gateway took the port mapping",
    "the UPnP mapping failed with more than one router level (nested NAT)",
    "the connect-back request failed: check the network",
    "the connect-back service refused the request: check the local clock (TIME)",
    "the query socket could not be bound to the listen port",
    "the connection came from a LAN address: the router rewrote its source address",
};

// Ways the listen port was mapped, in code order.
const char* const MAP_METHOD_WORDS[] = {"none", "upnp", "pcp", "natpmp"};

static_assert(sizeof(HINT_WORDS) / sizeof(HINT_WORDS[0]) == HINT_LAN_PEER + 1, "words for every hint result");
static_assert(sizeof(MAP_METHOD_WORDS) / sizeof(MAP_METHOD_WORDS[0]) == MAP_METHOD_NATPMP + 1,
              "words for every map method");

struct SWords {
    const char* const* m_words;
    int m_count;
};

template <size_t N>
constexpr SWords WordsOf(const char* const (&words)[N]) {
    return {words, static_cast<int>(N)};
}

// indexed by EReportCodes
const SWords TABLES[] = {WordsOf(NAT_WORDS), WordsOf(HINT_WORDS), WordsOf(MAP_METHOD_WORDS)};

const int TABLE_COUNT = static_cast<int>(sizeof(TABLES) / sizeof(TABLES[0]));

const SWords* TableOf(EReportCodes kind) {
    int index = static_cast<int>(kind);
    return index >= 0 && index < TABLE_COUNT ? &TABLES[index] : nullptr;
}

}  // namespace

int ReportCodeCount(EReportCodes kind) {
    const SWords* table = TableOf(kind);
    return table != nullptr ? table->m_count : 0;
}

const char* ReportWords(EReportCodes kind, int code) {
    if (kind == REPORT_NAT && code == -1) {
        return "not classified";
    }
    const SWords* table = TableOf(kind);
    return table != nullptr && code >= 0 && code < table->m_count ? table->m_words[code] : "unknown";
}
