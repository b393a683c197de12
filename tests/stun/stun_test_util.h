// Small helpers for the NAT test suites.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "stun/stun_codec.h"

namespace stuntest {

// A base port P such that P and P + 1 were both free on all addresses a moment
// ago (the kernel picks P); 0 when none was found.
inline int FreePortPair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int a = socket(AF_INET, SOCK_DGRAM, 0);
        int b = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr;
        memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        socklen_t len = sizeof(addr);
        int port = 0;
        if (bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && ntohs(addr.sin_port) < 65535) {
            addr.sin_port = htons(static_cast<uint16_t>(ntohs(addr.sin_port) + 1));
            if (bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
                port = ntohs(addr.sin_port) - 1;
            }
        }
        close(a);
        close(b);
        if (port != 0) {
            return port;
        }
    }
    return 0;
}

inline StunAddress4 Server(uint16_t port, uint32_t ip = 0x7F000001) {
    StunAddress4 a;
    a.port = port;
    a.ip = ip;
    return a;
}

inline long long MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace stuntest
