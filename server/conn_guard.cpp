#include "server/conn_guard.h"

#include <sys/socket.h>

#include <chrono>

#include "server/server_clock.h"
#include "server/server_log.h"

namespace {

// How often overdue connections are looked for.
const int SWEEP_INTERVAL_MS = 200;

}  // namespace

CConnGuard::CConnGuard(unsigned timeoutSeconds) : m_timeoutMs(static_cast<int64_t>(timeoutSeconds) * 1000) {}

CConnGuard::~CConnGuard() {
    Stop();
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
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void* CConnGuard::Open(int fd, int64_t nowMs) {
    SEntry* entry = new SEntry;
    entry->m_fd = fd;
    entry->m_deadlineMs = nowMs + m_timeoutMs;
    entry->m_cut = false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.insert(entry);
    return entry;
}

void CConnGuard::Renew(void* handle, int64_t nowMs) {
    if (handle != nullptr) {
        static_cast<SEntry*>(handle)->m_deadlineMs = nowMs + m_timeoutMs;
    }
}

void CConnGuard::Close(void* handle) {
    if (handle == nullptr) {
        return;
    }
    SEntry* entry = static_cast<SEntry*>(handle);
    {
        // once erased under the lock, the sweep can no longer touch its fd
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.erase(entry);
    }
    delete entry;
}

void CConnGuard::CutOverdue(int64_t nowMs) {
    for (SEntry* entry : m_entries) {
        if (!entry->m_cut && entry->m_deadlineMs.load() < nowMs) {
            entry->m_cut = true;
            shutdown(entry->m_fd, SHUT_RDWR);
            ++m_cut;
        }
    }
}

void CConnGuard::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        m_wake.wait_for(lock, std::chrono::milliseconds(SWEEP_INTERVAL_MS));
        if (!m_stop) {
            uint64_t before = m_cut;
            CutOverdue(MonotonicMs());
            if (m_cut != before) {
                ServerLog("cut %llu connection(s) whose request did not arrive within %lld s",
                          static_cast<unsigned long long>(m_cut - before),
                          static_cast<long long>(m_timeoutMs / 1000));
            }
        }
    }
}
