/*
 * Gives each accepted connection a heap-allocated SEntry, whose pointer is the opaque handle. Open
 * inserts the entry, Served moves its deadline forward and counts requests, and Close erases and
 * frees it. A thread started by Start wakes every SWEEP_INTERVAL_MS and, holding m_mutex, shuts
 * down the socket of each entry past its deadline; Cut does the same on demand. m_mutex guards the
 * set, m_cut and m_stop, while the deadline and served count are atomics written without the lock.
 */
#include "server/conn_guard.h"

#include <sys/socket.h>

#include <chrono>

#include "server/refusal_log.h"
#include "server/server_clock.h"

namespace {

// How often overdue connections are looked for.
const int SWEEP_INTERVAL_MS = 200;

}  // namespace

// Seconds become milliseconds in 64-bit arithmetic, so large settings do not wrap.
CConnGuard::CConnGuard(unsigned timeoutSeconds, unsigned lifetimeSeconds, unsigned maxRequests,
                       CRefusalLog* log)
    : m_timeoutMs(static_cast<int64_t>(timeoutSeconds) * 1000),
      m_lifetimeMs(static_cast<int64_t>(lifetimeSeconds) * 1000),
      m_maxRequests(maxRequests),
      m_log(log) {}

CConnGuard::~CConnGuard() {
    Stop();
    // The sweep thread has been joined by Stop, so freeing the entries still open cannot race it.
    for (SEntry* entry : m_entries) {
        delete entry;
    }
}

bool CConnGuard::Start() {
    m_thread = std::thread(&CConnGuard::Run, this);
    return true;
}

void CConnGuard::Stop() {
    if (!m_thread.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_stop is set under the lock, so Run cannot miss it between its check and its wait.
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

int64_t CConnGuard::NextDeadline(const SEntry& entry, int64_t nowMs) const {
    // The earlier of the next request deadline and the end of life. With timeout 10 s and lifetime
    // 60 s, a request served at 55 s gets a deadline of 60 s, not 65 s.
    const int64_t next = nowMs + m_timeoutMs;
    return next < entry.m_endMs ? next : entry.m_endMs;
}

void* CConnGuard::Open(int fd, const SPeerAddress& peer, int64_t nowMs) {
    SEntry* entry = new SEntry;
    entry->m_fd = fd;
    entry->m_endMs = nowMs + m_lifetimeMs;
    entry->m_deadlineMs = NextDeadline(*entry, nowMs);
    entry->m_served = 0;
    entry->m_cut = false;
    entry->m_counted = false;
    entry->m_peer = peer;
    // The entry is filled before the lock is taken; only the insertion into the set needs it.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.insert(entry);
    return entry;
}

bool CConnGuard::Served(void* handle, int64_t nowMs) {
    if (handle == nullptr) {
        return false;
    }
    SEntry* entry = static_cast<SEntry*>(handle);
    entry->m_deadlineMs = NextDeadline(*entry, nowMs);
    // fetch_add returns the old count. With m_maxRequests 3, the third call gives 2+1 >= 3, which
    // is true; with 0, the first call is already true.
    return entry->m_served.fetch_add(1) + 1 >= m_maxRequests;
}

void CConnGuard::Cut(void* handle) {
    if (handle == nullptr) {
        return;
    }
    SEntry* entry = static_cast<SEntry*>(handle);
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_cut is checked under the lock, so Cut and the sweep shut the socket down only once between
    // them.
    if (!entry->m_cut) {
        entry->m_cut = true;
        shutdown(entry->m_fd, SHUT_RDWR);
    }
}

const SPeerAddress* CConnGuard::PeerOf(void* handle) const {
    return handle != nullptr ? &static_cast<SEntry*>(handle)->m_peer : nullptr;
}

void CConnGuard::SetCounted(void* handle, bool counted) {
    if (handle != nullptr) {
        static_cast<SEntry*>(handle)->m_counted = counted;
    }
}

bool CConnGuard::Counted(void* handle) const {
    return handle != nullptr && static_cast<SEntry*>(handle)->m_counted;
}

void CConnGuard::Close(void* handle) {
    if (handle == nullptr) {
        return;
    }
    SEntry* entry = static_cast<SEntry*>(handle);
    {
        // once erased under the lock, the sweep can no longer touch its fd
        std::lock_guard<std::mutex> lock(m_mutex);
        // Delete happens outside the lock; after the erase no sweep can reach the entry.
        m_entries.erase(entry);
    }
    delete entry;
}

size_t CConnGuard::OpenCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

void CConnGuard::CutOverdue(int64_t nowMs) {
    // Called only from Run, which holds m_mutex the whole time it is awake.
    for (SEntry* entry : m_entries) {
        if (!entry->m_cut && entry->m_deadlineMs.load() < nowMs) {
            entry->m_cut = true;
            shutdown(entry->m_fd, SHUT_RDWR);
            if (m_log != nullptr) {
                // Only sweep cuts are counted as REFUSED_CONN_CUT; Cut does not count.
                m_log->Count(REFUSED_CONN_CUT, &entry->m_peer);
            }
        }
    }
}

void CConnGuard::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        // Returns when Stop notifies or the interval passes. A spurious wake only makes the sweep
        // come early.
        m_wake.wait_for(lock, std::chrono::milliseconds(SWEEP_INTERVAL_MS));
        if (!m_stop) {
            // Deadlines are compared with MonotonicMs, so the nowMs values given to Open and
            // Served must come from the same clock.
            CutOverdue(MonotonicMs());
        }
    }
}
