/*
 * Wraps IPv4 UDP sockets for the STUN classifier: openPort binds a socket, getMessage receives one
 * datagram with its sender, and sendMessage sends one. Host byte order is converted to network
 * order in MakeAddress and back in getMessage. Failures are logged through stunLog and returned as
 * INVALID_SOCKET or false, and the verbose flags are ignored.
 */
#include "stun/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/base_sock.h"
#include "stun/stun_log.h"

namespace {

// The zeroed struct leaves sin_zero empty; ip and port arrive in host byte order and are converted
// here.
sockaddr_in MakeAddress(unsigned int ip, unsigned short port) {
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(ip);
    return addr;
}

}  // namespace

int openPort(unsigned short port, unsigned int interfaceIp, bool verbose) {
    (void)verbose;
    int fd = QpSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, false);
    if (fd == INVALID_SOCKET) {
        stunLog("Could not create a UDP socket:%d", errno);
        return INVALID_SOCKET;
    }
    unsigned int bindIp = INADDR_ANY;
    if (interfaceIp != 0 && interfaceIp != INADDR_LOOPBACK) {
        bindIp = interfaceIp;
    }
    sockaddr_in addr = MakeAddress(bindIp, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        return fd;
    }
    int e = errno;
    // EADDRNOTAVAIL, meaning interfaceIp is not a local address, is not logged, but the socket is
    // still closed.
    if (e == EADDRINUSE) {
        stunLog("Port %u for receiving UDP is in use", static_cast<unsigned>(port));
    } else if (e != EADDRNOTAVAIL) {
        stunLog("Could not bind UDP receive portError=%d %s", e, strerror(e));
    }
    close(fd);
    return INVALID_SOCKET;
}

bool getMessage(int fd, char* buf, int* len, unsigned int* srcIp, unsigned short* srcPort, bool verbose) {
    (void)verbose;
    int capacity = *len;
    sockaddr_in from;
    memset(&from, 0, sizeof(from));
    socklen_t fromLen = sizeof(from);
    // A non-positive capacity passes 0 to recvfrom.
    ssize_t got = recvfrom(fd, buf, capacity > 0 ? static_cast<size_t>(capacity) : 0, 0,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
    *len = static_cast<int>(got);
    if (got < 0) {
        int e = errno;
        if (e == ENOTSOCK) {
            stunLog("Error fd not a socket");
        } else if (e == ECONNRESET) {
            stunLog("Error connection reset - host not reachable");
        } else {
            stunLog("Socket Error=%d", e);
        }
        return false;
    }
    if (got == 0) {
        stunLog("socket closed? zero len");
        return false;
    }
    *srcPort = ntohs(from.sin_port);
    *srcIp = ntohl(from.sin_addr.s_addr);
    // One byte is reserved for the zero and one more for detecting truncation. With capacity 100,
    // a 98-byte datagram passes (99 < 100), but 99 bytes fail, and so does a longer datagram that
    // recvfrom cut to 100.
    if (*len + 1 >= capacity) {
        return false;
    }
    buf[*len] = '\0';
    return true;
}

bool sendMessage(int fd, char* buf, int len, unsigned int dstIp, unsigned short dstPort, bool verbose) {
    (void)verbose;
    sockaddr_in to = MakeAddress(dstIp, dstPort);
    ssize_t sent = sendto(fd, buf, len > 0 ? static_cast<size_t>(len) : 0, 0,
                          reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (sent < 0) {
        int e = errno;
        if (e == EAFNOSUPPORT) {
            stunLog("err EAFNOSUPPORT in send");
        } else if (e != ECONNREFUSED && e != EHOSTDOWN && e != EHOSTUNREACH) {
            stunLog("err %d %s in send", e, strerror(e));
        }
        return false;
    }
    if (sent == 0) {
        stunLog("no data sent in send");
        return false;
    }
    // A partial send returns false.
    return sent == len;
}

int closesocket(int fd) {
    return close(fd);
}

int getErrno() {
    return errno;
}
