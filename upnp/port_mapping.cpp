// The gateway port mapping: one pass per router level (DoUpnp), the handling of
// each gateway found, the sweep of stale mappings, and the walk out through
// nested NAT (Search).
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/address.h"
#include "base/base_sock.h"
#include "base/base_time.h"
#include "base/detect_state.h"
#include "base/log.h"
#include "upnp/description.h"
#include "upnp/ssdp_answer.h"
#include "upnp/upnp.h"

int g_upnpPassLimitMs = UPNP_PASS_LIMIT_MS;

// The add time in a tagged description ("qptest_1.0.30_1700000000"): the number
// after its last "_", when that "_" does not stand inside the tag itself.
static long TaggedAddTime(const std::string& description, const std::string& version) {
    size_t underscore = description.rfind('_');
    if (underscore == std::string::npos || underscore < version.size()) {
        return 0;
    }
    return atol(description.c_str() + underscore + 1);
}

void CUpnp::SweepStaleMappings(const char* host, const char* serviceType, uint16_t port,
                               const char* controlUrl) {
    // bounded by index and by time: a gateway that answers every index, or
    // answers slowly, cannot hold the pass
    int64_t start = GetTickCount();
    for (int index = 0; index < UPNP_SWEEP_MAX_ENTRIES; ++index) {
        if (GetTickCount() - start >= UPNP_SWEEP_LIMIT_MS) {
            _OUTPUT(LOG_TRACE, "%s stopped at index %d after %d ms", "SweepStaleMappings", index,
                    UPNP_SWEEP_LIMIT_MS);
            return;
        }
        SPortMappingItem item;
        if (GetGenericPortMappingEntry(host, serviceType, port, controlUrl, index, item) != 1) {
            return;
        }
        const std::string& description = item.description;
        if (description == "qptest") {
            DelPortMapping(host, item.protocol.c_str(), serviceType, port, controlUrl, item.externalPort);
            continue;
        }
        if (description.find("qptest") == std::string::npos || description.find('_') == std::string::npos) {
            continue;  // not ours: left alone, whoever its client is
        }
        long addTime = TaggedAddTime(description, m_version);
        int64_t now = GetUnixTime(false);
        _OUTPUT(LOG_TRACE, "description = %s, addTime = %d, now = %d\n", description.c_str(),
                static_cast<int>(addTime), static_cast<int>(now));
        if (static_cast<uint32_t>(now - addTime) > 59) {
            DelPortMapping(host, item.protocol.c_str(), serviceType, port, controlUrl, item.externalPort);
            _OUTPUT(LOG_TRACE, "del %s\n", description.c_str());
        }
    }
    _OUTPUT(LOG_TRACE, "%s stopped at index %d", "SweepStaleMappings", UPNP_SWEEP_MAX_ENTRIES);
}

bool CUpnp::HandleAnswer(const SSsdpAnswer& answer, int& result) {
    char request[UPNP_URL_SIZE];
    memset(request, 0, sizeof(request));
    snprintf(request, sizeof(request), "GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n", answer.path, answer.host,
             answer.port);
    char response[UPNP_RESPONSE_SIZE];
    memset(response, 0, sizeof(response));
    SimpleHttp(inet_addr(answer.host), answer.port, request, response, sizeof(response));
    if (strstr(response, "200 OK") == nullptr) {
        _OUTPUT(LOG_TRACE, "%s_%d fail", "DoUpnp", 974);
        return false;
    }
    char controlUrl[UPNP_URL_SIZE];
    char baseUrl[UPNP_URL_SIZE];
    memset(controlUrl, 0, sizeof(controlUrl));
    memset(baseUrl, 0, sizeof(baseUrl));
    GetCtrlURLAndBaseURL(response, controlUrl, baseUrl);
    char target[UPNP_URL_SIZE];
    if (!ResolveControlURL(controlUrl, baseUrl, answer.path, target)) {
        _OUTPUT(LOG_TRACE, "%s_%d fail", "DoUpnp", 981);
        return false;
    }
    if (strcmp(target, controlUrl) != 0) {
        _OUTPUT(LOG_TRACE, "%s control url %s resolved to %s", "DoUpnp", controlUrl, target);
    }
    const char* host = answer.host;
    const char* st = answer.st;
    m_externalIp = 0;
    GetExternalIpAddress(host, answer.port, st, target, m_externalIp);
    NoteRouterWanIp(m_level, m_externalIp);
    _OUTPUT(LOG_TRACE, "router ip = %s,external ip = %s\n", host,
            IpInt2Str(static_cast<int>(m_externalIp)).c_str());
    SweepStaleMappings(host, st, answer.port, target);
    int check = CheckPortMapping(host, "TCP", st, answer.port, target);
    if (check == 4) {
        result = 4;
        return true;
    }
    if (check == 5 && !m_forceRenew) {
        result = 0;
        return true;
    }
    if (check != 1) {
        DelPortMapping(host, "TCP", st, answer.port, target, 0);
    }
    int errorCode = 0;
    result = AddPortMapping(host, "TCP", st, answer.port, target, UPNP_LEASE_SECONDS, &errorCode);
    if (result != 0 && errorCode == UPNP_ERROR_ONLY_PERMANENT_LEASES) {
        // the mapping keeps its tagged description: the sweep of a later run
        // removes it, as nothing else will
        _OUTPUT(LOG_TRACE, "%s only permanent leases (%d), adding again with lease 0", "AddPortMapping",
                errorCode);
        result = AddPortMapping(host, "TCP", st, answer.port, target, 0, nullptr);
    }
    return result == 0;
}

int CUpnp::DoUpnp(uint32_t clientIp, const std::set<std::string>* gateways) {
    m_localIp = clientIp != 0 ? clientIp : g_iLocalIP;
    m_externalIp = 0;
    m_gateways.clear();
    int result = 1;
    int64_t start = GetTickCount();
    m_passDeadline = start + g_upnpPassLimitMs;
    std::string local = IpInt2Str(static_cast<int>(m_localIp));
    if (gateways != nullptr) {
        m_gateways = *gateways;
    } else {
        GetGatewayList();
    }
    int fd = -1;
    if (m_gateways.empty()) {
        _OUTPUT(LOG_TRACE, "%s ip %s,no gateway\n", "DoUpnp", local.c_str());
        result = 3;
    } else {
        std::string list;
        for (const std::string& gateway : m_gateways) {
            list += gateway + " ";
        }
        _OUTPUT(LOG_TRACE, "%s begin port = %d,m_localIp = %s,gateway = %s", "DoUpnp", m_internalPort,
                local.c_str(), list.c_str());
        fd = InitSocket();
        if (fd < 0) {
            result = 2;
        } else {
            RunSsdpSearch(fd, gateways != nullptr, result);
        }
    }
    if (fd >= 0) {
        CloseSocket(fd);
    }
    m_passDeadline = 0;
    _OUTPUT(LOG_TRACE, "%s end result = %d,taketime = %lld ms", "DoUpnp", result,
            static_cast<long long>(GetTickCount() - start));
    return result;
}

// The gateway of the next router level out: the route probe's router there, or
// the ".1" of the inner router's external network.
static std::string NextLevelGateway(int level, const uint32_t* hops, uint32_t externalIp) {
    if (level <= 3 && hops[level] != 0) {
        return IpInt2Str(static_cast<int>(hops[level]));
    }
    std::string guess = IpInt2Str(static_cast<int>(externalIp));
    size_t dot = guess.rfind('.');
    return dot == std::string::npos ? std::string() : guess.substr(0, dot) + ".1";
}

int CUpnp::Search(uint16_t internalPort, uint16_t externalPort, uint32_t gatewayIp, bool forceRenew) {
    m_externalIp = 0;
    m_internalPort = internalPort;
    m_externalPort = externalPort;
    m_forceRenew = forceRenew;
    std::set<std::string> gateways;
    if (gatewayIp != 0) {
        gateways.insert(IpInt2Str(static_cast<int>(gatewayIp)));
    }
    // the route probe runs beside the first pass: its wait for silent hops
    // overlaps the pass instead of following it
    SRouteProbe probe;
    StartRouteProbe(probe, 4, "1.2.3.4");
    m_level = 1;
    int result = DoUpnp(0, gateways.empty() ? nullptr : &gateways);

    uint32_t hops[4];
    memset(hops, 0, sizeof(hops));
    FinishRouteProbe(probe, hops, 4, "1.2.3.4", true);

    // the gateway that took the mapping sits behind another NAT: map the same
    // port one router further out, to that gateway's external address
    int level = 1;
    int passes = 0;
    while (passes <= 2 && result == 0 && IsLANIP(m_externalIp)) {
        gateways.clear();
        std::string next = NextLevelGateway(level, hops, m_externalIp);
        if (!next.empty()) {
            gateways.insert(next);
        }
        ++level;
        if (gateways.empty()) {
            break;
        }
        m_level = level;
        result = DoUpnp(m_externalIp, &gateways);
        ++passes;
    }
    if (level != 1) {
        g_upnpLevels = level;
    } else if (result == 0) {
        g_upnpLevels = 1;
    }
    g_runReport.upnpTried = true;
    g_runReport.upnpLevels = level;
    if (result == 0) {
        g_finalRouterWanIp = m_externalIp;
        _OUTPUT(LOG_TRACE, "finalRouterWanIp = %s", IpInt2Str(static_cast<int>(g_finalRouterWanIp)).c_str());
    }
    return result;
}
