#include "base/address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "base/base_sock.h"
#include "base/detect_state.h"
#include "base/log.h"
#include "base/settings.h"

namespace {

// most interfaces read from the system's list
const int MAX_INTERFACES = 16;

const char* SourceName() {
    const char* slash = strrchr(__FILE__, '/');
    return slash != nullptr ? slash + 1 : __FILE__;
}

// First two octets of an IPv4 number (network order).
void FirstOctets(unsigned int ip, int* a, int* b) {
    *a = 0;
    *b = 0;
    int c = 0;
    int d = 0;
    sscanf(IpInt2Str(static_cast<int>(ip)).c_str(), "%d.%d.%d.%d", a, b, &c, &d);
}

bool ContainsNoCase(const char* text, const char* part) {
    size_t n = strlen(part);
    for (const char* p = text; *p != '\0'; ++p) {
        if (strncasecmp(p, part, n) == 0) {
            return true;
        }
    }
    return false;
}

bool StartsNoCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// Interfaces that never give the local address: virtual bridges, containers,
// loopback and tunnels, and every interface but the one asked for.
bool IgnoredInterface(const char* name) {
    if (ContainsNoCase(name, "virbr") || ContainsNoCase(name, "docker")) {
        return true;
    }
    if (StartsNoCase(name, "lo") || StartsNoCase(name, "tun")) {
        return true;
    }
    return !g_specialNetcard.empty() && g_specialNetcard != name;
}

bool UnusableAddress(const char* text) {
    return strcmp(text, "127.0.0.1") == 0 || strcmp(text, "10.9.8.1") == 0 ||
           strstr(text, "169.254.") != nullptr;
}

// Reads the address of one listed interface; appends it to candidates when it
// may be the local address.
void VisitInterface(int fd, ifreq* entry, unsigned int* candidates, int* count) {
    // the name as a terminated string, whatever the entry holds
    char name[IFNAMSIZ + 1];
    memset(name, 0, sizeof(name));
    memcpy(name, entry->ifr_name, IFNAMSIZ);
    if (ioctl(fd, SIOCGIFADDR, entry) != 0) {
        _OUTPUT(LOG_TRACE, "%s(%d)-%s: ioctl %s error %d!\n", SourceName(), __LINE__, "GetLocalIP", name,
                errno);
        return;
    }
    char text[32];
    memset(text, 0, sizeof(text));
    const sockaddr_in* addr = reinterpret_cast<const sockaddr_in*>(&entry->ifr_addr);
    inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text));
    if (IgnoredInterface(name)) {
        _OUTPUT(LOG_TRACE, "%s ignore %s %s\n", "GetLocalIP", name, text);
        return;
    }
    if (UnusableAddress(text)) {
        return;
    }
    _OUTPUT(LOG_TRACE, "%s get a local ip %s\n", name, text);
    candidates[(*count)++] = inet_addr(text);
}

// Where the kernel's source address toward the internet is looked up: the
// primary STUN server when it is given as an address, else a public address.
const char PUBLIC_PROBE_IP[] = "1.2.3.4";
const uint16_t PROBE_PORT = 3478;

// The probe target: the primary STUN server when it is given as a nonzero
// IPv4 address, else the public address.
std::string ProbeTarget() {
    std::string server = GetStunServerSetting();
    std::string host = server.substr(0, server.find(':'));
    bool usable = GetIpType(host.c_str()) == AF_INET && inet_addr(host.c_str()) != 0;
    return usable ? host : PUBLIC_PROBE_IP;
}

// The source address the kernel picks toward the internet (network byte
// order), 0 when there is no route. Connecting a UDP socket sends nothing.
unsigned int KernelSourceIp() {
    USocketAddr to;
    FormatStrToSocketAddr(ProbeTarget().c_str(), PROBE_PORT, &to);
    int fd = QpSocket(AF_INET, SOCK_DGRAM, 0, false);
    if (fd < 0) {
        return 0;
    }
    USocketAddr local;
    socklen_t len = sizeof(local);
    unsigned int ip = 0;
    if (connect(fd, &to.addr, to.Size()) == 0 && getsockname(fd, &local.addr, &len) == 0 &&
        local.addr.sa_family == AF_INET) {
        ip = local.addr4.sin_addr.s_addr;
    }
    CloseSocket(fd);
    return ip;
}

// The highest LAN class wins; among equal classes the later candidate.
unsigned int ChooseLocalIp(const unsigned int* candidates, int count) {
    unsigned int choice = candidates[0];
    for (int i = 1; i < count; ++i) {
        if (choice == 0 || GetLanIpType(candidates[i]) >= GetLanIpType(choice)) {
            choice = candidates[i];
        }
    }
    return choice;
}

}  // namespace

bool IsLANIP(unsigned int ip) {
    int a;
    int b;
    FirstOctets(ip, &a, &b);
    return (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31) || a == 10 || a == 127 ||
           (a == 169 && b == 254);
}

bool IsLANIP(const char* text) {
    int family = GetIpType(text);
    if (family == AF_INET) {
        return IsLANIP(static_cast<unsigned int>(inet_addr(text)));
    }
    if (family != AF_INET6) {
        return false;
    }
    return strcmp(text, "::1") == 0 || StartsNoCase(text, "fe80:") || StartsNoCase(text, "fec0:") ||
           StartsNoCase(text, "fc") || StartsNoCase(text, "fd");
}

bool IsSharedAddressSpace(unsigned int ip) {
    return (ntohl(ip) & 0xFFC00000u) == 0x64400000u;
}

int GetLanIpType(unsigned int ip) {
    int a;
    int b;
    FirstOctets(ip, &a, &b);
    if (a == 192 && b == 168) {
        return 3;
    }
    if (a == 172 && b >= 16 && b <= 31) {
        return 2;
    }
    return a == 10 ? 1 : 0;
}

std::string IpToStr(const sockaddr* addr) {
    if (addr == nullptr) {
        return std::string();
    }
    char text[128];
    memset(text, 0, sizeof(text));
    const char* result = nullptr;
    if (addr->sa_family == AF_INET) {
        result =
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof(text));
    } else if (addr->sa_family == AF_INET6) {
        result =
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof(text));
    }
    return result != nullptr ? std::string(text) : std::string();
}

std::string IpInt2Str(int ip) {
    char text[16];
    memset(text, 0, sizeof(text));
    in_addr addr;
    memcpy(&addr, &ip, sizeof(addr));
    if (inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr) {
        return std::string();
    }
    return text;
}

unsigned int GetLocalIP() {
    g_iLocalIP = 0;
    int fd = QpSocket(AF_INET, SOCK_STREAM, 0, false);
    if (fd < 0) {
        _OUTPUT(LOG_TRACE, "%s(%d)-%s: socket error %d!\n", SourceName(), __LINE__, "GetLocalIP", errno);
        return 0;
    }
    ifreq entries[MAX_INTERFACES];
    memset(entries, 0, sizeof(entries));
    ifconf list;
    memset(&list, 0, sizeof(list));
    list.ifc_len = sizeof(entries);
    list.ifc_req = entries;
    if (ioctl(fd, SIOCGIFCONF, &list) != 0) {
        _OUTPUT(LOG_TRACE, "%s(%d)-%s: ioctl error %d!\n", SourceName(), __LINE__, "GetLocalIP", errno);
        CloseSocket(fd);
        return 0;
    }
    int listed = list.ifc_len / static_cast<int>(sizeof(ifreq));
    if (listed > MAX_INTERFACES) {
        listed = MAX_INTERFACES;
    }
    unsigned int candidates[MAX_INTERFACES];
    int count = 0;
    for (int i = listed - 1; i >= 0; --i) {
        VisitInterface(fd, &entries[i], candidates, &count);
    }
    CloseSocket(fd);
    if (count == 0) {
        return 0;
    }
    // With no interface asked for, a container bridge or a VPN interface may
    // outrank the LAN interface: the address the kernel uses toward the
    // internet wins when it is one of the candidates.
    unsigned int routed = g_specialNetcard.empty() ? KernelSourceIp() : 0;
    bool routedIsCandidate = false;
    for (int i = 0; i < count && routed != 0; ++i) {
        routedIsCandidate = routedIsCandidate || candidates[i] == routed;
    }
    if (routedIsCandidate) {
        _OUTPUT(LOG_TRACE, "%s source toward the internet %s\n", "GetLocalIP",
                IpInt2Str(static_cast<int>(routed)).c_str());
        g_iLocalIP = routed;
    } else {
        g_iLocalIP = ChooseLocalIp(candidates, count);
    }
    _OUTPUT(LOG_TRACE, "----------g_iLocalIP = %s\n", IpInt2Str(static_cast<int>(g_iLocalIP)).c_str());
    return g_iLocalIP;
}
