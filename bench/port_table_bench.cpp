// The connect-back port table (server/port_budget) at its full size: what one
// call costs when all its sources are within their minute, when all of them
// have just expired, and for sources it remembers; how many new sources it
// refuses, and the memory it holds. Reports only; asserts nothing.
// Run: build/bench/port_table_bench [calls] [RESULT_MD]
#include <algorithm>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "server/peer_address.h"
#include "server/port_budget.h"

namespace {

// As natdetect-server runs it: 16 ports a minute, 65536 sources.
const unsigned PORTS = 16;
const size_t SOURCES = 65536;

int64_t NowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

long RssKiB() {
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    long kib = 0;
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
        if (sscanf(line, "VmRSS: %ld", &kib) == 1) {
            break;
        }
    }
    if (f != nullptr) {
        fclose(f);
    }
    return kib;
}

// The n-th IPv4 source, 1.0.0.0 upwards.
SPeerAddress Source(uint32_t n) {
    SPeerAddress peer;
    peer.m_family = AF_INET;
    const uint32_t address = 0x01000000u + n;
    peer.m_addr[0] = static_cast<unsigned char>(address >> 24);
    peer.m_addr[1] = static_cast<unsigned char>(address >> 16);
    peer.m_addr[2] = static_cast<unsigned char>(address >> 8);
    peer.m_addr[3] = static_cast<unsigned char>(address);
    return peer;
}

struct SResult {
    double m_meanNs;
    int64_t m_p50Ns;
    int64_t m_p999Ns;
    int64_t m_maxNs;  // includes the times the thread was not running
    unsigned long m_allowed;
};

// calls of Allow, source first + i at time nowMs (port 80 + i % 4).
SResult Calls(CPortBudget& table, uint32_t first, unsigned long calls, int64_t nowMs) {
    SResult result = {0, 0, 0, 0, 0};
    std::vector<int64_t> times(calls);
    const int64_t start = NowNs();
    for (unsigned long i = 0; i < calls; ++i) {
        const int64_t t0 = NowNs();
        const SPeerAddress source = Source(first + static_cast<uint32_t>(i));
        result.m_allowed += table.Allow(source, static_cast<uint16_t>(80 + i % 4), nowMs) ? 1 : 0;
        times[i] = NowNs() - t0;
    }
    result.m_meanNs = static_cast<double>(NowNs() - start) / static_cast<double>(calls);
    std::sort(times.begin(), times.end());
    result.m_p50Ns = times[calls / 2];
    result.m_p999Ns = times[calls - 1 - calls / 1000];
    result.m_maxNs = times[calls - 1];
    return result;
}

std::string Line(const char* what, const SResult& r, unsigned long calls) {
    char text[256];
    snprintf(text, sizeof(text),
             "  %s\n    mean %.0f ns, p50 %lld ns, p99.9 %lld ns, slowest (with any time off the CPU) %lld "
             "ns; allowed %lu of %lu\n",
             what, r.m_meanNs, static_cast<long long>(r.m_p50Ns), static_cast<long long>(r.m_p999Ns),
             static_cast<long long>(r.m_maxNs), r.m_allowed, calls);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long calls = argc > 1 ? strtoul(argv[1], nullptr, 10) : 20000;
    calls = std::max(1000ul, std::min(calls, 10000000ul));
    const long rss0 = RssKiB();
    CPortBudget table(PORTS, SOURCES);
    // full: every source recorded within the first 50 s of its minute
    const int64_t fillMs = 1000;
    for (uint32_t n = 0; n < SOURCES; ++n) {
        table.Allow(Source(n), 80, fillMs + static_cast<int64_t>(n) * 50000 / SOURCES);
    }
    const long rssFull = RssKiB();
    char when[160];
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    double load = 0;
    FILE* loadavg = fopen("/proc/loadavg", "r");
    if (loadavg == nullptr || fscanf(loadavg, "%lf", &load) != 1) {
        load = -1;
    }
    if (loadavg != nullptr) {
        fclose(loadavg);
    }
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M UTC", &utc);
    std::string report = std::string(when) + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
                         " cores, load average " + std::to_string(load).substr(0, 4) + "\n";
    report += "port table of " + std::to_string(SOURCES) + " sources, " + std::to_string(PORTS) +
              " ports a minute, one thread; " + std::to_string(calls) + " calls of Allow each:\n";
    report += Line("remembered sources, table full", Calls(table, 0, calls, fillMs + 55000), calls);
    report += Line("new sources, table full of sources in their minute",
                   Calls(table, SOURCES * 2, calls, fillMs + 55000), calls);
    // every source's minute over at once
    report += Line("new sources, the whole table expired", Calls(table, SOURCES * 4, calls, fillMs + 200000),
                   calls);
    char memory[160];
    snprintf(memory, sizeof(memory), "  memory: VmRSS %ld KiB empty, %ld KiB full (~%ld B per source)\n",
             rss0, rssFull, (rssFull - rss0) * 1024 / static_cast<long>(SOURCES));
    report += memory;
    fputs(report.c_str(), stdout);
    if (argc > 2) {
        FILE* out = fopen(argv[2], "w");
        if (out == nullptr) {
            perror(argv[2]);
            return 1;
        }
        fprintf(out, "```\n%s```\n", report.c_str());
        fclose(out);
    }
    return 0;
}
