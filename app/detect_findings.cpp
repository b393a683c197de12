/*
 * Turns a finished run's report into its conclusions. DecideFindings fills each finding in a fixed
 * order, because later findings read earlier ones. FindCgnat, OutermostRouterWanIp and PublicIpOf
 * are shared by the deciding and by LogFindings, so the addresses that are logged are the same
 * ones the decision used.
 */
#include "app/detect_findings.h"

#include <arpa/inet.h>

#include "base/address.h"
#include "base/log.h"

namespace {

// The IPv4 address of a dotted text (network order); 0 for any other text.
uint32_t Ipv4Of(const std::string& text) {
    in_addr parsed{};
    // inet_pton returns 1 only for valid dotted IPv4 text, so any other text gives 0, which every
    // caller here treats as no address.
    return inet_pton(AF_INET, text.c_str(), &parsed) == 1 ? parsed.s_addr : 0;
}

bool DependsOnDestination(int mapping) {
    return mapping == NATDETECT_MAPPING_ADDRESS_DEPENDENT ||
           mapping == NATDETECT_MAPPING_ADDRESS_AND_PORT_DEPENDENT;
}

int DecideUdpBlocked(const SRunReport& report, const SFindingsContext& context) {
    // A verdict needs the TCP address query to have succeeded, so that STUN silence is weighed
    // against a path that works; an IPv6 run has no STUN test at all.
    if (context.ipv6 || !report.addrQueryAnswered) {
        return -1;
    }
    return report.stunResolvedTested && !report.stunAnswered ? 1 : 0;
}

int DecideP2p(const SRunReport& report) {
    // A public inbound connection outranks the mapping: a host reached that way counts as inbound
    // even when its mapping depends on the destination.
    if (report.connectionPublic) {
        return NATDETECT_P2P_INBOUND;
    }
    if (report.udpBlocked == 1 || DependsOnDestination(report.mapping)) {
        return NATDETECT_P2P_RELAY;
    }
    if (report.mapping == NATDETECT_MAPPING_ENDPOINT_INDEPENDENT ||
        report.mapping == NATDETECT_MAPPING_NO_NAT) {
        return NATDETECT_P2P_HOLE_PUNCHING;
    }
    return NATDETECT_P2P_UNKNOWN;
}

int DecideAdvice(const SRunReport& report, const SFindingsContext& context) {
    int advice = 0;
    if (report.cgnat) {
        advice |= NATDETECT_ADVICE_CGNAT;
    }
    // This counts as unmapped only in an IPv4 run where the UPnP pass ran and neither UPnP nor
    // PCP/NAT-PMP left a mapping; a host reached publicly gets no mapping advice.
    bool unmapped = !context.ipv6 && report.upnpTried && report.mapMethod == MAP_METHOD_NONE;
    if (unmapped && !report.connectionPublic) {
        advice |= NATDETECT_ADVICE_NO_MAPPING;
    }
    if (report.doubleNat && !report.connectionPublic) {
        advice |= NATDETECT_ADVICE_SECOND_NAT;
    }
    if (report.udpBlocked == 1) {
        advice |= NATDETECT_ADVICE_UDP_BLOCKED;
    }
    // hostFirewall is OPENED only when rules were tried and none failed, so this flag is set
    // exactly when at least one insert failed.
    if (report.firewallTried && report.hostFirewall != NATDETECT_FIREWALL_OPENED) {
        advice |= NATDETECT_ADVICE_HOST_FIREWALL;
    }
    if (report.firewallSkipped) {
        advice |= NATDETECT_ADVICE_NOT_ROOT;
    }
    if (report.unsetServices != 0) {
        advice |= NATDETECT_ADVICE_SERVICES;
    }
    if (report.listenPortBusy) {
        advice |= NATDETECT_ADVICE_PORT_BUSY;
    }
    return advice;
}

}  // namespace

SCgnatSource FindCgnat(const SRunReport& report, const SFindingsContext& context) {
    struct SCandidate {
        const char* what;
        uint32_t ip;
    };
    SCandidate candidates[REPORT_ROUTER_LEVELS + 4];
    int count = 0;
    for (uint32_t wan : report.routerWanIps) {
        candidates[count++] = {"router WAN", wan};
    }
    candidates[count++] = {"PCP/NAT-PMP external", report.pcpExternalIp};
    candidates[count++] = {"local", context.localIp};
    candidates[count++] = {"STUN-mapped", report.stunMappedIp};
    candidates[count++] = {"public", Ipv4Of(context.publicIp)};
    SCgnatSource found;
    for (int i = 0; i < count; ++i) {
        // A zero means the address was never read, so it is skipped.
        if (candidates[i].ip != 0 && IsSharedAddressSpace(candidates[i].ip)) {
            found.what = candidates[i].what;
            found.ip = candidates[i].ip;
            break;
        }
    }
    return found;
}

uint32_t OutermostRouterWanIp(const SRunReport& report) {
    // Scans from the highest level down. For example, if levels 1 and 2 were read and level 3 is
    // 0, level 2's address is returned; only when every level is 0 does the PCP/NAT-PMP address,
    // which may itself be 0, stand in.
    for (int level = REPORT_ROUTER_LEVELS; level >= 1; --level) {
        if (report.routerWanIps[level - 1] != 0) {
            return report.routerWanIps[level - 1];
        }
    }
    return report.pcpExternalIp;
}

uint32_t PublicIpOf(const SRunReport& report, const SFindingsContext& context) {
    uint32_t queried = Ipv4Of(context.publicIp);
    return queried != 0 ? queried : report.stunMappedIp;
}

void DecideFindings(SRunReport& report, const SFindingsContext& context) {
    report.cgnat = FindCgnat(report, context).what != nullptr;
    uint32_t outer = OutermostRouterWanIp(report);
    uint32_t pub = PublicIpOf(report, context);
    bool levels = report.upnpTried && report.upnpLevels > 1;
    report.doubleNat = levels || (outer != 0 && pub != 0 && outer != pub);
    bool untested = (report.unsetServices & NATDETECT_SERVICE_CONNECT_BACK) != 0;
    report.reachable = report.connectionPublic ? 1 : untested ? -1 : 0;
    // This must come before DecideP2p, which reads udpBlocked.
    report.udpBlocked = DecideUdpBlocked(report, context);
    report.p2p = DecideP2p(report);
    report.hostFirewall = report.firewallTried && !report.firewallFailed ? NATDETECT_FIREWALL_OPENED
                                                                         : NATDETECT_FIREWALL_UNCHANGED;
    // This comes last because the advice reads cgnat, doubleNat, udpBlocked and hostFirewall, all
    // set above.
    report.advice = DecideAdvice(report, context);
}

void LogFindings(const SRunReport& report, const SFindingsContext& context) {
    SCgnatSource cgnat = FindCgnat(report, context);
    if (cgnat.what != nullptr) {
        _OUTPUT(LOG_RESULT, "cgnat = 1,the %s address %s lies in 100.64.0.0/10", cgnat.what,
                IpInt2Str(static_cast<int>(cgnat.ip)).c_str());
    } else {
        _OUTPUT(LOG_RESULT, "cgnat = 0,no address read lies in 100.64.0.0/10");
    }
    // upnpLevels is logged as 0 when the UPnP pass did not run, whatever the field holds.
    _OUTPUT(LOG_RESULT, "double_nat = %d,upnp levels = %d,outermost router wan ip = %s,public ip = %s",
            report.doubleNat ? 1 : 0, report.upnpTried ? report.upnpLevels : 0,
            IpInt2Str(static_cast<int>(OutermostRouterWanIp(report))).c_str(),
            IpInt2Str(static_cast<int>(PublicIpOf(report, context))).c_str());
}
