#include "server/port_budget.h"

#include <algorithm>

namespace {

const int64_t WINDOW_MS = 60000;

// A source: the family with the IPv4 address or the IPv6 /64.
std::pair<int, uint64_t> SourceOf(const SPeerAddress& peer) {
    return std::make_pair(peer.m_family, PeerSourceBits(peer));
}

}  // namespace

CPortBudget::CPortBudget(unsigned portsPerMinute, size_t maxSources)
    : m_portsPerMinute(portsPerMinute), m_maxSources(maxSources) {}

void CPortBudget::DropExpired(int64_t nowMs) {
    for (auto it = m_sources.begin(); it != m_sources.end();) {
        if (nowMs - it->second.m_startMs >= WINDOW_MS) {
            it = m_sources.erase(it);
        } else {
            ++it;
        }
    }
}

bool CPortBudget::Allow(const SPeerAddress& peer, uint16_t port, int64_t nowMs) {
    const std::pair<int, uint64_t> source = SourceOf(peer);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_sources.find(source);
    if (found == m_sources.end()) {
        if (m_sources.size() >= m_maxSources) {
            DropExpired(nowMs);
            if (m_sources.size() >= m_maxSources) {
                return false;  // the table is full of sources active this minute
            }
        }
        found = m_sources.emplace(source, SWindow()).first;
        found->second.m_startMs = nowMs;
    }
    SWindow& window = found->second;
    if (nowMs - window.m_startMs >= WINDOW_MS) {
        window.m_startMs = nowMs;
        window.m_ports.clear();
    }
    if (std::find(window.m_ports.begin(), window.m_ports.end(), port) != window.m_ports.end()) {
        return true;
    }
    if (window.m_ports.size() >= m_portsPerMinute) {
        return false;
    }
    window.m_ports.push_back(port);
    return true;
}

size_t CPortBudget::Sources() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sources.size();
}
