// Request deadlines. The HTTP library times out only connections that are
// silent; a client that trickles one byte a second would hold its connection
// for as long as its header buffer lasts. The guard gives every connection a
// deadline by which its next request must have arrived whole (renewed when one
// arrives) and shuts down the socket of any connection past it; the library
// then closes it as if the client had gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_set>

class CConnGuard {
public:
    explicit CConnGuard(unsigned timeoutSeconds);
    ~CConnGuard();
    CConnGuard(const CConnGuard&) = delete;
    CConnGuard& operator=(const CConnGuard&) = delete;

    bool Start();
    void Stop();

    // A connection was accepted on fd; the result is its handle.
    void* Open(int fd, int64_t nowMs);
    // A request arrived whole on the connection: it gets a new deadline.
    void Renew(void* handle, int64_t nowMs);
    // The library is about to close the connection (its fd is still open).
    void Close(void* handle);

private:
    struct SEntry {
        int m_fd;
        std::atomic<int64_t> m_deadlineMs;
        bool m_cut;
    };

    void Run();
    void CutOverdue(int64_t nowMs);

    const int64_t m_timeoutMs;
    std::mutex m_mutex;
    std::unordered_set<SEntry*> m_entries;  // guarded by m_mutex
    std::condition_variable m_wake;
    bool m_stop = false;  // guarded by m_mutex
    std::atomic<uint64_t> m_cut{0};
    std::thread m_thread;
};
