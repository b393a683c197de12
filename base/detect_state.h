// The detection state: process-wide values shared by the whole detector.
// Settings are never reset once set; each run resets its own results.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "natdetect_c.h"

extern bool g_useIpv6;                     // IPv6 mode
extern std::string g_specialNetcard;       // interface every socket is bound to; empty = none
extern uint16_t g_specialPort;             // fixed listen port; 0 = random
extern uint32_t g_specialGatewayIp;        // preset UPnP gateway (network order); 0 = discover
extern int g_iptablesExpiredTime;          // age in seconds after which a tagged rule is deleted
extern std::string g_iptablesUndoCommand;  // shell command that removes the rule inserted last
extern int g_NATtype;                      // NAT code of the current run
extern int g_rawNat;                       // raw NAT code of the last run (-1 in IPv6 mode)
extern uint32_t g_iLocalIP;                // chosen local IPv4 address (network order), 0 if none
extern int g_upnpLevels;                   // router levels at which a mapping pass ran
extern uint32_t g_finalRouterWanIp;        // external address of the outermost mapping gateway
extern std::string g_publicIp;             // public address reported by the address query service
// The signal that interrupted the current run of an embedding program (0:
// none). Set by the signal clean-up after it removed the run's rules and
// mapping; the run and its longer waits then end early.
extern std::atomic<int> g_runStopSignal;

// How the listen port was opened on the router in the current run (the
// numbers of the C interface's map_method).
enum EMapMethod {
    MAP_METHOD_NONE = NATDETECT_MAP_NONE,     // not mapped (public local address, IPv6 mode, or every method failed)
    MAP_METHOD_UPNP = NATDETECT_MAP_UPNP,     // UPnP IGD AddPortMapping (g_upnpLevels router levels)
    MAP_METHOD_PCP = NATDETECT_MAP_PCP,       // PCP MAP
    MAP_METHOD_NATPMP = NATDETECT_MAP_NATPMP, // NAT-PMP
};

// What the current run found beside its codes; reset at the start of each run
// and filled as the run goes, so a caller reads it after the run returns.
struct SRunReport {
    int hint = 0;                    // hint result of the run
    int mapMethod = MAP_METHOD_NONE; // EMapMethod of the last attempt
    uint16_t listenPort = 0;         // listen port of the last attempt, 0 if none
    uint16_t mappedPort = 0;         // external port the router's mapping reports, 0 if none
    uint16_t externalPort = 0;       // external port the address query reported, 0 if none
    bool connectionArrived = false;  // a connection reached the listen port (public or LAN peer)
    bool connectionPublic = false;   // ... from a public address (the final code became 0)
    std::string connectionFrom;      // the peer's address text, empty if none
    uint16_t connectionFromPort = 0; // the peer's port
    int64_t startMs = 0;             // GetTickCount() at the start of the run
    int64_t durationMs = 0;          // the run's wall time in milliseconds
};
extern SRunReport g_runReport;
