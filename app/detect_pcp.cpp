#include "app/detect_pcp.h"

#include <arpa/inet.h>

#include <set>
#include <string>
#include <vector>

#include "app/signal_cleanup.h"
#include "base/address.h"
#include "base/detect_state.h"
#include "base/log.h"
#include "pcp/delete_in_handler.h"
#include "pcp/port_map.h"
#include "pcp/port_unmap.h"
#include "upnp/upnp.h"

namespace {

SPortMapping g_runMapping;

std::vector<uint32_t> PcpGateways() {
    std::vector<uint32_t> gateways;
    if (g_specialGatewayIp != 0) {
        gateways.push_back(g_specialGatewayIp);
        return gateways;
    }
    CUpnp upnp;
    upnp.GetGatewayList();
    for (const std::string& gateway : upnp.m_gateways) {
        gateways.push_back(inet_addr(gateway.c_str()));
    }
    return gateways;
}

}  // namespace

bool MapPortThroughPcp(uint16_t port) {
    DeleteRunMapping();
    std::vector<uint32_t> gateways = PcpGateways();
    if (gateways.empty() || !MapPortByPcp(gateways, PCP_SERVER_PORT, port, RUN_MAPPING_LIFETIME,
                                          PCP_SILENT_LIMIT_MS, g_runMapping)) {
        return false;
    }
    SetSignalMappingCleanup(SendMappingDeleteInHandler);
    StoreMappingDelete(g_runMapping);
    g_runReport.mapMethod = g_runMapping.method;
    g_runReport.mappedPort = g_runMapping.externalPort;
    if (g_runMapping.externalIp != 0) {
        g_runReport.pcpExternalIp = g_runMapping.externalIp;
        g_finalRouterWanIp = g_runMapping.externalIp;
        _OUTPUT(LOG_TRACE, "finalRouterWanIp = %s", IpInt2Str(static_cast<int>(g_finalRouterWanIp)).c_str());
    }
    return true;
}

void DeleteRunMapping() {
    if (g_runMapping.method == MAP_METHOD_NONE) {
        return;
    }
    StoreMappingDelete(SPortMapping());
    DeletePortMapping(g_runMapping);
}
