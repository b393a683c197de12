#include "base/base_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/detect_state.h"
#include "base/log.h"

int (*g_bindDeviceHook)(int fd, const char* name, socklen_t length) = nullptr;

namespace {

// room for an interface name handed to SO_BINDTODEVICE: 39 characters and a zero
const size_t BIND_NAME_SIZE = 40;

int BindToDevice(int fd, const char* name, socklen_t length) {
    if (g_bindDeviceHook != nullptr) {
        return g_bindDeviceHook(fd, name, length);
    }
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, length);
}

// Reads the file status flags, applies change and writes them back.
bool ChangeFlags(int fd, bool nonBlocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        return false;
    }
    flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) != -1;
}

}  // namespace

int GetIpType(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    unsigned char buffer[sizeof(in6_addr)];
    if (inet_pton(AF_INET, text, buffer) == 1) {
        return AF_INET;
    }
    if (inet_pton(AF_INET6, text, buffer) == 1) {
        return AF_INET6;
    }
    return 0;
}

bool FormatStrToSocketAddr(const char* text, uint16_t port, USocketAddr* out) {
    if (text == nullptr || out == nullptr) {
        return false;
    }
    int family = GetIpType(text);
    out->addr.sa_family = static_cast<sa_family_t>(family);
    if (family == AF_INET) {
        out->addr4.sin_port = htons(port);
        out->addr4.sin_addr.s_addr = inet_addr(text);
        return true;
    }
    if (family == AF_INET6) {
        out->addr6.sin6_port = htons(port);
        return inet_pton(AF_INET6, text, &out->addr6.sin6_addr) == 1;
    }
    return false;
}

int QpSocket(int family, int type, int protocol, bool flag) {
    (void)flag;
    // no command the run starts (iptables, traceroute) keeps a socket of the
    // run open: a child started by one thread while another opened a socket
    // would hold its port after the run closed it
    int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (g_specialNetcard.empty()) {
        return fd;
    }
    char name[BIND_NAME_SIZE];
    memset(name, 0, sizeof(name));
    memcpy(name, g_specialNetcard.data(), std::min(g_specialNetcard.size(), sizeof(name) - 1));
    if (BindToDevice(fd, name, sizeof(name)) != 0) {
        _OUTPUT(LOG_TRACE, "%s SO_BINDTODEVICE %s error %d", "QpSocket", g_specialNetcard.c_str(), errno);
    }
    return fd;
}

void CloseSocket(int fd) {
    close(fd);
}

bool SetNonBlock(int fd) {
    return ChangeFlags(fd, true);
}

void SetSendRecvTimeout(int fd, int timeoutMs) {
    struct timeval tv;
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

int NetGetLastError() {
    return errno;
}

int SetNonblocking(int fd) {
    return ChangeFlags(fd, true) ? 0 : -1;
}

int SetBlocking(int fd) {
    return ChangeFlags(fd, false) ? 0 : -1;
}
