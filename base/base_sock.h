// Sockets and socket addresses. Every socket of the program is made by QpSocket,
// so that all of them follow the interface chosen through g_specialNetcard.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

// A socket address for IPv4 or IPv6 (28 bytes); new values are all zero.
union USocketAddr {
    sockaddr addr;
    sockaddr_in addr4;
    sockaddr_in6 addr6;

    USocketAddr() { memset(this, 0, sizeof(*this)); }
    bool IsIpv6() const { return addr.sa_family == AF_INET6; }
    // length for bind, connect and accept: 28 for IPv6, else 16
    unsigned Size() const { return IsIpv6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
    // port in host order (same place for both families)
    uint16_t Port() const { return ntohs(addr4.sin_port); }
};

// AF_INET or AF_INET6 for a numeric address text, else 0 (also for null).
int GetIpType(const char* text);
// Fills out (family, port, address) from a numeric address; false otherwise.
bool FormatStrToSocketAddr(const char* text, uint16_t port, USocketAddr* out);
// socket(), then SO_BINDTODEVICE to g_specialNetcard when set. -1 on failure.
int QpSocket(int family, int type, int protocol, bool flag);
// Test seam: when set, QpSocket hands the interface name buffer and its length
// to this hook instead of setting SO_BINDTODEVICE (result and errno as
// setsockopt). Null in production.
extern int (*g_bindDeviceHook)(int fd, const char* name, socklen_t length);
void CloseSocket(int fd);
// Adds O_NONBLOCK; false when fcntl fails.
bool SetNonBlock(int fd);
// Sets the receive and the send time-out of fd to timeoutMs (results ignored).
void SetSendRecvTimeout(int fd, int timeoutMs);
int NetGetLastError();
// Add or clear O_NONBLOCK; 0 on success, -1 on failure.
int SetNonblocking(int fd);
int SetBlocking(int fd);
