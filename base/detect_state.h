// The detection state: process-wide values shared by the whole detector.
// Settings are never reset once set; each run resets its own results.
#pragma once

#include <cstdint>
#include <string>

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
