/*
 * Gets and removes the run's PCP / NAT-PMP port mapping. MapPortThroughPcp first deletes any
 * mapping an earlier attempt left in g_runMapping, then gathers the gateways and asks them, with a
 * wait cut short by run memory when it applies. It then records the result in the report and hands
 * the delete to the signal clean-up; DeleteRunMapping withdraws that delete from the clean-up and
 * deletes the mapping itself.
 */
#include "app/detect_pcp.h"

#include <arpa/inet.h>

#include <set>
#include <string>
#include <vector>

#include "app/signal_cleanup.h"
#include "base/address.h"
#include "base/detect_state.h"
#include "base/log.h"
#include "base/run_memory.h"
#include "pcp/delete_in_handler.h"
#include "pcp/port_map.h"
#include "pcp/port_unmap.h"
#include "upnp/upnp.h"

namespace {

// This is the one mapping the run holds; DeleteRunMapping treats MAP_METHOD_NONE as nothing to
// delete.
SPortMapping g_runMapping;

std::vector<uint32_t> PcpGateways() {
    std::vector<uint32_t> gateways;
    // A special gateway, when set, replaces the discovered list altogether.
    if (g_specialGatewayIp != 0) {
        gateways.push_back(g_specialGatewayIp);
        return gateways;
    }
    CUpnp upnp;
    upnp.GetGatewayList();
    for (const std::string& gateway : upnp.m_gateways) {
        // inet_addr gives network order, the same order the memory key is built from.
        gateways.push_back(inet_addr(gateway.c_str()));
    }
    return gateways;
}

// Asks the gateways for the mapping. A repeat of a run in which the same
// gateways answered nothing (silence or "port unreachable") sends the same
// requests but waits only RUN_REPEAT_WAIT_MS for an answer.
bool MapOnGateways(const std::vector<uint32_t>& gateways, uint16_t port) {
    // the memory's key: the gateways' addresses as they lie in memory
    std::string targets(reinterpret_cast<const char*>(gateways.data()), gateways.size() * sizeof(uint32_t));
    int limitMs = PCP_SILENT_LIMIT_MS;
    int64_t ageMs = 0;
    bool shortened = NoAnswerProven(NO_ANSWER_PCP, g_iLocalIP, targets, ageMs);
    if (shortened) {
        limitMs = RUN_REPEAT_WAIT_MS;
        _OUTPUT(LOG_TRACE, "%s the last run's attempt here got no answer %lld ms ago,%d ms end this one",
                "PcpMap", static_cast<long long>(ageMs), limitMs);
    }
    bool answered = false;
    bool mapped =
        MapPortByPcp(gateways, PCP_SERVER_PORT, port, RUN_MAPPING_LIFETIME, limitMs, g_runMapping, &answered);
    // Records whether any gateway answered, together with whether the wait was shortened, so that
    // a later run's NoAnswerProven can decide again.
    NoteWaitOutcome(NO_ANSWER_PCP, g_iLocalIP, targets, answered, shortened);
    return mapped;
}

}  // namespace

bool MapPortThroughPcp(uint16_t port) {
    // RunAttempt may get here twice; deleting first keeps one attempt's mapping from outliving
    // that attempt.
    DeleteRunMapping();
    std::vector<uint32_t> gateways = PcpGateways();
    if (gateways.empty() || !MapOnGateways(gateways, port)) {
        return false;
    }
    // From here on, a signal also deletes the mapping.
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
    // The stored delete is cleared first, so the signal clean-up does not send a second delete for
    // a mapping that is being deleted here.
    StoreMappingDelete(SPortMapping());
    DeletePortMapping(g_runMapping);
}
