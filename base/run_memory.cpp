#include "base/run_memory.h"

#include <algorithm>
#include <vector>

#include "base/base_time.h"
#include "base/detect_state.h"

int g_runMemoryMaxAgeMs = RUN_MEMORY_MAX_AGE_MS;

namespace {

// A wait that ended without an answer.
struct SNoAnswer {
    int kind = 0;
    std::string netcard;
    uint32_t localIp = 0;
    std::string targets;
    int64_t atMs = 0;  // GetTickCount() when it ended
};

// Facts kept at most: a run notes one search per router level and one PCP
// attempt.
const size_t FACTS_MAX = 8;

bool g_runRepeats = false;
std::vector<SNoAnswer> g_facts;

std::vector<SNoAnswer>::iterator Find(int kind, uint32_t localIp, const std::string& targets) {
    return std::find_if(g_facts.begin(), g_facts.end(), [&](const SNoAnswer& fact) {
        return fact.kind == kind && fact.localIp == localIp && fact.targets == targets &&
               fact.netcard == g_specialNetcard;
    });
}

}  // namespace

void BeginRunMemory(bool repeat) {
    g_runRepeats = repeat;
    if (!repeat) {
        g_facts.clear();
    }
}

bool NoAnswerProven(int kind, uint32_t localIp, const std::string& targets, int64_t& ageMs) {
    ageMs = 0;
    if (!g_runRepeats) {
        return false;
    }
    auto fact = Find(kind, localIp, targets);
    if (fact == g_facts.end()) {
        return false;
    }
    ageMs = GetTickCount() - fact->atMs;
    // a clock set back makes the age negative: not known to be recent
    return ageMs >= 0 && ageMs < g_runMemoryMaxAgeMs;
}

void NoteWaitOutcome(int kind, uint32_t localIp, const std::string& targets, bool answered, bool shortened) {
    auto fact = Find(kind, localIp, targets);
    if (answered) {
        if (fact != g_facts.end()) {
            g_facts.erase(fact);
        }
        return;
    }
    if (shortened) {
        return;
    }
    if (fact != g_facts.end()) {
        g_facts.erase(fact);
    }
    if (g_facts.size() >= FACTS_MAX) {
        g_facts.erase(g_facts.begin());  // the oldest
    }
    SNoAnswer noted;
    noted.kind = kind;
    noted.netcard = g_specialNetcard;
    noted.localIp = localIp;
    noted.targets = targets;
    noted.atMs = GetTickCount();
    g_facts.push_back(noted);
}
