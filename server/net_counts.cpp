/*
 * Counts places in use per network in four hash tables keyed by prefix bits. NetsOf derives a
 * peer's one IPv4 /24 or three nested IPv6 prefixes with their limits. Acquire checks all of them
 * and then increments all of them under one lock, and Release decrements the same ones, erasing
 * entries that reach zero so that the tables hold only networks in use. Each successful Acquire
 * needs one Release for the same peer.
 */
#include "server/net_counts.h"

namespace {

const size_t MAX_NETS = 3;

}  // namespace

// For example, per64 4 gives 16 places per /56 and 64 per /48.
SNetLimits NestedNetLimits(unsigned per64) {
    SNetLimits limits;
    limits.m_per64 = per64;
    limits.m_per56 = per64 * NET_SHARE_56;
    limits.m_per48 = per64 * NET_SHARE_48;
    return limits;
}

CNetCounts::CNetCounts(const SNetLimits& limits) : m_limits(limits) {}

CNetCounts::CNetCounts(unsigned limit) : CNetCounts(NestedNetLimits(limit)) {}

size_t CNetCounts::NetsOf(const SPeerAddress& peer, SNet* nets) const {
    if (peer.m_family == AF_INET) {
        // the /24: its address without the last byte
        nets[0] = SNet{NET_V4_24, PeerSourceBits(peer) >> 8, m_limits.m_per64};
        return 1;
    }
    const uint64_t bits = PeerSourceBits(peer);
    // Dropping 8 and 16 low bits of the /64 leaves the /56 and /48; each kind has its own table,
    // so equal bit values of different kinds never mix.
    nets[0] = SNet{NET_V6_64, bits, m_limits.m_per64};
    nets[1] = SNet{NET_V6_56, bits >> 8, m_limits.m_per56};
    nets[2] = SNet{NET_V6_48, bits >> 16, m_limits.m_per48};
    return 3;
}

bool CNetCounts::Acquire(const SPeerAddress& peer) {
    // A zero /64 limit turns all counting off, even when /56 or /48 limits are set.
    if (m_limits.m_per64 == 0) {
        return true;
    }
    SNet nets[MAX_NETS];
    const size_t count = NetsOf(peer, nets);
    // Checking and incrementing under one lock stops two Acquires from both taking a network's
    // last place.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (AtLimit(nets, count)) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        ++m_inUse[nets[i].m_kind][nets[i].m_bits];
    }
    return true;
}

void CNetCounts::Release(const SPeerAddress& peer) {
    if (m_limits.m_per64 == 0) {
        return;
    }
    SNet nets[MAX_NETS];
    const size_t count = NetsOf(peer, nets);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < count; ++i) {
        std::unordered_map<uint64_t, unsigned>& table = m_inUse[nets[i].m_kind];
        auto found = table.find(nets[i].m_bits);
        // A network with no entry is skipped; one that drops to zero is erased.
        if (found != table.end() && --found->second == 0) {
            table.erase(found);
        }
    }
}

bool CNetCounts::Full(const SPeerAddress& peer) {
    if (m_limits.m_per64 == 0) {
        return false;
    }
    SNet nets[MAX_NETS];
    const size_t count = NetsOf(peer, nets);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The answer can be stale once the lock is dropped.
    return AtLimit(nets, count);
}

size_t CNetCounts::Networks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t total = 0;
    for (const auto& table : m_inUse) {
        total += table.size();
    }
    return total;
}

unsigned CNetCounts::InUse(const SNet& net) const {
    // find rather than operator[], so a check never inserts zero entries.
    auto found = m_inUse[net.m_kind].find(net.m_bits);
    return found == m_inUse[net.m_kind].end() ? 0 : found->second;
}

bool CNetCounts::AtLimit(const SNet* nets, size_t count) const {
    for (size_t i = 0; i < count; ++i) {
        // A limit of 0 leaves that kind unchecked; with a limit of 4, four in use already refuse a
        // fifth.
        if (nets[i].m_limit != 0 && InUse(nets[i]) >= nets[i].m_limit) {
            return true;
        }
    }
    return false;
}
