// Connection deadlines. The HTTP library times out only connections that are
// silent; a client that trickles one byte a second, or repeats a request it is
// refused, would hold its connection for ever. The guard gives every
// connection a deadline by which its next request must have arrived whole,
// renewed only when a request is served, and an end to its life however busy
// it is; it shuts down the socket of any connection past either, and the
// library then closes it as if the client had gone. It also counts the
// requests served on a connection, so that the last one allowed closes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "server/peer_address.h"

class CRefusalLog;

class CConnGuard {
public:
    // timeoutSeconds: time for each request; lifetimeSeconds: longest life of a
    // connection; maxRequests: requests served on one connection. log (may be
    // null) counts the connections cut.
    CConnGuard(unsigned timeoutSeconds, unsigned lifetimeSeconds, unsigned maxRequests, CRefusalLog* log);
    ~CConnGuard();
    CConnGuard(const CConnGuard&) = delete;
    CConnGuard& operator=(const CConnGuard&) = delete;

    bool Start();
    void Stop();

    // A connection from peer was accepted on fd; the result is its handle.
    void* Open(int fd, const SPeerAddress& peer, int64_t nowMs);
    // A request was served on the connection: it gets a new deadline. True
    // when it was the last one the connection may make (close after the answer).
    bool Served(void* handle, int64_t nowMs);
    // Shuts the connection down at once (it is over a limit).
    void Cut(void* handle);
    // The requester of a connection, null without a handle.
    const SPeerAddress* PeerOf(void* handle) const;
    // Marks whether the connection holds a place in the network counts.
    void SetCounted(void* handle, bool counted);
    bool Counted(void* handle) const;
    // The library is about to close the connection (its fd is still open).
    void Close(void* handle);
    // Connections open now.
    size_t OpenCount();

private:
    struct SEntry {
        int m_fd;
        std::atomic<int64_t> m_deadlineMs;
        int64_t m_endMs;  // the end of its life
        std::atomic<unsigned> m_served;
        bool m_cut;  // guarded by m_mutex
        bool m_counted;
        SPeerAddress m_peer;
    };

    void Run();
    void CutOverdue(int64_t nowMs);
    int64_t NextDeadline(const SEntry& entry, int64_t nowMs) const;

    const int64_t m_timeoutMs;
    const int64_t m_lifetimeMs;
    const unsigned m_maxRequests;
    CRefusalLog* const m_log;
    std::mutex m_mutex;
    std::unordered_set<SEntry*> m_entries;  // guarded by m_mutex
    std::condition_variable m_wake;
    bool m_stop = false;  // guarded by m_mutex
    std::thread m_thread;
};
