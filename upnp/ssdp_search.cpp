// The SSDP search of a mapping pass: two cycles, each asking for the WAN PPP and
// the WAN IP connection service (multicast unless the caller named the
// gateways, then unicast to every gateway) and handling the answers as they come.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "base/address.h"
#include "base/base_time.h"
#include "base/log.h"
#include "upnp/ssdp_answer.h"
#include "upnp/upnp.h"

int g_ssdpCycleLimitMs = UPNP_SSDP_CYCLE_LIMIT_MS;

static const char* const kPppService = "urn:schemas-upnp-org:service:WANPPPConnection:1";
static const char* const kIpService = "urn:schemas-upnp-org:service:WANIPConnection:1";

static bool SendTo(int fd, const char* text, const char* address) {
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(UPNP_SSDP_PORT);
    to.sin_addr.s_addr = inet_addr(address);
    return sendto(fd, text, strlen(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) >= 0;
}

// Sends the search for serviceType; lineMulticast and lineUnicast name the call
// sites in the failure log. false when a send failed.
static bool SendSearch(int fd, bool gatewaysGiven, const std::set<std::string>& gateways,
                       const char* serviceType, int lineMulticast, int lineUnicast) {
    char request[1024];
    memset(request, 0, sizeof(request));
    snprintf(request, sizeof(request),
             "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 6\r\nST: "
             "%s\r\n\r\n",
             serviceType);
    if (!gatewaysGiven && !SendTo(fd, request, UPNP_SSDP_GROUP)) {
        _OUTPUT(LOG_TRACE, "%s_%d sendto errno %d,server = %s:%d\n", "DoUpnp", lineMulticast, errno,
                UPNP_SSDP_GROUP, UPNP_SSDP_PORT);
        return false;
    }
    for (const std::string& gateway : gateways) {
        if (!SendTo(fd, request, gateway.c_str())) {
            _OUTPUT(LOG_TRACE, "%s_%d sendto errno %d,server = %s:%d\n", "DoUpnp", lineUnicast, errno,
                    gateway.c_str(), UPNP_SSDP_PORT);
            return false;
        }
    }
    return true;
}

// Waits for one datagram, at most waitMs, and receives it. Returns its length
// (> 0) with the sender in from, or 0 when none came.
static int ReceiveAnswer(int fd, int waitMs, char* buffer, int size, sockaddr_in& from) {
    pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    if (waitMs > 0 && poll(&pfd, 1, waitMs) <= 0) {
        return 0;
    }
    memset(&from, 0, sizeof(from));
    socklen_t fromLength = sizeof(from);
    ssize_t n = recvfrom(fd, buffer, size - 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
    return n > 0 ? static_cast<int>(n) : 0;
}

// Examines one datagram and hands an accepted, new answer to the answer
// handling; true when that ends the pass.
static bool TakeDatagram(CUpnp& upnp, const char* datagram, const sockaddr_in& from,
                         std::set<std::string>& seen, int& result) {
    std::string sender = IpInt2Str(static_cast<int>(from.sin_addr.s_addr));
    _OUTPUT(LOG_TRACE, "%s_%d recvfrom %s = %s", "DoUpnp", 890, sender.c_str(), datagram);
    SSsdpAnswer answer;
    if (!ParseSsdpAnswer(datagram, from.sin_addr.s_addr, answer)) {
        return false;
    }
    std::string key = std::string(answer.location) + answer.st;
    if (!seen.insert(key).second) {
        return false;
    }
    return upnp.HandleAnswer(answer, result);
}

void CUpnp::RunSsdpSearch(int fd, bool gatewaysGiven, int& result) {
    std::set<std::string> seen;  // LOCATION + ST of every answer handled in this pass
    for (int cycle = 0; cycle < 2; ++cycle) {
        if (!SendSearch(fd, gatewaysGiven, m_gateways, kPppService, 838, 851) ||
            !SendSearch(fd, gatewaysGiven, m_gateways, kIpService, 863, 875)) {
            return;
        }
        // A cycle ends at one second of silence. A device that never falls
        // silent must not hold it: the time spent waiting is capped. The time
        // spent handling answers does not count, so answers that queue up
        // while a slow gateway is handled are all read; a device that floods
        // the socket must not hold it either: the datagrams taken are capped.
        int64_t waited = 0;
        for (int taken = 0; taken < UPNP_SSDP_CYCLE_DATAGRAMS_MAX; ++taken) {
            char datagram[UPNP_SOAP_SIZE];
            memset(datagram, 0, sizeof(datagram));
            sockaddr_in from;
            int64_t left = g_ssdpCycleLimitMs - waited;
            if (left <= 0) {
                break;
            }
            int64_t before = GetTickCount();
            int n = ReceiveAnswer(fd, static_cast<int>(std::min<int64_t>(left, 1000)), datagram,
                                  sizeof(datagram), from);
            waited += GetTickCount() - before;
            if (n <= 0) {
                break;
            }
            if (TakeDatagram(*this, datagram, from, seen, result)) {
                return;
            }
        }
        // when the cap ended the cycle, the answers already queued are still
        // read (bounded in number): none is thrown away unread
        for (int queued = 0; waited >= g_ssdpCycleLimitMs && queued < UPNP_SSDP_QUEUED_MAX; ++queued) {
            char datagram[UPNP_SOAP_SIZE];
            memset(datagram, 0, sizeof(datagram));
            sockaddr_in from;
            if (ReceiveAnswer(fd, 0, datagram, sizeof(datagram), from) <= 0) {
                break;
            }
            if (TakeDatagram(*this, datagram, from, seen, result)) {
                return;
            }
        }
    }
}
