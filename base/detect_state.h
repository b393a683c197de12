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

// Router levels whose WAN address the report keeps (the UPnP pass maps at
// most this many).
const int REPORT_ROUTER_LEVELS = 4;

// What the current run found beside its codes; reset at the start of each run
// and filled as the run goes, so a caller reads it after the run returns. The
// findings at its end are decided from the rest once the run is over
// (app/detect_findings.h).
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

    // the NAT's behaviour from the STUN server whose raw code was kept (the
    // values of natdetect_c.h: NATDETECT_MAPPING_*, NATDETECT_FILTERING_*, and
    // 1, 0 or -1 for not measured)
    int mapping = NATDETECT_MAPPING_UNKNOWN;
    int filtering = NATDETECT_FILTERING_UNKNOWN;
    int portPreserved = -1;
    int hairpin = -1;
    bool stunRan = false;             // a NAT type test was sent to some server (IPv4 run)
    bool stunResolvedTested = false;  // ... to a server whose name resolved
    bool stunAnswered = false;        // test I of some server that was asked got an answer
    uint32_t stunMappedIp = 0;        // the mapped address that server reported (network order), 0 if none

    // addresses the run read that may tell a carrier-grade NAT or a second NAT
    bool upnpTried = false;                            // the UPnP pass ran in this run
    int upnpLevels = 0;                                // its router levels (g_upnpLevels after it)
    uint32_t routerWanIps[REPORT_ROUTER_LEVELS] = {};  // WAN address read at each UPnP level (network order)
    uint32_t pcpExternalIp = 0;                        // the external address PCP or NAT-PMP reported
    bool addrQueryAnswered = false;                    // the address query over TCP answered

    // the host's own packet filter
    bool firewallTried = false;    // an insert was made (the STUN test's or the listen port's rule)
    bool firewallFailed = false;   // one of them did not go in
    bool firewallSkipped = false;  // no CAP_NET_ADMIN: the run left the packet filter alone

    int unsetServices = 0;        // NATDETECT_SERVICE_* whose URL is still the built-in placeholder
    bool listenPortBusy = false;  // the last attempt's listen port was in use on this host

    // findings (app/detect_findings.h)
    bool cgnat = false;
    bool doubleNat = false;
    int reachable = 0;                                // 1, 0, or -1: not tested (no connect-back service)
    int udpBlocked = -1;                              // 1, 0, or -1: not known
    int p2p = NATDETECT_P2P_UNKNOWN;                  // NATDETECT_P2P_*
    int hostFirewall = NATDETECT_FIREWALL_UNCHANGED;  // NATDETECT_FIREWALL_*
    int advice = 0;                                   // NATDETECT_ADVICE_* flags
};

// Notes the WAN address a gateway at UPnP level (1 = the first router)
// reported, for the report; 0 and levels out of range are ignored.
void NoteRouterWanIp(int level, uint32_t ip);
extern SRunReport g_runReport;
