// Connect-backs: one TCP connection to a requester's observed address, opened
// from an ephemeral port by one dialer thread and closed again without sending
// anything. The number of connect-backs queued or in progress is bounded, in
// all and per network of the requester (IPv4 /24, IPv6 /64, and the /56 and
// /48 around it, which may hold only a share of all), and so is their rate for
// all requesters together; each source may have only a few distinct ports
// dialled per minute, counting only the connect-backs made. The log line of an
// accepted request is written when its connect-back has ended, with the outcome.
// A request may ask to be told the outcome (EDialOutcome): its connect-back then
// lasts at most DIAL_REPORT_MS, and a callback gets the outcome on the dialer
// thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "http/connect_back_outcome.h"
#include "server/net_counts.h"
#include "server/peer_address.h"
#include "server/port_budget.h"
#include "server/rate_limit.h"

enum EConnectSubmit {
    CONNECT_QUEUED = 0,   // the dialer will connect within its time limit
    CONNECT_BUSY = 1,     // too many connect-backs queued or in progress
    CONNECT_RATE = 2,     // the overall connect-back rate is used up
    CONNECT_STOPPED = 3,  // the dialer is not running
    CONNECT_NET = 4,      // too many connect-backs to the requester's network
    CONNECT_PORTS = 5,    // the source's distinct ports for this minute are used up
};

// Limits of the connect-backs.
struct SConnectLimits {
    unsigned m_maxActive = 128;      // queued or in progress at once
    unsigned m_ratePerSecond = 100;  // over all sources
    unsigned m_timeoutMs = 3000;     // time limit of each
    unsigned m_maxPerNet = 4;        // at once to one IPv4 /24 or IPv6 /64
    unsigned m_maxPer56 = 0;         // at once to one IPv6 /56; 0: a sixteenth of m_maxActive
    unsigned m_maxPer48 = 0;         // at once to one IPv6 /48; 0: a quarter of m_maxActive
    unsigned m_portsPerMinute = 16;  // distinct ports per source
};

// Share of all connect-back places an IPv6 /56 and /48 may hold unless set:
// a few networks cannot take them all.
const unsigned CONNECT_SHARE_56 = 16;  // a sixteenth
const unsigned CONNECT_SHARE_48 = 4;   // a quarter

// The places of the connect-backs per network, the IPv6 /56 and /48 ones
// derived from m_maxActive (at least one) unless set.
SNetLimits ConnectNetLimits(const SConnectLimits& limits);

// Longest log text kept with a job.
const size_t CONNECT_NOTE_SIZE = 192;

// Told how a connect-back ended (an EDialOutcome) and how long it took; runs on
// the dialer thread, once for each connect-back queued with it, also when the
// dialer stops.
typedef void (*DialDoneFn)(void* arg, int outcome, int64_t durationMs);
struct SDialReport {
    DialDoneFn m_done = nullptr;
    void* m_arg = nullptr;
};

class CServiceMetrics;

class CConnectBack {
public:
    // metrics (may be null) counts the outcomes.
    explicit CConnectBack(const SConnectLimits& limits, CServiceMetrics* metrics = nullptr);
    ~CConnectBack();
    CConnectBack(const CConnectBack&) = delete;
    CConnectBack& operator=(const CConnectBack&) = delete;

    bool Start();
    // Ends every connect-back queued or in progress (abandoned and closed,
    // their outcome DIAL_FAILED) and queues none any more; returns when their
    // callbacks have run. The dialer thread idles on until Stop.
    void EndAll();
    // EndAll, then ends the dialer thread.
    void Stop();
    // Queues one connect-back to peer's address at port. note (may be null)
    // starts the log line written when it has ended. With report (may be
    // null), it lasts at most DIAL_REPORT_MS and report's callback is told the
    // outcome; it is called only when the result is CONNECT_QUEUED.
    int Submit(const SPeerAddress& peer, uint16_t port, const char* note, int64_t nowMs,
               const SDialReport* report = nullptr);
    // Connect-backs queued or in progress.
    unsigned Active() const { return m_active.load(); }

private:
    struct SJob {
        sockaddr_storage m_target;
        socklen_t m_length;
        int m_fd;
        int64_t m_deadlineMs;
        int64_t m_startMs;
        SPeerAddress m_peer;
        SDialReport m_report;
        char m_note[CONNECT_NOTE_SIZE];
    };

    void Run();
    void StartJob(SJob& job, std::vector<SJob>& inFlight);
    void FinishJob(SJob& job, int error, bool timedOut);
    // Finishes every job (DIAL_FAILED) and closes the queue; on the dialer thread.
    void FinishAll(std::vector<SJob>& inFlight);

    const unsigned m_maxActive;
    const unsigned m_timeoutMs;
    CTokenBucket m_rate;
    CNetCounts m_perNet;
    CPortBudget m_ports;
    CServiceMetrics* const m_metrics;
    std::mutex m_mutex;
    std::vector<SJob> m_pending;  // guarded by m_mutex
    bool m_queueOpen = false;     // guarded by m_mutex: Submit may queue
    bool m_ended = false;         // guarded by m_mutex: FinishAll has run
    std::condition_variable m_endedSignal;
    std::atomic<bool> m_ending{false};  // EndAll asks the dialer to finish every job
    std::atomic<unsigned> m_active{0};
    std::atomic<bool> m_running{false};
    int m_wakeFd = -1;  // eventfd that wakes the dialer
    std::thread m_thread;
};
