/*
 * Runs one thread that accepts every connection of the listener, waits for each one's first bytes,
 * and then either passes it to the HTTP daemon or closes it. Run sleeps in epoll on three kinds of
 * tag: a null pointer for the listener, the address of m_wakeFd for Stop's wake-up, and any other
 * pointer for an SEntry held in m_entries. AcceptAll creates entries, and Examine peeks at their
 * bytes and ends each one through HandOver or Drop. Both of those go through Forget, which
 * releases the per-network place and updates m_waiting. Every SWEEP_MS the loop drops entries past
 * their deadline and lets a paused listener accept again.
 */
#include "server/proxy_front.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/proxy_header.h"
#include "server/refusal_log.h"
#include "server/server_clock.h"
#include "server/server_log.h"
#include "server/wake_event.h"

namespace {

// Longest the loop sleeps, so that overdue connections are closed in time.
const int SWEEP_MS = 100;
// Connections taken from the listening socket in one go, and events read at once.
const int ACCEPT_BATCH = 64;
const int EVENT_BATCH = 64;
// How long accepting rests after the system refused a connection a descriptor
// or memory (the connection stays queued, and the listener would wake the
// loop at once again).
const int ACCEPT_PAUSE_MS = 100;

}  // namespace

CProxyFront::CProxyFront(const SProxyFrontSettings& settings)
    : m_settings(settings), m_perNet(settings.m_maxPerNet) {}

CProxyFront::~CProxyFront() {
    Stop();
}

// Linear scan of the trusted ranges. With none configured, no peer is trusted, so every connection
// goes to the daemon with its own address unless its bytes look like a header.
bool CProxyFront::Trusted(const SPeerAddress& peer) const {
    for (const SAddressRange& range : m_settings.m_trusted) {
        if (InAddressRange(range, peer)) {
            return true;
        }
    }
    return false;
}

// On failure it returns false and leaves the descriptors it stored or opened for Stop, or the
// destructor, to close.
bool CProxyFront::Start(int listenFd, MHD_Daemon* daemon) {
    m_listenFd = listenFd;
    m_daemon = daemon;
    m_epollFd = epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epollFd < 0 || m_wakeFd < 0) {
        ServerLog("PROXY front: %s", strerror(errno));
        return false;
    }
    // the listener is read until it has nothing more; the entries' sockets
    // only when something new arrives, as their bytes stay unread meanwhile
    epoll_event listenEvent = {};
    // A null data pointer tags the listener, and Run relies on it; entries are always heap
    // objects, so none has a null address.
    listenEvent.events = EPOLLIN;
    listenEvent.data.ptr = nullptr;
    epoll_event wakeEvent = {};
    wakeEvent.events = EPOLLIN;
    wakeEvent.data.ptr = &m_wakeFd;
    // The listener must be non-blocking so that AcceptAll's loop ends on EAGAIN instead of
    // blocking the thread when the queue is empty.
    int flags = fcntl(listenFd, F_GETFL);
    if (flags < 0 || fcntl(listenFd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        epoll_ctl(m_epollFd, EPOLL_CTL_ADD, listenFd, &listenEvent) != 0 ||
        epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_wakeFd, &wakeEvent) != 0) {
        ServerLog("PROXY front: %s", strerror(errno));
        return false;
    }
    // m_running is set before the thread starts, so Run's loop condition holds on its first test.
    m_running = true;
    m_thread = std::thread(&CProxyFront::Run, this);
    return true;
}

// The thread is stopped first because m_entries belongs to it; entries may be closed and deleted
// only after join. WakeEvent makes a sleeping epoll_wait return at once instead of after up to
// SWEEP_MS.
void CProxyFront::Stop() {
    if (m_thread.joinable()) {
        m_running = false;
        WakeEvent(m_wakeFd);
        m_thread.join();
    }
    for (SEntry* entry : m_entries) {
        close(entry->m_fd);
        delete entry;
    }
    m_entries.clear();
    m_waiting = 0;
    // These are closed whether or not Start succeeded, and reset to -1 so that the destructor's
    // second Stop closes nothing twice.
    for (int* fd : {&m_listenFd, &m_epollFd, &m_wakeFd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

// Takes entry out of epoll, m_perNet and m_entries, but neither closes nor deletes it; Drop and
// HandOver do that, as they still need the descriptor.
void CProxyFront::Forget(SEntry& entry) {
    epoll_ctl(m_epollFd, EPOLL_CTL_DEL, entry.m_fd, nullptr);
    if (entry.m_counted) {
        m_perNet.Release(entry.m_peer);
    }
    m_entries.erase(&entry);
    m_waiting = static_cast<unsigned>(m_entries.size());
}

// A negative reason closes the connection without counting it, as for a client that has gone or a
// failure on this side.
void CProxyFront::Drop(SEntry& entry, int reason) {
    if (reason >= 0 && m_settings.m_refusals != nullptr) {
        m_settings.m_refusals->Count(reason, &entry.m_peer);
    }
    Forget(entry);
    close(entry.m_fd);
    delete &entry;
}

// The address given is what the daemon sees as the client: either the header's source or the
// connection's own peer.
void CProxyFront::HandOver(SEntry& entry, const sockaddr* address, socklen_t length) {
    Forget(entry);
    // the daemon owns the socket from here, and closes it itself when its own
    // limits refuse the client
    MHD_add_connection(m_daemon, entry.m_fd, address, length);
    delete &entry;
}

// Peeks at up to PROXY_HEADER_MAX bytes and decides from them. PROXY_MORE or a transient receive
// error leaves the entry waiting for its next edge-triggered event or its deadline. Once this
// returns true the entry may be deleted, so callers must not touch it.
bool CProxyFront::Examine(SEntry& entry) {
    unsigned char bytes[PROXY_HEADER_MAX];
    // looked at, not taken: what is not a header stays for the daemon
    ssize_t got = recv(entry.m_fd, bytes, sizeof(bytes), MSG_PEEK);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return false;
    }
    // A zero-byte peek means the client closed before sending anything; any other error ends the
    // connection the same way, uncounted.
    if (got <= 0) {
        Drop(entry, -1);  // the client has gone
        return true;
    }
    SProxyHeader header;
    const int read = ReadProxyHeader(bytes, static_cast<size_t>(got), header);
    // This test comes before the trust test, so an untrusted client whose bytes could still start
    // a header, such as a lone 'P', also waits.
    if (read == PROXY_MORE) {
        return false;
    }
    // An untrusted connection either starts with its own bytes and goes on unread under its
    // accepted address, or sends something header-like and is refused, whether that header is
    // whole or malformed.
    if (!entry.m_trusted) {
        if (read == PROXY_NONE) {
            sockaddr_storage own;
            const socklen_t length = MakeDialTarget(entry.m_peer, entry.m_peer.m_port, own);
            HandOver(entry, reinterpret_cast<const sockaddr*>(&own), length);
        } else {
            Drop(entry, REFUSED_PROXY_UNTRUSTED);
        }
        return true;
    }
    // From a trusted address a header is required: no header at all counts as missing, and a
    // malformed or over-long one as malformed.
    if (read != PROXY_DONE) {
        Drop(entry, read == PROXY_NONE ? REFUSED_PROXY_MISSING : REFUSED_PROXY_MALFORMED);
        return true;
    }
    // exactly the header is taken; the request behind it stays in the socket
    if (recv(entry.m_fd, bytes, header.m_length, 0) != static_cast<ssize_t>(header.m_length)) {
        Drop(entry, -1);
        return true;
    }
    // v1 UNKNOWN and v2 LOCAL or UNSPEC headers name no client, so the balancer's own address is
    // handed over.
    if (header.m_hasSource) {
        HandOver(entry, reinterpret_cast<const sockaddr*>(&header.m_source), header.m_sourceLength);
    } else {
        sockaddr_storage own;
        const socklen_t length = MakeDialTarget(entry.m_peer, entry.m_peer.m_port, own);
        HandOver(entry, reinterpret_cast<const sockaddr*>(&own), length);
    }
    return true;
}

// Accepts up to ACCEPT_BATCH connections per call; the listener is level-triggered, so any still
// queued wake the loop again. Each connection's deadline counts m_waitMs from its acceptance.
void CProxyFront::AcceptAll(int64_t nowMs) {
    for (int i = 0; i < ACCEPT_BATCH; ++i) {
        sockaddr_storage address;
        socklen_t length = sizeof(address);
        int fd =
            accept4(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // These errors concern one connection only, so accepting goes on, though each still uses
        // one turn of the batch.
        if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) {
            continue;
        }
        // EAGAIN means the queue is empty. Any other error, such as running out of descriptors,
        // pauses accepting.
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                PauseAccepting(nowMs);
            }
            return;
        }
        SEntry* entry = new SEntry;
        entry->m_fd = fd;
        entry->m_counted = false;
        entry->m_deadlineMs = nowMs + m_settings.m_waitMs;
        if (!ReadPeerAddress(reinterpret_cast<const sockaddr*>(&address), entry->m_peer)) {
            close(fd);
            delete entry;
            continue;
        }
        entry->m_trusted = Trusted(entry->m_peer);
        int refused = -1;
        // The limit is tested before insertion, so at most m_maxWaiting entries wait at once. A
        // busy refusal takes no per-network place, which leaves m_counted false.
        if (m_entries.size() >= m_settings.m_maxWaiting) {
            refused = REFUSED_PROXY_BUSY;
        } else if (!entry->m_trusted) {
            // a balancer carries many clients; any other source is one of them
            entry->m_counted = m_perNet.Acquire(entry->m_peer);
            refused = entry->m_counted ? -1 : REFUSED_CONN_NET;
        }
        // A refused connection never enters m_entries, so it is closed here rather than through
        // Drop.
        if (refused >= 0) {
            if (m_settings.m_refusals != nullptr) {
                m_settings.m_refusals->Count(refused, &entry->m_peer);
            }
            close(fd);
            delete entry;
            continue;
        }
        // Inserted before epoll registration so that Drop, which goes through Forget, can remove
        // it if registration fails.
        m_entries.insert(entry);
        m_waiting = static_cast<unsigned>(m_entries.size());
        epoll_event event = {};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        event.data.ptr = entry;
        if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
            Drop(*entry, -1);
            continue;
        }
        // The result is not needed: a handed-over or dropped entry is already out of m_entries,
        // and any other waits for epoll.
        Examine(*entry);  // the header often came with the connection
    }
}

// Modifying the listener to no events stops its EPOLLIN wake-ups without removing it from epoll;
// ResumeAccepting restores them.
void CProxyFront::PauseAccepting(int64_t nowMs) {
    if (m_settings.m_refusals != nullptr) {
        m_settings.m_refusals->Count(REFUSED_ACCEPT_FAILED, nullptr);
    }
    epoll_event rest = {};
    rest.data.ptr = nullptr;
    epoll_ctl(m_epollFd, EPOLL_CTL_MOD, m_listenFd, &rest);
    m_acceptPausedUntilMs = nowMs + ACCEPT_PAUSE_MS;
}

// This runs only at sweeps, so a pause ends at the first sweep at or after its end. Example:
// paused at 1050, so due at 1150, with sweeps at 1100 and 1200: accepting resumes at 1200.
void CProxyFront::ResumeAccepting(int64_t nowMs) {
    if (m_acceptPausedUntilMs == 0 || nowMs < m_acceptPausedUntilMs) {
        return;
    }
    m_acceptPausedUntilMs = 0;
    epoll_event listen = {};
    listen.events = EPOLLIN;
    listen.data.ptr = nullptr;
    epoll_ctl(m_epollFd, EPOLL_CTL_MOD, m_listenFd, &listen);
}

// Collects first and drops afterwards, since Drop erases from m_entries and would invalidate this
// loop's iterator. This also closes untrusted clients that never sent a byte, counted as cut.
void CProxyFront::DropOverdue(int64_t nowMs) {
    std::vector<SEntry*> overdue;
    for (SEntry* entry : m_entries) {
        if (entry->m_deadlineMs <= nowMs) {
            overdue.push_back(entry);
        }
    }
    for (SEntry* entry : overdue) {
        Drop(*entry, REFUSED_CONN_CUT);
    }
}

// The wait's timeout is the time left to the next sweep, or zero when the sweep is already due, so
// overdue entries are closed within about SWEEP_MS.
void CProxyFront::Run() {
    epoll_event events[EVENT_BATCH];
    int64_t nextSweepMs = MonotonicMs() + SWEEP_MS;
    while (m_running) {
        int64_t now = MonotonicMs();
        const int64_t left = nextSweepMs - now;
        int count = epoll_wait(m_epollFd, events, EVENT_BATCH, left > 0 ? static_cast<int>(left) : 0);
        now = MonotonicMs();
        // m_running is tested per event so that Stop need not wait for a whole batch.
        for (int i = 0; i < count && m_running; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == nullptr) {
                AcceptAll(now);
            } else if (tag == &m_wakeFd) {
                TakeWakeEvents(m_wakeFd);
            } else if (m_entries.count(static_cast<SEntry*>(tag)) != 0) {
                // Only pointers still held in m_entries are examined, so an event for an entry no
                // longer held is ignored.
                Examine(*static_cast<SEntry*>(tag));
            }
        }
        // DropOverdue and ResumeAccepting run only here, at most once per SWEEP_MS.
        if (now >= nextSweepMs) {
            DropOverdue(now);
            ResumeAccepting(now);
            nextSweepMs = now + SWEEP_MS;
        }
    }
}
