// Connect-backs: one TCP connection to a requester's observed address, opened
// from an ephemeral port by one dialer thread and closed again without sending
// anything. The number of connect-backs queued or in progress is bounded, and
// so is their rate for all requesters together.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "server/rate_limit.h"

enum EConnectSubmit {
    CONNECT_QUEUED = 0,   // the dialer will connect within its time limit
    CONNECT_BUSY = 1,     // too many connect-backs queued or in progress
    CONNECT_RATE = 2,     // the overall connect-back rate is used up
    CONNECT_STOPPED = 3,  // the dialer is not running
};

class CConnectBack {
public:
    CConnectBack(unsigned maxActive, unsigned ratePerSecond, unsigned timeoutMs);
    ~CConnectBack();
    CConnectBack(const CConnectBack&) = delete;
    CConnectBack& operator=(const CConnectBack&) = delete;

    bool Start();
    // Ends the dialer; connections still in progress are abandoned and closed.
    void Stop();
    // Queues one connect-back to target (an address built by MakeDialTarget).
    int Submit(const sockaddr_storage& target, socklen_t length, int64_t nowMs);

private:
    struct SJob {
        sockaddr_storage m_target;
        socklen_t m_length;
        int m_fd;
        int64_t m_deadlineMs;
    };

    void Run();
    void StartJob(SJob& job, std::vector<SJob>& inFlight);
    void FinishJob(SJob& job, int error, bool timedOut);

    const unsigned m_maxActive;
    const unsigned m_timeoutMs;
    CTokenBucket m_rate;
    std::mutex m_mutex;
    std::vector<SJob> m_pending;  // guarded by m_mutex
    std::atomic<unsigned> m_active{0};
    std::atomic<bool> m_running{false};
    int m_wakeFd = -1;  // eventfd that wakes the dialer
    std::thread m_thread;
};
