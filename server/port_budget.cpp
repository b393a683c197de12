/*
 * Tracks, per source (family plus PeerSourceBits), the distinct ports allowed in a minute that
 * starts with the source's first allowed port. Entries live in a vector, reused through a free
 * list and found through m_index. A doubly linked list through m_older and m_newer keeps them in
 * order of window start. Check and Allow each first forget a few expired oldest entries, and when
 * the table is full a new source takes the oldest entry's place.
 */
#include "server/port_budget.h"

#include <algorithm>

namespace {

const int64_t WINDOW_MS = 60000;
// Sources whose minute is over forgotten per call at most: more than a call
// adds, so they never pile up, and a call's work stays small and bounded.
const unsigned FORGET_PER_CALL = 4;
const uint32_t NO_ENTRY = UINT32_MAX;

}  // namespace

CPortBudget::CPortBudget(unsigned portsPerMinute, size_t maxSources)
    : m_portsPerMinute(portsPerMinute),
      m_maxSources(std::min<size_t>(std::max<size_t>(maxSources, 1), NO_ENTRY)),
      m_oldest(NO_ENTRY),
      m_newest(NO_ENTRY),
      m_free(NO_ENTRY) {
    // address space only until used; no call then moves the whole table
    m_entries.reserve(m_maxSources);
}

bool CPortBudget::Fits(const SEntry& entry, uint16_t port, int64_t nowMs) const {
    // With a limit of 16, a source holding 16 ports may repeat any of them, but a 17th is refused
    // until its minute is over.
    return nowMs - entry.m_startMs >= WINDOW_MS || entry.m_ports.size() < m_portsPerMinute ||
           std::find(entry.m_ports.begin(), entry.m_ports.end(), port) != entry.m_ports.end();
}

bool CPortBudget::Check(const SPeerAddress& peer, uint16_t port, int64_t nowMs) {
    const SourceKey key(peer.m_family, PeerSourceBits(peer));
    std::lock_guard<std::mutex> lock(m_mutex);
    ForgetExpired(nowMs);
    auto found = m_index.find(key);
    // An unknown source fits, and nothing is recorded for it.
    return found == m_index.end() || Fits(m_entries[found->second], port, nowMs);
}

bool CPortBudget::Allow(const SPeerAddress& peer, uint16_t port, int64_t nowMs) {
    const SourceKey key(peer.m_family, PeerSourceBits(peer));
    std::lock_guard<std::mutex> lock(m_mutex);
    ForgetExpired(nowMs);
    auto found = m_index.find(key);
    if (found == m_index.end()) {
        found = m_index.emplace(key, NewEntry(key, nowMs)).first;
    }
    const uint32_t index = found->second;
    SEntry& entry = m_entries[index];
    if (!Fits(entry, port, nowMs)) {
        return false;
    }
    // An entry whose minute is over but has not been forgotten yet is reset here.
    if (nowMs - entry.m_startMs >= WINDOW_MS) {
        // a new minute: the source starts afresh, as the newest
        entry.m_startMs = nowMs;
        entry.m_ports.clear();
        // Moving the entry to the newest end keeps the list ordered by start, which ForgetExpired
        // relies on.
        Unlink(index);
        LinkNewest(index);
    }
    if (std::find(entry.m_ports.begin(), entry.m_ports.end(), port) == entry.m_ports.end()) {
        entry.m_ports.push_back(port);
    }
    return true;
}

size_t CPortBudget::Sources() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_index.size();
}

void CPortBudget::ForgetExpired(int64_t nowMs) {
    for (unsigned i = 0; i < FORGET_PER_CALL && m_oldest != NO_ENTRY; ++i) {
        // The list is ordered by start, so the first entry still in its minute means every newer
        // one is too.
        if (nowMs - m_entries[m_oldest].m_startMs < WINDOW_MS) {
            return;
        }
        Forget(m_oldest);
    }
}

void CPortBudget::Forget(uint32_t index) {
    m_index.erase(m_entries[index].m_key);
    Unlink(index);
    // m_newer doubles as the free-list link that NewEntry follows.
    m_entries[index].m_newer = m_free;
    m_free = index;
}

uint32_t CPortBudget::NewEntry(const SourceKey& key, int64_t nowMs) {
    uint32_t index = 0;
    if (m_free != NO_ENTRY) {
        index = m_free;
        m_free = m_entries[index].m_newer;
    } else if (m_entries.size() < m_maxSources) {
        index = static_cast<uint32_t>(m_entries.size());
        m_entries.emplace_back();
    } else {
        // full of sources still in their minute: the oldest one is forgotten
        index = m_oldest;
        // The old key leaves the index before the entry is reused, so m_index never points at an
        // entry holding another key.
        m_index.erase(m_entries[index].m_key);
        Unlink(index);
    }
    SEntry& entry = m_entries[index];
    entry.m_key = key;
    entry.m_startMs = nowMs;
    entry.m_ports.clear();
    LinkNewest(index);
    return index;
}

void CPortBudget::Unlink(uint32_t index) {
    SEntry& entry = m_entries[index];
    // A NO_ENTRY neighbour means the entry sat at that end, so the head or tail moves instead.
    if (entry.m_older != NO_ENTRY) {
        m_entries[entry.m_older].m_newer = entry.m_newer;
    } else {
        m_oldest = entry.m_newer;
    }
    if (entry.m_newer != NO_ENTRY) {
        m_entries[entry.m_newer].m_older = entry.m_older;
    } else {
        m_newest = entry.m_older;
    }
    // The links are cleared so that LinkNewest and the free list start from a detached entry.
    entry.m_older = NO_ENTRY;
    entry.m_newer = NO_ENTRY;
}

void CPortBudget::LinkNewest(uint32_t index) {
    SEntry& entry = m_entries[index];
    // The entry is appended at the newest end; an empty list makes it the oldest too.
    entry.m_older = m_newest;
    entry.m_newer = NO_ENTRY;
    if (m_newest != NO_ENTRY) {
        m_entries[m_newest].m_newer = index;
    } else {
        m_oldest = index;
    }
    m_newest = index;
}
