// How many distinct ports one source may have dialled per minute. A detection
// run asks for one or two ports; a source asking for many is using the server
// to scan an address it shares with others (a carrier NAT), and is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <map>
#include <utility>
#include <vector>

#include "server/peer_address.h"

class CPortBudget {
public:
    // portsPerMinute distinct ports per source (IPv4 address or IPv6 /64);
    // at most maxSources sources are remembered at once.
    CPortBudget(unsigned portsPerMinute, size_t maxSources);
    // True when peer may be dialled at port now: a port already dialled in
    // this minute, or a new one while the budget lasts (it is then recorded).
    bool Allow(const SPeerAddress& peer, uint16_t port, int64_t nowMs);
    size_t Sources();

private:
    struct SWindow {
        int64_t m_startMs = 0;
        std::vector<uint16_t> m_ports;
    };
    void DropExpired(int64_t nowMs);

    const unsigned m_portsPerMinute;
    const size_t m_maxSources;
    std::mutex m_mutex;
    std::map<std::pair<int, uint64_t>, SWindow> m_sources;  // guarded by m_mutex
};
