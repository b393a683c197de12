// Token buckets: one per request source in a table of fixed size, and a single
// one for limits that hold for all sources together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "server/peer_address.h"

// A bucket that holds up to burst tokens and gains rate tokens per second.
// Amounts are kept in thousandths of a token so that integer arithmetic suffices.
struct SBucket {
    uint64_t m_milliTokens = 0;
    int64_t m_lastMs = 0;
};

// Refills bucket up to nowMs and takes one token; false when none is left.
bool TakeFromBucket(SBucket& bucket, int64_t nowMs, unsigned rate, unsigned burst);

class CTokenBucket {
public:
    CTokenBucket(unsigned rate, unsigned burst);
    bool Take(int64_t nowMs);

private:
    std::mutex m_mutex;
    SBucket m_bucket;
    unsigned m_rate;
    unsigned m_burst;
};

// Per-source limiter. A source is an IPv4 address or an IPv6 /64 prefix (one
// subscriber's network). An IPv6 source also draws on the budgets of its /56
// and /48, which are 4 and 16 times one /64's: a provider's or a hoster's
// larger prefix gets more than one home but far less than its size, however
// many /64s it uses. The table is set-associative and never grows: a new
// source takes the place of the one seen least recently in its set, so memory
// stays at about 32 bytes per remembered source. With widerPrefixes false an
// IPv6 source draws on its /64's budget alone.
class CRateLimiter {
public:
    CRateLimiter(unsigned capacity, unsigned rate, unsigned burst, bool widerPrefixes = true);
    // true when the source may make one more request now.
    bool Allow(const SPeerAddress& peer, int64_t nowMs);
    // Sources the table can hold (capacity rounded up to a power of two).
    size_t Slots() const { return m_slots.size(); }

private:
    struct SSlot {
        uint64_t m_key = 0;
        uint8_t m_family = 0;  // 0: empty
        SBucket m_bucket;
    };
    static const size_t WAYS = 8;
    static const size_t STRIPES = 64;

    size_t SetOf(uint64_t key, uint8_t family) const;
    // One bucket of the table: kind tells the prefixes apart (0 is an empty slot).
    bool Take(uint64_t key, uint8_t kind, int64_t nowMs, unsigned share);

    std::vector<SSlot> m_slots;
    size_t m_setMask = 0;
    uint64_t m_seed = 0;
    unsigned m_rate;
    unsigned m_burst;
    bool m_widerPrefixes;
    std::unique_ptr<std::mutex[]> m_stripes;
};
