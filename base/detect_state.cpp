/*
 * Defines the shared detection state with its starting values and records each UPnP level's WAN
 * address in the run report.
 */
#include "base/detect_state.h"

bool g_useIpv6 = false;
std::string g_specialNetcard;
uint16_t g_specialPort = 0;
uint32_t g_specialGatewayIp = 0;
int g_iptablesExpiredTime = 300;
std::string g_iptablesUndoCommand;
int g_NATtype = -1;
int g_rawNat = -1;
uint32_t g_iLocalIP = 0;
int g_upnpLevels = 1;
uint32_t g_finalRouterWanIp = 0;
std::string g_publicIp;
std::atomic<int> g_runStopSignal{0};
SRunReport g_runReport;

void NoteRouterWanIp(int level, uint32_t ip) {
    // Level 1 lands at index 0.
    if (ip != 0 && level >= 1 && level <= REPORT_ROUTER_LEVELS) {
        g_runReport.routerWanIps[level - 1] = ip;
    }
}
