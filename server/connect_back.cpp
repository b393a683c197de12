#include "server/connect_back.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "server/server_clock.h"
#include "server/server_log.h"
#include "server/service_metrics.h"
#include "server/wake_event.h"

namespace {

// Longest the dialer sleeps when nothing is due, so that Stop is seen soon.
const int IDLE_POLL_MS = 1000;
// Sources whose ports of the last minute are remembered. Only connect-backs
// made are recorded, so a minute brings at most about 60 times --connect-rate
// new sources: at the default rate none is forgotten before its minute is over.
const size_t SOURCES_REMEMBERED = 65536;

void TargetText(const sockaddr_storage& target, char* text, size_t size) {
    char address[INET6_ADDRSTRLEN] = {};
    unsigned port = 0;
    if (target.ss_family == AF_INET) {
        const sockaddr_in* in4 = reinterpret_cast<const sockaddr_in*>(&target);
        inet_ntop(AF_INET, &in4->sin_addr, address, sizeof(address));
        port = ntohs(in4->sin_port);
        snprintf(text, size, "%s:%u", address, port);
    } else {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(&target);
        inet_ntop(AF_INET6, &in6->sin6_addr, address, sizeof(address));
        port = ntohs(in6->sin6_port);
        snprintf(text, size, "[%s]:%u", address, port);
    }
}

// part of all, at least one
unsigned ShareOf(unsigned all, unsigned divisor) {
    return all / divisor > 0 ? all / divisor : 1;
}

}  // namespace

SNetLimits ConnectNetLimits(const SConnectLimits& limits) {
    SNetLimits net;
    net.m_per64 = limits.m_maxPerNet;
    net.m_per56 = limits.m_maxPer56 != 0 ? limits.m_maxPer56 : ShareOf(limits.m_maxActive, CONNECT_SHARE_56);
    net.m_per48 = limits.m_maxPer48 != 0 ? limits.m_maxPer48 : ShareOf(limits.m_maxActive, CONNECT_SHARE_48);
    return net;
}

CConnectBack::CConnectBack(const SConnectLimits& limits, CServiceMetrics* metrics)
    : m_maxActive(limits.m_maxActive),
      m_timeoutMs(limits.m_timeoutMs),
      m_rate(limits.m_ratePerSecond, limits.m_ratePerSecond),
      m_perNet(ConnectNetLimits(limits)),
      m_ports(limits.m_portsPerMinute, SOURCES_REMEMBERED),
      m_metrics(metrics) {
    m_pending.reserve(limits.m_maxActive);
}

CConnectBack::~CConnectBack() {
    Stop();
}

bool CConnectBack::Start() {
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) {
        ServerLog("connect-back: eventfd failed: %s", strerror(errno));
        return false;
    }
    m_running = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queueOpen = true;
    }
    m_thread = std::thread(&CConnectBack::Run, this);
    return true;
}

void CConnectBack::EndAll() {
    if (!m_thread.joinable()) {
        return;
    }
    m_ending = true;
    WakeEvent(m_wakeFd);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_endedSignal.wait(lock, [this] { return m_ended; });
}

void CConnectBack::Stop() {
    EndAll();
    if (m_thread.joinable()) {
        m_running = false;
        WakeEvent(m_wakeFd);
        m_thread.join();
    }
    if (m_wakeFd >= 0) {
        close(m_wakeFd);
        m_wakeFd = -1;
    }
}

int CConnectBack::Submit(const SPeerAddress& peer, uint16_t port, const char* note, int64_t nowMs,
                         const SDialReport* report) {
    if (!m_running) {
        return CONNECT_STOPPED;
    }
    if (!m_perNet.Acquire(peer)) {
        return CONNECT_NET;
    }
    // reserve a place first, so the bound holds under concurrent submits
    if (m_active.fetch_add(1) >= m_maxActive) {
        m_active.fetch_sub(1);
        m_perNet.Release(peer);
        return CONNECT_BUSY;
    }
    // the port is recorded only for a connect-back that is made; Allow checks
    // again, as another request of the source may have used the budget meanwhile
    int refused = CONNECT_QUEUED;
    if (!m_ports.Check(peer, port, nowMs)) {
        refused = CONNECT_PORTS;
    } else if (!m_rate.Take(nowMs)) {
        refused = CONNECT_RATE;
    } else if (!m_ports.Allow(peer, port, nowMs)) {
        refused = CONNECT_PORTS;
    }
    if (refused == CONNECT_QUEUED) {
        SJob job;
        job.m_length = MakeDialTarget(peer, port, job.m_target);
        job.m_fd = -1;
        job.m_startMs = nowMs;
        // a reported dial lasts long enough for a second SYN, and no longer
        job.m_deadlineMs = nowMs + (report != nullptr ? DIAL_REPORT_MS : m_timeoutMs);
        job.m_peer = peer;
        job.m_report = report != nullptr ? *report : SDialReport();
        snprintf(job.m_note, sizeof(job.m_note), "%s", note != nullptr ? note : "");
        // the dialer's last look at the queue closes it, so that nothing
        // queued is ever left without an outcome
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queueOpen) {
            m_pending.push_back(job);
        } else {
            refused = CONNECT_STOPPED;
        }
    }
    if (refused != CONNECT_QUEUED) {
        m_active.fetch_sub(1);
        m_perNet.Release(peer);
        return refused;
    }
    WakeEvent(m_wakeFd);
    return CONNECT_QUEUED;
}

void CConnectBack::StartJob(SJob& job, std::vector<SJob>& inFlight) {
    // a fresh socket, never bound: the kernel picks an ephemeral source port
    job.m_fd = socket(job.m_target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (job.m_fd < 0) {
        FinishJob(job, errno, false);
        return;
    }
    if (connect(job.m_fd, reinterpret_cast<const sockaddr*>(&job.m_target), job.m_length) == 0) {
        FinishJob(job, 0, false);
        return;
    }
    if (errno != EINPROGRESS) {
        FinishJob(job, errno, false);
        return;
    }
    inFlight.push_back(job);
}

void CConnectBack::FinishJob(SJob& job, int error, bool timedOut) {
    char text[INET6_ADDRSTRLEN + 16];
    TargetText(job.m_target, text, sizeof(text));
    const char* space = job.m_note[0] != '\0' ? " " : "";
    const int64_t durationMs = MonotonicMs() - job.m_startMs;
    int outcome = DIAL_CONNECTED;
    if (timedOut) {
        outcome = DIAL_TIMED_OUT;
        ServerLog("%s%sconnect-back %s: no answer within %lld ms", job.m_note, space, text,
                  static_cast<long long>(job.m_deadlineMs - job.m_startMs));
    } else if (error != 0) {
        outcome = error == ECONNREFUSED ? DIAL_REFUSED : DIAL_FAILED;
        ServerLog("%s%sconnect-back %s: %s", job.m_note, space, text, strerror(error));
    } else {
        ServerLog("%s%sconnect-back %s: connected in %lld ms", job.m_note, space, text,
                  static_cast<long long>(durationMs));
    }
    if (job.m_fd >= 0) {
        close(job.m_fd);
        job.m_fd = -1;
    }
    m_perNet.Release(job.m_peer);
    m_active.fetch_sub(1);
    if (m_metrics != nullptr) {
        m_metrics->CountDial(outcome, durationMs);
    }
    if (job.m_report.m_done != nullptr) {
        job.m_report.m_done(job.m_report.m_arg, outcome, durationMs);
    }
}

void CConnectBack::Run() {
    std::vector<SJob> inFlight;
    std::vector<SJob> arrived;
    std::vector<pollfd> fds;
    inFlight.reserve(m_maxActive);
    while (m_running) {
        if (m_ending && !m_ended) {
            FinishAll(inFlight);  // and idle on until the stop
        }
        int64_t now = MonotonicMs();
        int waitMs = IDLE_POLL_MS;
        fds.clear();
        fds.push_back(pollfd{m_wakeFd, POLLIN, 0});
        for (const SJob& job : inFlight) {
            fds.push_back(pollfd{job.m_fd, POLLOUT, 0});
            int64_t left = job.m_deadlineMs - now;
            waitMs = left < waitMs ? static_cast<int>(left < 0 ? 0 : left) : waitMs;
        }
        poll(fds.data(), fds.size(), waitMs);
        now = MonotonicMs();
        // finished or overdue connections, walking backwards so removal is cheap
        for (size_t i = inFlight.size(); i-- > 0;) {
            const short revents = fds[i + 1].revents;
            SJob& job = inFlight[i];
            if (revents != 0) {
                int error = 0;
                socklen_t length = sizeof(error);
                getsockopt(job.m_fd, SOL_SOCKET, SO_ERROR, &error, &length);
                FinishJob(job, error, false);
            } else if (now >= job.m_deadlineMs) {
                FinishJob(job, 0, true);
            } else {
                continue;
            }
            inFlight[i] = inFlight.back();
            inFlight.pop_back();
        }
        if (fds[0].revents != 0) {
            TakeWakeEvents(m_wakeFd);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            arrived.swap(m_pending);
        }
        for (SJob& job : arrived) {
            StartJob(job, inFlight);
        }
        arrived.clear();
    }
    FinishAll(inFlight);
}

void CConnectBack::FinishAll(std::vector<SJob>& inFlight) {
    for (SJob& job : inFlight) {
        FinishJob(job, ECANCELED, false);
    }
    inFlight.clear();
    std::vector<SJob> queued;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queueOpen = false;
        queued.swap(m_pending);
    }
    // outside the lock: an outcome's callback may wake a request that submits again
    for (SJob& job : queued) {
        FinishJob(job, ECANCELED, false);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = true;
    m_endedSignal.notify_all();
}
