/*
 * Connects a socket within a time limit. It switches the socket to non-blocking mode, starts
 * connect, and on EINPROGRESS waits with poll until the socket becomes writable. WaitConnected
 * then reads SO_ERROR to tell a finished connect from a failed one. After the attempt, the
 * socket's original file status flags are restored whatever the result, and every failure is only
 * logged.
 */
#include "http/connect.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>

#include "base/address.h"
#include "base/log.h"

namespace {

// Waits for a connect in progress; true when it completed without error.
bool WaitConnected(int fd, const sockaddr* addr, int port, int timeoutMs) {
    pollfd entry;
    entry.fd = fd;
    entry.events = POLLOUT;
    entry.revents = 0;
    // A return of 0 means the time ran out and is logged as ret = 0; -1 is a poll failure, logged
    // with its errno.
    int ret = poll(&entry, 1, timeoutMs);
    if (ret <= 0) {
        _OUTPUT(LOG_NETERR, "AsynConnect %s_%d poll ret = %d,error = %d\n", IpToStr(addr).c_str(), port, ret,
                errno);
        return false;
    }
    int error = -1;
    socklen_t length = sizeof(error);
    // Writable alone does not mean connected: a refused or unreachable connect also wakes poll,
    // and SO_ERROR then holds that error.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        _OUTPUT(LOG_TRACE, "AsynConnect %s_%d getsockopt error = %d\n", IpToStr(addr).c_str(), port, error);
        return false;
    }
    return true;
}

}  // namespace

bool AsynConnect(int fd, sockaddr* addr, int timeoutMs) {
    if (addr == nullptr) {
        return false;
    }
    if (timeoutMs <= 0) {
        timeoutMs = 100;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        _OUTPUT(LOG_TRACE, "AsynConnect F_GETFL error = %d\n", errno);
        return false;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        _OUTPUT(LOG_TRACE, "AsynConnect F_SETFL error = %d\n", errno);
        return false;
    }
    // Any family other than AF_INET is given the IPv6 address length.
    socklen_t length = addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // the port lies at the same place for both families
    int port = ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
    bool connected = false;
    if (connect(fd, addr, length) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS) {
        connected = WaitConnected(fd, addr, port, timeoutMs);
    } else {
        _OUTPUT(LOG_TRACE, "AsynConnect %s_%d error = %d\n", IpToStr(addr).c_str(), port, errno);
    }
    // The flags are restored after success and failure alike; if restoring fails, this is logged
    // but the connect result is still returned.
    if (fcntl(fd, F_SETFL, flags) == -1) {
        _OUTPUT(LOG_TRACE, "AsynConnect F_SETFL error = %d\n", errno);
    }
    return connected;
}
