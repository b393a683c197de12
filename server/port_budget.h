// How many distinct ports one source may have dialled per minute. A detection
// run asks for one or two ports; a source asking for many is using the server
// to scan an address it shares with others (a carrier NAT), and is refused.
//
// The table remembers at most maxSources sources, in the order their minute
// began. Each call forgets a few whose minute is over, from the oldest end, so
// no call scans the whole table; a new source in a full table takes the place
// of the oldest one, so no source is ever refused for want of room. Only the
// dials the caller goes on to make are recorded (Allow, after Check).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "server/peer_address.h"

class CPortBudget {
public:
    // portsPerMinute distinct ports per source (IPv4 address or IPv6 /64);
    // at most maxSources sources are remembered at once.
    CPortBudget(unsigned portsPerMinute, size_t maxSources);
    // True when peer may be dialled at port now: a port already dialled in
    // this minute, or a new one while the budget lasts. Records nothing.
    bool Check(const SPeerAddress& peer, uint16_t port, int64_t nowMs);
    // As Check, and records the port when it is allowed: call it for a dial
    // that is going to be made.
    bool Allow(const SPeerAddress& peer, uint16_t port, int64_t nowMs);
    // Sources remembered.
    size_t Sources();

private:
    typedef std::pair<int, uint64_t> SourceKey;  // family, IPv4 address or IPv6 /64
    struct SEntry {
        SourceKey m_key;
        int64_t m_startMs = 0;  // the start of its minute
        uint32_t m_older = 0;   // neighbours in the order of m_startMs
        uint32_t m_newer = 0;
        std::vector<uint16_t> m_ports;  // dialled in its minute, at most m_portsPerMinute
    };
    // The caller holds m_mutex for all of these.
    bool Fits(const SEntry& entry, uint16_t port, int64_t nowMs) const;
    // Forgets a few of the sources whose minute is over, the oldest first.
    void ForgetExpired(int64_t nowMs);
    void Forget(uint32_t index);
    // A place for a new source: a free one, a new one, or the oldest source's.
    uint32_t NewEntry(const SourceKey& key, int64_t nowMs);
    void Unlink(uint32_t index);
    void LinkNewest(uint32_t index);

    const unsigned m_portsPerMinute;
    const size_t m_maxSources;
    std::mutex m_mutex;
    // guarded by m_mutex:
    std::map<SourceKey, uint32_t> m_index;  // source -> its entry
    std::vector<SEntry> m_entries;          // grows up to m_maxSources (reserved)
    uint32_t m_oldest;                      // NO_ENTRY when none
    uint32_t m_newest;
    uint32_t m_free;  // entries of forgotten sources, chained through m_newer
};
