// The front of a listener behind a load balancer (--proxy-from): it accepts
// every connection itself and, before the HTTP daemon sees a byte, reads the
// PROXY protocol header a trusted balancer sends first, exactly the header and
// nothing beyond it. A connection from a trusted address then goes to the
// daemon with the client's address and port from its header, so that the
// address answer, the connect-back and every limit count the client; one from
// any other address goes with its own address and its bytes unread. Closed
// without an answer (and counted with the refusals): a header from an address
// not trusted, a malformed header, a trusted connection without one, and a
// connection that has not said enough within the time limit to tell. The
// connections waiting here are bounded in all, and those of untrusted sources
// per network as the daemon bounds its own.
#pragma once

#include <microhttpd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <unordered_set>
#include <vector>

#include "server/address_range.h"
#include "server/net_counts.h"
#include "server/peer_address.h"

class CRefusalLog;

struct SProxyFrontSettings {
    std::vector<SAddressRange> m_trusted;  // balancers that must send a header
    unsigned m_waitMs = 10000;             // time for the header, or an untrusted client's first bytes
    unsigned m_maxWaiting = 4096;          // connections waiting at once
    unsigned m_maxPerNet = 256;            // ... per IPv4 /24 or IPv6 /64 of an untrusted source (0: none)
    CRefusalLog* m_refusals = nullptr;     // may be null
};

class CProxyFront {
public:
    explicit CProxyFront(const SProxyFrontSettings& settings);
    ~CProxyFront();
    CProxyFront(const CProxyFront&) = delete;
    CProxyFront& operator=(const CProxyFront&) = delete;

    // Takes listenFd (closed by Stop) and hands what it accepts to daemon.
    bool Start(int listenFd, MHD_Daemon* daemon);
    // Stops accepting; the connections still waiting are closed.
    void Stop();
    // Connections waiting for their first bytes now.
    unsigned Waiting() const { return m_waiting.load(); }

    // True when peer may (and so must) send a header.
    bool Trusted(const SPeerAddress& peer) const;

private:
    struct SEntry {
        int m_fd;
        SPeerAddress m_peer;
        bool m_trusted;
        bool m_counted;  // holds a place in m_perNet
        int64_t m_deadlineMs;
    };

    void Run();
    void AcceptAll(int64_t nowMs);
    // Looks at what entry's client has sent; true when the entry is done with
    // (handed over or closed).
    bool Examine(SEntry& entry);
    void HandOver(SEntry& entry, const sockaddr* address, socklen_t length);
    void Drop(SEntry& entry, int reason);
    void Forget(SEntry& entry);
    void DropOverdue(int64_t nowMs);
    // The system refused a connection a descriptor or memory: accepting rests
    // a moment, so that the queued connection does not spin the loop.
    void PauseAccepting(int64_t nowMs);
    void ResumeAccepting(int64_t nowMs);

    const SProxyFrontSettings m_settings;
    CNetCounts m_perNet;
    std::unordered_set<SEntry*> m_entries;  // the front thread's own
    std::atomic<unsigned> m_waiting{0};
    std::atomic<bool> m_running{false};
    int64_t m_acceptPausedUntilMs = 0;  // 0: accepting
    int m_listenFd = -1;
    int m_epollFd = -1;
    int m_wakeFd = -1;
    MHD_Daemon* m_daemon = nullptr;
    std::thread m_thread;
};
