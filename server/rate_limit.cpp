/*
 * Keeps request budgets as token buckets measured in thousandths of a token and refilled lazily
 * from the time of their last use. CTokenBucket guards a single bucket with one mutex.
 * CRateLimiter hashes each source, with a random per-process seed, into a set of WAYS slots, and
 * locks one of STRIPES mutexes chosen by that set, so different sets can be updated in parallel.
 */
#include "server/rate_limit.h"

#include <sys/random.h>

#include <cstring>
#include <ctime>

#include "server/net_counts.h"

namespace {

const uint64_t MILLI = 1000;
// No refill needs more than this; it also keeps the product below overflow.
const int64_t MAX_ELAPSED_MS = 1000000000;

// Scrambles all 64 bits so that neighbouring keys and prefixes fall into unrelated sets.
uint64_t Mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

uint64_t RandomSeed() {
    uint64_t seed = 0;
    // With GRND_NONBLOCK the call fails rather than waits when the kernel's pool is not ready yet;
    // the fallback then mixes the time with a stack address.
    if (getrandom(&seed, sizeof(seed), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(seed))) {
        seed = static_cast<uint64_t>(time(nullptr)) ^ reinterpret_cast<uintptr_t>(&seed);
    }
    return seed;
}

// Kinds of bucket: an IPv4 address, an IPv6 /64, /56 and /48.
const uint8_t KIND_V4 = 4;
const uint8_t KIND_V6_64 = 64;
const uint8_t KIND_V6_56 = 56;
const uint8_t KIND_V6_48 = 48;

}  // namespace

// Example with rate 5 and burst 10: full is 10000, and after 300 ms the bucket gains 1500, or one
// and a half tokens. A clock that has not advanced, or has gone back, adds nothing and leaves
// m_lastMs as it was.
bool TakeFromBucket(SBucket& bucket, int64_t nowMs, unsigned rate, unsigned burst) {
    const uint64_t full = static_cast<uint64_t>(burst) * MILLI;
    int64_t elapsed = nowMs - bucket.m_lastMs;
    if (elapsed > 0) {
        // 1e9 ms times the largest unsigned rate is about 4.3e18, which stays within uint64_t.
        if (elapsed > MAX_ELAPSED_MS) {
            elapsed = MAX_ELAPSED_MS;
        }
        // rate tokens per second are rate thousandths per millisecond
        uint64_t gained = static_cast<uint64_t>(elapsed) * rate;
        // Comparing the room left against the gain means the sum is never formed past full. This
        // keeps m_milliTokens at most full, which the subtraction itself requires.
        bucket.m_milliTokens = (full - bucket.m_milliTokens <= gained) ? full : bucket.m_milliTokens + gained;
        bucket.m_lastMs = nowMs;
    }
    if (bucket.m_milliTokens < MILLI) {
        return false;
    }
    bucket.m_milliTokens -= MILLI;
    return true;
}

CTokenBucket::CTokenBucket(unsigned rate, unsigned burst) : m_rate(rate), m_burst(burst) {
    m_bucket.m_milliTokens = static_cast<uint64_t>(burst) * MILLI;
}

bool CTokenBucket::Take(int64_t nowMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first call stamps its own time, so later refills count from it rather than from zero.
    if (m_bucket.m_lastMs == 0) {
        m_bucket.m_lastMs = nowMs;
    }
    return TakeFromBucket(m_bucket, nowMs, m_rate, m_burst);
}

CRateLimiter::CRateLimiter(unsigned capacity, unsigned rate, unsigned burst, bool widerPrefixes)
    : m_seed(RandomSeed()),
      m_rate(rate),
      m_burst(burst),
      m_widerPrefixes(widerPrefixes),
      m_stripes(new std::mutex[STRIPES]) {
    // Finds the smallest power-of-two number of sets that holds capacity: 1000 gives 128 sets and
    // 1024 slots, and 0 gives one set of 8.
    size_t sets = 1;
    while (sets * WAYS < capacity) {
        sets <<= 1;
    }
    m_slots.resize(sets * WAYS);
    m_setMask = sets - 1;
}

size_t CRateLimiter::SetOf(uint64_t key, uint8_t family) const {
    // The kind goes into the top byte so that equal key bits used as a /64 and as a /56 pick
    // different sets.
    return static_cast<size_t>(Mix(key ^ m_seed ^ (static_cast<uint64_t>(family) << 56))) & m_setMask;
}

bool CRateLimiter::Allow(const SPeerAddress& peer, int64_t nowMs) {
    const uint64_t key = PeerSourceBits(peer);
    // IPv4 draws on one bucket. For IPv6, a refusing /64 charges no wider bucket, while a refusing
    // /56 leaves the /64's token spent and the /48 untouched. Shifting by 8 and 16 turns the /64
    // key into its /56 and /48.
    if (peer.m_family == AF_INET) {
        return Take(key, KIND_V4, nowMs, 1);
    }
    // the /64's own budget first: a /64 over it does not use up its neighbours';
    // the wider prefixes get the same shares as for open connections
    return Take(key, KIND_V6_64, nowMs, 1) &&
           (!m_widerPrefixes || (Take(key >> 8, KIND_V6_56, nowMs, NET_SHARE_56) &&
                                 Take(key >> 16, KIND_V6_48, nowMs, NET_SHARE_48)));
}

bool CRateLimiter::Take(uint64_t key, uint8_t kind, int64_t nowMs, unsigned share) {
    // Example: rate 5 with a share of 4 gives 20 tokens per second.
    const unsigned rate = m_rate * share;
    const unsigned burst = m_burst * share;
    const size_t set = SetOf(key, kind);
    SSlot* ways = &m_slots[set * WAYS];
    std::lock_guard<std::mutex> lock(m_stripes[set % STRIPES]);
    // An empty slot, once chosen, stays the victim; a full set gives up the slot with the oldest
    // m_lastMs.
    SSlot* victim = &ways[0];
    for (size_t i = 0; i < WAYS; ++i) {
        SSlot& slot = ways[i];
        if (slot.m_family == kind && slot.m_key == key) {
            return TakeFromBucket(slot.m_bucket, nowMs, rate, burst);
        }
        // prefer an empty slot, then the one seen least recently
        if (victim->m_family != 0 &&
            (slot.m_family == 0 || slot.m_bucket.m_lastMs < victim->m_bucket.m_lastMs)) {
            victim = &slot;
        }
    }
    victim->m_key = key;
    victim->m_family = kind;
    // A new source starts with a full burst and then pays for this request.
    victim->m_bucket.m_milliTokens = static_cast<uint64_t>(burst) * MILLI;
    victim->m_bucket.m_lastMs = nowMs;
    return TakeFromBucket(victim->m_bucket, nowMs, rate, burst);
}
