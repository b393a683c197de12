// Things in use (open connections, connect-backs in progress) counted per
// network of the requester: an IPv4 /24, and for IPv6 the /64 (one home) nested
// in its /56 and /48, each with a limit of its own. A few addresses in one
// network then cannot take what the server has for everybody.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "server/peer_address.h"

// How much more an IPv6 /56 and /48 get than one /64, where their limits
// follow the /64's (open connections, request rates).
const unsigned NET_SHARE_56 = 4;
const unsigned NET_SHARE_48 = 16;

// The places of each kind of network.
struct SNetLimits {
    unsigned m_per64 = 0;  // per IPv4 /24 or IPv6 /64; 0: no limit at all (nothing is counted)
    unsigned m_per56 = 0;  // per IPv6 /56; 0: no limit of its own
    unsigned m_per48 = 0;  // per IPv6 /48; 0: no limit of its own
};

// per64 places per /24 or /64, NET_SHARE_56 and NET_SHARE_48 times as many per
// /56 and /48.
SNetLimits NestedNetLimits(unsigned per64);

class CNetCounts {
public:
    explicit CNetCounts(const SNetLimits& limits);
    // limit per IPv4 /24 and IPv6 /64, the wider IPv6 prefixes with their shares
    // (NestedNetLimits); 0 = no limit (nothing is counted).
    explicit CNetCounts(unsigned limit);
    // Takes one place for peer's networks; false (nothing taken) when one of
    // them is at its limit.
    bool Acquire(const SPeerAddress& peer);
    // Gives back a place taken by Acquire.
    void Release(const SPeerAddress& peer);
    // True when Acquire would fail now (a hint, for refusing before any work).
    bool Full(const SPeerAddress& peer);
    // Networks with something in use (bounded by the places taken).
    size_t Networks();

private:
    // One table per kind of network: IPv4 /24, IPv6 /64, /56, /48.
    enum { NET_V4_24 = 0, NET_V6_64 = 1, NET_V6_56 = 2, NET_V6_48 = 3, NET_KINDS = 4 };
    struct SNet {
        int m_kind;
        uint64_t m_bits;
        unsigned m_limit;  // 0: none
    };
    // The networks peer belongs to; their number.
    size_t NetsOf(const SPeerAddress& peer, SNet* nets) const;
    unsigned InUse(const SNet& net) const;
    // True when one of the nets is at its limit; the caller holds m_mutex.
    bool AtLimit(const SNet* nets, size_t count) const;

    const SNetLimits m_limits;
    std::mutex m_mutex;
    std::unordered_map<uint64_t, unsigned> m_inUse[NET_KINDS];  // guarded by m_mutex
};
