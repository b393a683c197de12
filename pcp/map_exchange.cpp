/*
 * Runs one request and answer with a PCP or NAT-PMP server over a connected UDP socket.
 * OpenMapSocket connects the socket and reports the source address the kernel picked.
 * MakeMapExchange packages the request bytes and timing. RunMapExchange then sends, resends with
 * doubling waits, and hands each datagram from the server to the caller's judge. It stops on a
 * verdict other than NOT_OURS, a port-unreachable report, a socket failure or the deadline.
 */
#include "pcp/map_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/address.h"
#include "base/base_sock.h"
#include "base/base_time.h"
#include "base/log.h"
#include "pcp/map_verdict.h"
#include "pcp/pcp_codec.h"

namespace {

// room for the longest message a server may send, and more so that a longer
// datagram shows as too long
const int ANSWER_BUFFER_SIZE = PCP_MAX_MESSAGE + 4;

sockaddr_in ServerAddress(uint32_t ip, uint16_t port) {
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = ip;
    return to;
}

// false when the send failed for a reason other than a pending error report
bool SendRequest(int fd, const SMapExchange& exchange, uint32_t serverIp, uint16_t serverPort) {
    // The socket is connected, so send reaches the server without an address; a failure ends the
    // exchange as MAP_ANSWER_NONE.
    ssize_t sent = send(fd, exchange.request, exchange.length, 0);
    if (sent < 0) {
        _OUTPUT(LOG_NETERR, "%s sendto %s:%d error = %d", exchange.name,
                IpInt2Str(static_cast<int>(serverIp)).c_str(), serverPort, errno);
        return false;
    }
    _OUTPUT(LOG_TRACE, "%s sendto %s:%d len = %d", exchange.name,
            IpInt2Str(static_cast<int>(serverIp)).c_str(), serverPort, static_cast<int>(exchange.length));
    return true;
}

}  // namespace

SMapExchange MakeMapExchange(const char* name, const uint8_t* request, int length, int firstWaitMs,
                             int limitMs) {
    SMapExchange exchange;
    exchange.name = name;
    exchange.request = request;
    // A builder's 0 or negative result becomes an empty request instead of a huge size_t from the
    // cast.
    exchange.length = length > 0 ? static_cast<size_t>(length) : 0;
    exchange.firstWaitMs = firstWaitMs;
    exchange.limitMs = limitMs;
    return exchange;
}

int OpenMapSocket(uint32_t serverIp, uint16_t serverPort, uint32_t& localIp) {
    localIp = 0;
    int fd = QpSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, false);
    if (fd < 0) {
        _OUTPUT(LOG_NETERR, "%s socket error = %d", "OpenMapSocket", errno);
        return -1;
    }
    sockaddr_in to = ServerAddress(serverIp, serverPort);
    sockaddr_in local;
    socklen_t localLength = sizeof(local);
    memset(&local, 0, sizeof(local));
    // Connecting a UDP socket sends nothing; it fixes the peer and makes the kernel choose a
    // route, so getsockname then gives the source address used toward the server.
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        _OUTPUT(LOG_NETERR, "%s connect %s:%d error = %d", "OpenMapSocket",
                IpInt2Str(static_cast<int>(serverIp)).c_str(), serverPort, errno);
        CloseSocket(fd);
        return -1;
    }
    localIp = local.sin_addr.s_addr;
    return fd;
}

int RunMapExchange(int fd, uint32_t serverIp, uint16_t serverPort, const SMapExchange& exchange,
                   MapAnswerJudge judge, void* context) {
    int64_t start = GetTickCount();
    int64_t deadline = start + exchange.limitMs;
    // With firstWaitMs 250 and limitMs 1000, sends happen at 0, 250 and 750 ms, and the deadline
    // at 1000 ends the wait. A first wait of 0 or less becomes 1 ms so resends never come back to
    // back.
    int wait = exchange.firstWaitMs > 0 ? exchange.firstWaitMs : 1;
    int64_t nextSend = start;
    uint8_t buffer[ANSWER_BUFFER_SIZE];
    for (;;) {
        int64_t now = GetTickCount();
        if (now >= deadline) {
            break;
        }
        if (now >= nextSend) {
            if (!SendRequest(fd, exchange, serverIp, serverPort)) {
                return MAP_ANSWER_NONE;
            }
            nextSend = now + wait;
            wait *= 2;
        }
        // Polls only until the next resend or the deadline, whichever comes first. The timeout is
        // always positive here, since now is below both.
        int64_t until = nextSend < deadline ? nextSend : deadline;
        pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(until - now));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        // A timeout or an interrupted poll goes back to recheck the deadline and the resend time.
        if (ready <= 0) {
            continue;
        }
        sockaddr_in from;
        socklen_t fromLength = sizeof(from);
        memset(&from, 0, sizeof(from));
        ssize_t got =
            recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) {
            // read before logging, which may change it
            int error = errno;
            _OUTPUT(LOG_NETERR, "%s recvfrom %s:%d error = %d", exchange.name,
                    IpInt2Str(static_cast<int>(serverIp)).c_str(), serverPort, error);
            if (error == EINTR || error == EAGAIN) {
                continue;
            }
            if (error == ECONNREFUSED) {
                // "port unreachable" for the connected socket: no answer can come
                _OUTPUT(LOG_TRACE, "%s %s:%d port unreachable,nothing listens there", exchange.name,
                        IpInt2Str(static_cast<int>(serverIp)).c_str(), serverPort);
                return MAP_ANSWER_REFUSED;
            }
            return MAP_ANSWER_NONE;
        }
        // The sender is also checked against the server's address and port; anything else counts
        // as NOT_OURS and the wait continues.
        bool fromServer = from.sin_family == AF_INET && from.sin_addr.s_addr == serverIp &&
                          ntohs(from.sin_port) == serverPort;
        int verdict = fromServer ? judge(buffer, static_cast<size_t>(got), context) : MAP_ANSWER_NOT_OURS;
        _OUTPUT(LOG_TRACE, "%s recvfrom %s:%d len = %d,verdict = %d", exchange.name,
                IpInt2Str(static_cast<int>(from.sin_addr.s_addr)).c_str(), ntohs(from.sin_port),
                static_cast<int>(got), verdict);
        if (verdict != MAP_ANSWER_NOT_OURS) {
            return verdict;
        }
    }
    // Reached when the deadline passed or poll failed; the time logged runs from the first send.
    _OUTPUT(LOG_NETERR, "%s no answer from %s:%d,taketime = %lld ms", exchange.name,
            IpInt2Str(static_cast<int>(serverIp)).c_str(), serverPort,
            static_cast<long long>(GetTickCount() - start));
    return MAP_ANSWER_NONE;
}
