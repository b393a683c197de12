// What a run's report lets the detector conclude beyond its codes: a
// carrier-grade NAT, a second NAT level, UDP blocked on the way, how peers can
// reach the host and what to do about it. Plain functions over the report: no
// sockets, no detection state.
#pragma once

#include <cstdint>
#include <string>

#include "base/detect_state.h"

// What the findings are decided from beside the report.
struct SFindingsContext {
    bool ipv6 = false;     // an IPv6 run (no STUN test, no router mapping)
    uint32_t localIp = 0;  // the host's chosen IPv4 address (network order), 0 if none
    std::string publicIp;  // the address the address query reported, "" if none
};

// Which address a carrier-grade NAT was seen in.
struct SCgnatSource {
    const char* what = nullptr;  // "router WAN", ...; null when none lies in 100.64.0.0/10
    uint32_t ip = 0;             // that address (network order)
};

// The first of the addresses the run read that lies in 100.64.0.0/10: a
// router WAN address of any UPnP level, the external address PCP or NAT-PMP
// reported, the host's own address, the STUN-mapped address, the queried
// public address.
SCgnatSource FindCgnat(const SRunReport& report, const SFindingsContext& context);

// The outermost router WAN address the run read (the highest UPnP level that
// reported one, else PCP's or NAT-PMP's external address); 0 if none.
uint32_t OutermostRouterWanIp(const SRunReport& report);

// The public address the run learned: the queried one, or the STUN-mapped one
// when the query gave none (network order); 0 if none.
uint32_t PublicIpOf(const SRunReport& report, const SFindingsContext& context);

// Fills the findings of report (cgnat, doubleNat, udpBlocked, p2p,
// hostFirewall, advice) from the rest of it:
//   cgnat:       FindCgnat found an address;
//   doubleNat:   the UPnP pass went through more than one router level, or the
//                outermost router WAN address differs from the public address;
//   udpBlocked:  -1 in an IPv6 run or when the address query failed; 1 when no
//                server whose name resolved answered test I while the query
//                did (a name that does not resolve is not "blocked"); else 0;
//   p2p:         inbound after a connection from a public address; else relay
//                when UDP is blocked or the mapping depends on the
//                destination; hole-punching for an endpoint-independent
//                mapping or no NAT; else unknown;
//   reachable:   1 after a connection from a public address; else -1 (not
//                tested) when the connect-back service is not set up; else 0;
//   hostFirewall: opened when every rule the run inserted went in;
//   advice:      one flag per cause found (NATDETECT_ADVICE_*): besides the
//                above, the firewall left alone for want of CAP_NET_ADMIN, a
//                service URL still the built-in placeholder, the listen port
//                in use.
void DecideFindings(SRunReport& report, const SFindingsContext& context);

// Logs "cgnat = %d ..." and "double_nat = %d ..." for the findings of report.
void LogFindings(const SRunReport& report, const SFindingsContext& context);
