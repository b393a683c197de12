#include "server/connect_back.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/server_clock.h"
#include "server/server_log.h"

namespace {

// Longest the dialer sleeps when nothing is due, so that Stop is seen soon.
const int IDLE_POLL_MS = 1000;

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

}  // namespace

CConnectBack::CConnectBack(unsigned maxActive, unsigned ratePerSecond, unsigned timeoutMs)
    : m_maxActive(maxActive), m_timeoutMs(timeoutMs), m_rate(ratePerSecond, ratePerSecond) {
    m_pending.reserve(maxActive);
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
    m_thread = std::thread(&CConnectBack::Run, this);
    return true;
}

void CConnectBack::Stop() {
    if (m_thread.joinable()) {
        m_running = false;
        uint64_t one = 1;
        ssize_t ignored = write(m_wakeFd, &one, sizeof(one));
        (void)ignored;
        m_thread.join();
    }
    if (m_wakeFd >= 0) {
        close(m_wakeFd);
        m_wakeFd = -1;
    }
}

int CConnectBack::Submit(const sockaddr_storage& target, socklen_t length, int64_t nowMs) {
    if (!m_running) {
        return CONNECT_STOPPED;
    }
    // reserve a place first, so the bound holds under concurrent submits
    if (m_active.fetch_add(1) >= m_maxActive) {
        m_active.fetch_sub(1);
        return CONNECT_BUSY;
    }
    if (!m_rate.Take(nowMs)) {
        m_active.fetch_sub(1);
        return CONNECT_RATE;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SJob job;
        job.m_target = target;
        job.m_length = length;
        job.m_fd = -1;
        job.m_deadlineMs = nowMs + m_timeoutMs;
        m_pending.push_back(job);
    }
    uint64_t one = 1;
    ssize_t ignored = write(m_wakeFd, &one, sizeof(one));
    (void)ignored;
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
    if (timedOut) {
        ServerLog("connect-back %s: no answer within %u ms", text, m_timeoutMs);
    } else if (error != 0) {
        ServerLog("connect-back %s: %s", text, strerror(error));
    } else {
        ServerLog("connect-back %s: connected", text);
    }
    if (job.m_fd >= 0) {
        close(job.m_fd);
        job.m_fd = -1;
    }
    m_active.fetch_sub(1);
}

void CConnectBack::Run() {
    std::vector<SJob> inFlight;
    std::vector<SJob> arrived;
    std::vector<pollfd> fds;
    inFlight.reserve(m_maxActive);
    while (m_running) {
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
            uint64_t count = 0;
            ssize_t ignored = read(m_wakeFd, &count, sizeof(count));
            (void)ignored;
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
    for (SJob& job : inFlight) {
        FinishJob(job, ECANCELED, false);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (SJob& job : m_pending) {
        FinishJob(job, ECANCELED, false);
    }
    m_pending.clear();
}
