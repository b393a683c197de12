/*
 * Turns a host name into numeric address text. Any text from the first colon on is removed. Text
 * that GetIpType reports as an address is returned as it is; otherwise getaddrinfo is asked for
 * the chosen family and the first result is converted by IpToStr. Each lookup is logged with its
 * error code, the result and the time it took.
 */
#include "http/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "base/address.h"
#include "base/base_sock.h"
#include "base/base_time.h"
#include "base/log.h"

std::string GetHostByName(const char* name, bool ipv6) {
    if (name == nullptr || name[0] == '\0') {
        printf("%s domain empty", "GetHostByName");
        return std::string();
    }
    int64_t start = GetTickCount();
    // drop a port suffix
    std::string domain(name);
    size_t colon = domain.find(':');
    if (colon != std::string::npos) {
        domain.erase(colon);
    }
    if (GetIpType(domain.c_str()) != 0) {
        return domain;
    }
    // The socket type hint limits results to datagram entries, so each address is listed once
    // instead of once per socket type.
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    int code = getaddrinfo(domain.c_str(), nullptr, &hints, &result);
    std::string ip;
    if (code == 0 && result != nullptr) {
        ip = IpToStr(result->ai_addr);
    }
    // getaddrinfo may leave result null on failure, which is why it is freed only when set.
    if (result != nullptr) {
        freeaddrinfo(result);
    }
    _OUTPUT(LOG_TRACE, "getaddrinfo error = %d(%s),dm = %s,ip = %s,ipv6 = %d,taketime %lld ms\n", code,
            code == 0 ? "null" : gai_strerror(code), domain.c_str(), ip.c_str(), ipv6 ? 1 : 0,
            static_cast<long long>(GetTickCount() - start));
    return ip;
}
