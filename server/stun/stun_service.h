// The STUN service's sockets and the one thread that answers on them: per
// family, four UDP sockets (both STUN addresses, each on the STUN port and the
// alternate port). Every datagram goes through CStunResponder; an answer goes
// back to the address and port the datagram came from, never elsewhere.
#pragma once

#include <memory>
#include <thread>

#include "server/stun/stun_counters.h"
#include "server/stun/stun_responder.h"

class CStunService {
public:
    CStunService();
    ~CStunService();
    CStunService(const CStunService&) = delete;
    CStunService& operator=(const CStunService&) = delete;

    // Binds the sockets of every family setup serves (IPv6 ones take IPv6
    // only), adds the host's broadcast addresses to those never answered and
    // starts the thread; logs "STUN answering on A1 and A2, UDP ports P and Q"
    // for each family. START_OK, or (everything closed again)
    // START_NO_LISTEN when a socket cannot be bound (a bad setting: the
    // address is not on this host, the port is taken or privileged),
    // START_FAILED otherwise. counters must outlive the service.
    int Start(SStunSetup setup, CStunCounters& counters);
    // Ends the thread (within one poll) and closes the sockets.
    void Stop();

private:
    void Run();
    // Reads and answers up to a batch of the datagrams waiting on one socket.
    void Drain(int family, int socket);
    void CloseSockets();

    int m_fds[STUN_FAMILIES][STUN_SOCKET_COUNT];
    int m_wakeFd = -1;  // eventfd that ends the thread
    std::unique_ptr<CStunResponder> m_responder;
    CStunCounters* m_counters = nullptr;
    std::thread m_thread;
};
