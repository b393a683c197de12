// Finding gateways: the default route, LAN guesses, the route probe towards the
// internet, and the socket for the SSDP search.
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/address.h"
#include "base/base_sock.h"
#include "base/base_time.h"
#include "base/detect_state.h"
#include "base/log.h"
#include "upnp/upnp.h"

const char* g_routeTableFile = nullptr;

int hex_to_ipaddr(const char* hex, char* out) {
    if (hex == nullptr || out == nullptr || strlen(hex) != 8) {
        return -1;
    }
    long long value = strtoll(hex, nullptr, 16);
    // the table holds the address as it lies in memory: the low byte is the first octet
    std::string dotted = IpInt2Str(static_cast<int>(static_cast<uint32_t>(value)));
    snprintf(out, 16, "%s", dotted.c_str());
    return 0;
}

// The first default route's gateway; true when one was put into gateways.
static bool ReadDefaultGateway(std::set<std::string>& gateways) {
    const char* path = g_routeTableFile != nullptr ? g_routeTableFile : "/proc/net/route";
    FILE* file = fopen(path, "r");
    if (file == nullptr) {
        return false;
    }
    bool found = false;
    char line[192];
    memset(line, 0, sizeof(line));
    while (fgets(line, sizeof(line), file) != nullptr) {
        char iface[261];
        char destination[17];
        char gateway[17];
        memset(iface, 0, sizeof(iface));
        memset(destination, 0, sizeof(destination));
        memset(gateway, 0, sizeof(gateway));
        int fields = sscanf(line, "%260s\t%16s\t%16s\t", iface, destination, gateway);
        memset(line, 0, sizeof(line));
        if (fields < 2 || strcmp(destination, "00000000") != 0) {
            continue;
        }
        char dotted[16];
        memset(dotted, 0, sizeof(dotted));
        if (hex_to_ipaddr(gateway, dotted) == 0) {
            _OUTPUT(LOG_TRACE, "insert gateway: %s\n", dotted);
            gateways.insert(dotted);
            found = true;
        } else {
            _OUTPUT(LOG_NETERR, "get gateway faild!\n");
        }
        break;  // only the first default route counts
    }
    fclose(file);
    return found;
}

bool CUpnp::GetGatewayList() {
    m_gateways.clear();
    bool found = ReadDefaultGateway(m_gateways);
    if (!found && IsLANIP(g_iLocalIP)) {
        std::string guess = IpInt2Str(static_cast<int>(g_iLocalIP));
        size_t dot = guess.rfind('.');
        if (dot != std::string::npos) {
            guess = guess.substr(0, dot + 1) + "1";
            m_gateways.insert(guess);
            _OUTPUT(LOG_TRACE, "manually add gateway %s\n", guess.c_str());
        }
        m_gateways.insert("192.168.1.1");
        found = true;
    }
    return found;
}

// The address in parentheses on a hop line: true and the text in address
// (cut to its size), false when the line has none.
static bool HopAddress(const char* line, char* address, size_t size) {
    const char* open = strchr(line, '(');
    if (open == nullptr) {
        return false;
    }
    const char* close = strchr(open + 1, ')');
    if (close == nullptr) {
        return false;
    }
    size_t length = static_cast<size_t>(close - open - 1);
    if (length >= size) {
        length = size - 1;
    }
    memcpy(address, open + 1, length);
    address[length] = '\0';
    return true;
}

// The wait the route probe gives a hop that does not answer, put between the
// hop limit and the target. The routers the nested-NAT walk needs (LAN and
// carrier hops) answer within milliseconds; an ISP router that never answers
// would otherwise hold the search for traceroute's default of 5 seconds.
static const char* const kProbeWaitOption = " -w 0.4,3,10";

// Formats the probe's command into probe.command and starts it.
static bool OpenRouteProbe(SRouteProbe& probe, int maxHops, const char* option, const char* target) {
    memset(probe.command, 0, sizeof(probe.command));
    snprintf(probe.command, sizeof(probe.command), "traceroute -m %d%s %s", maxHops, option, target);
    probe.start = GetTickCount();
    probe.pipe = popen(probe.command, "re");
    if (probe.pipe == nullptr) {
        _OUTPUT(LOG_TRACE, "%s popen(%s) error = %d", "ProbeRouteIps", probe.command, errno);
        return false;
    }
    return true;
}

// Reads the hop lines of a started probe into ips, waits for the command to
// end and logs its time. lines gets the number of lines the command printed.
static int ReadRouteProbe(SRouteProbe& probe, uint32_t* ips, int maxHops, const char* target, bool lanOnly,
                          int& lines) {
    lines = 0;
    int hop = 0;
    int stored = 0;
    char line[1024];
    memset(line, 0, sizeof(line));
    while (hop < maxHops && fgets(line, sizeof(line), probe.pipe) != nullptr) {
        ++lines;
        _OUTPUT(LOG_TRACE, "%s line = %s", "ProbeRouteIps", line);
        if (strstr(line, "traceroute") != nullptr || strstr(line, target) != nullptr) {
            memset(line, 0, sizeof(line));
            continue;
        }
        char address[64];
        memset(address, 0, sizeof(address));
        bool answered = HopAddress(line, address, sizeof(address));
        memset(line, 0, sizeof(line));
        if (!answered) {
            ++hop;  // a hop that did not answer
            continue;
        }
        uint32_t ip = inet_addr(address);
        if (lanOnly && !IsLANIP(ip)) {
            break;
        }
        ips[hop] = ip;
        ++hop;
        ++stored;
    }
    pclose(probe.pipe);
    probe.pipe = nullptr;
    _OUTPUT(LOG_TRACE, "%s %s taketime %lld", "ProbeRouteIps", probe.command,
            static_cast<long long>(GetTickCount() - probe.start));
    return stored;
}

static bool ValidProbe(const uint32_t* ips, int maxHops, const char* target) {
    return target != nullptr && target[0] != '\0' && ips != nullptr && maxHops > 0;
}

bool StartRouteProbe(SRouteProbe& probe, int maxHops, const char* target) {
    probe.pipe = nullptr;
    if (target == nullptr || target[0] == '\0' || maxHops <= 0) {
        return false;
    }
    return OpenRouteProbe(probe, maxHops, kProbeWaitOption, target);
}

int FinishRouteProbe(SRouteProbe& probe, uint32_t* ips, int maxHops, const char* target, bool lanOnly) {
    if (probe.pipe == nullptr) {
        return 0;
    }
    if (!ValidProbe(ips, maxHops, target)) {
        pclose(probe.pipe);
        probe.pipe = nullptr;
        return 0;
    }
    int lines = 0;
    int stored = ReadRouteProbe(probe, ips, maxHops, target, lanOnly, lines);
    if (lines > 0) {
        return stored;
    }
    // not a line: a traceroute that does not know the wait option prints only
    // its usage (on standard error); ask it once more the plain way
    if (!OpenRouteProbe(probe, maxHops, "", target)) {
        return 0;
    }
    return ReadRouteProbe(probe, ips, maxHops, target, lanOnly, lines);
}

int ProbeRouteIps(uint32_t* ips, int maxHops, const char* target, bool lanOnly) {
    if (!ValidProbe(ips, maxHops, target)) {
        return 0;
    }
    SRouteProbe probe;
    if (!StartRouteProbe(probe, maxHops, target)) {
        return 0;
    }
    return FinishRouteProbe(probe, ips, maxHops, target, lanOnly);
}

int CUpnp::InitSocket() {
    int fd = QpSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, false);
    if (fd < 0) {
        return -1;
    }
    int ttl = 6;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) {
        _OUTPUT(LOG_TRACE, "%s_%d error %d", "InitSocket", 744, errno);
        CloseSocket(fd);
        return -1;
    }
    int loop = 0;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
        _OUTPUT(LOG_TRACE, "%s_%d error %d", "InitSocket", 753, errno);
        CloseSocket(fd);
        return -1;
    }
    SetSendRecvTimeout(fd, 1000);
    return fd;
}
