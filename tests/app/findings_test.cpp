// The findings a run's report leads to (carrier-grade NAT, double NAT, UDP
// blocked, the peer-to-peer verdict, the host firewall and the advice), as a
// table over the report: no sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/detect_findings.h"
#include "base/detect_state.h"

namespace {

// inet_addr returns network byte order, so every address this test puts in a report or context is
// in that order.
uint32_t Ip(const char* text) {
    return inet_addr(text);
}

// A home router run: UPnP mapped the port at one level, its WAN address is
// the public one, the STUN test answered with an endpoint-independent
// mapping, the address query answered, the firewall rules went in.
SRunReport HomeRun() {
    // The baseline every case starts from. Unchanged, it gives the first row: no carrier-grade
    // NAT, no second NAT, udpBlocked 0, hole punching, the firewall opened and no advice.
    SRunReport r;
    r.mapping = NATDETECT_MAPPING_ENDPOINT_INDEPENDENT;
    r.filtering = NATDETECT_FILTERING_ADDRESS_AND_PORT_DEPENDENT;
    r.stunRan = true;
    r.stunResolvedTested = true;
    r.stunAnswered = true;
    r.stunMappedIp = Ip("5.6.7.2");
    r.upnpTried = true;
    r.upnpLevels = 1;
    r.routerWanIps[0] = Ip("5.6.7.2");
    r.mapMethod = MAP_METHOD_UPNP;
    r.addrQueryAnswered = true;
    r.firewallTried = true;
    return r;
}

// The public text matches both the router WAN and the STUN-mapped address, so no comparison in the
// baseline points to a second NAT.
SFindingsContext HomeContext() {
    SFindingsContext c;
    c.localIp = Ip("192.168.7.20");
    c.publicIp = "5.6.7.2";
    return c;
}

// change edits a fresh baseline. The remaining fields are the expected findings, and udpBlocked is
// an int because rows expect 1, 0 and -1.
struct SCase {
    const char* name;
    std::function<void(SRunReport&, SFindingsContext&)> change;
    bool cgnat;
    bool doubleNat;
    int udpBlocked;
    int p2p;
    int hostFirewall;
    int advice;
};

// Short aliases keep the rows readable.
const int HP = NATDETECT_P2P_HOLE_PUNCHING;
const int OPENED = NATDETECT_FIREWALL_OPENED;
const int UNCHANGED = NATDETECT_FIREWALL_UNCHANGED;

TEST(Findings, Table) {
    const std::vector<SCase> cases = {
        {"home router, not reached", [](SRunReport&, SFindingsContext&) {}, false, false, 0, HP, OPENED, 0},
        {"home router, reached", [](SRunReport& r, SFindingsContext&) { r.connectionPublic = true; }, false,
         false, 0, NATDETECT_P2P_INBOUND, OPENED, 0},
        // carrier-grade NAT, seen in each address the run reads
        {"router WAN in 100.64/10 behind a carrier NAT",
         [](SRunReport& r, SFindingsContext&) { r.routerWanIps[0] = Ip("100.64.0.2"); }, true, true, 0, HP,
         OPENED, NATDETECT_ADVICE_CGNAT | NATDETECT_ADVICE_SECOND_NAT},
        {"inner level's WAN in 100.64/10, outer WAN public",
         [](SRunReport& r, SFindingsContext&) {
             // The inner level's WAN is in the shared range and the outer one is public, so both
             // carrier-grade NAT and a second NAT are expected.
             r.upnpLevels = 2;
             r.routerWanIps[0] = Ip("100.100.0.9");
             r.routerWanIps[1] = Ip("5.6.7.2");
         },
         true, true, 0, HP, OPENED, NATDETECT_ADVICE_CGNAT | NATDETECT_ADVICE_SECOND_NAT},
        {"PCP's external address in 100.64/10",
         [](SRunReport& r, SFindingsContext&) {
             r.routerWanIps[0] = 0;
             r.mapMethod = MAP_METHOD_PCP;
             r.pcpExternalIp = Ip("100.127.255.254");
         },
         true, true, 0, HP, OPENED, NATDETECT_ADVICE_CGNAT | NATDETECT_ADVICE_SECOND_NAT},
        {"the host's own address in 100.64/10",
         [](SRunReport& r, SFindingsContext& c) {
             // UPnP and mapping are cleared so that only the host's own address can show the
             // shared range. No second NAT is expected.
             r.upnpTried = false;
             r.routerWanIps[0] = 0;
             r.mapMethod = MAP_METHOD_NONE;
             c.localIp = Ip("100.64.1.1");
         },
         true, false, 0, HP, OPENED, NATDETECT_ADVICE_CGNAT},
        {"STUN-mapped address in 100.64/10, no query answer",
         [](SRunReport& r, SFindingsContext& c) {
             // With the query failing, the STUN-mapped address is the only public view; it is
             // shared, so carrier-grade NAT and a second NAT are expected. udpBlocked is -1
             // whenever the query did not answer.
             r.stunMappedIp = Ip("100.64.0.7");
             r.addrQueryAnswered = false;
             c.publicIp = "";
         },
         true, true, -1, HP, OPENED, NATDETECT_ADVICE_CGNAT | NATDETECT_ADVICE_SECOND_NAT},
        {"queried public address in 100.64/10",
         [](SRunReport& r, SFindingsContext& c) {
             // The public address equals the router WAN, so it is carrier-grade NAT with no second
             // NAT.
             r.routerWanIps[0] = Ip("100.64.0.9");
             c.publicIp = "100.64.0.9";
         },
         true, false, 0, HP, OPENED, NATDETECT_ADVICE_CGNAT},
        {"100.128.0.1 is no shared address",
         [](SRunReport& r, SFindingsContext& c) {
             // Just past the /10, so it is neither shared nor different from the public text:
             // nothing is found.
             r.routerWanIps[0] = Ip("100.128.0.1");
             c.publicIp = "100.128.0.1";
         },
         false, false, 0, HP, OPENED, 0},
        // a second NAT
        {"two UPnP levels", [](SRunReport& r, SFindingsContext&) { r.upnpLevels = 2; }, false, true, 0, HP,
         OPENED, NATDETECT_ADVICE_SECOND_NAT},
        {"two UPnP levels, reached: nothing to advise",
         [](SRunReport& r, SFindingsContext&) {
             // Even with two levels, an inbound connection leaves no advice.
             r.upnpLevels = 2;
             r.connectionPublic = true;
         },
         false, true, 0, NATDETECT_P2P_INBOUND, OPENED, 0},
        {"router WAN private, query failed: the STUN-mapped address decides",
         [](SRunReport& r, SFindingsContext& c) {
             r.routerWanIps[0] = Ip("10.0.0.5");
             r.addrQueryAnswered = false;
             c.publicIp = "";
         },
         false, true, -1, HP, OPENED, NATDETECT_ADVICE_SECOND_NAT},
        {"no public address at all: no comparison",
         [](SRunReport& r, SFindingsContext& c) {
             // With no STUN-mapped address and no query answer, there is nothing to compare the
             // private WAN with, so doubleNat stays false.
             r.routerWanIps[0] = Ip("10.0.0.5");
             r.stunMappedIp = 0;
             r.addrQueryAnswered = false;
             c.publicIp = "";
         },
         false, false, -1, HP, OPENED, 0},
        {"a public address that is no IPv4 text",
         [](SRunReport&, SFindingsContext& c) { c.publicIp = "5.6.7.2\"x"; }, false, false, 0, HP, OPENED, 0},
        // UDP blocked
        {"no STUN answer, TCP query answered",
         [](SRunReport& r, SFindingsContext&) {
             // STUN silent while the TCP query answered gives udpBlocked 1, relay, and the UDP
             // advice.
             r.stunAnswered = false;
             r.stunMappedIp = 0;
             r.mapping = NATDETECT_MAPPING_UNKNOWN;
         },
         false, false, 1, NATDETECT_P2P_RELAY, OPENED, NATDETECT_ADVICE_UDP_BLOCKED},
        {"no STUN answer, no query answer either",
         [](SRunReport& r, SFindingsContext& c) {
             // Without the query answer too, UDP cannot be judged blocked: -1, with the verdict
             // unknown.
             r.stunAnswered = false;
             r.stunMappedIp = 0;
             r.mapping = NATDETECT_MAPPING_UNKNOWN;
             r.addrQueryAnswered = false;
             c.publicIp = "";
         },
         false, false, -1, NATDETECT_P2P_UNKNOWN, OPENED, 0},
        {"no STUN answer, but no server name resolved",
         [](SRunReport& r, SFindingsContext&) {
             // When no server name resolved to a tested address, silence says nothing: udpBlocked
             // 0, verdict unknown, no advice.
             r.stunAnswered = false;
             r.stunResolvedTested = false;
             r.stunMappedIp = 0;
             r.mapping = NATDETECT_MAPPING_UNKNOWN;
         },
         false, false, 0, NATDETECT_P2P_UNKNOWN, OPENED, 0},
        // the peer-to-peer verdict from the mapping
        {"address-dependent mapping",
         [](SRunReport& r, SFindingsContext&) { r.mapping = NATDETECT_MAPPING_ADDRESS_DEPENDENT; }, false,
         false, 0, NATDETECT_P2P_RELAY, OPENED, 0},
        {"address-and-port-dependent mapping",
         [](SRunReport& r, SFindingsContext&) { r.mapping = NATDETECT_MAPPING_ADDRESS_AND_PORT_DEPENDENT; },
         false, false, 0, NATDETECT_P2P_RELAY, OPENED, 0},
        {"no NAT", [](SRunReport& r, SFindingsContext&) { r.mapping = NATDETECT_MAPPING_NO_NAT; }, false,
         false, 0, HP, OPENED, 0},
        // the host firewall
        {"a rule did not go in", [](SRunReport& r, SFindingsContext&) { r.firewallFailed = true; }, false,
         false, 0, HP, UNCHANGED, NATDETECT_ADVICE_HOST_FIREWALL},
        {"no rule tried", [](SRunReport& r, SFindingsContext&) { r.firewallTried = false; }, false, false, 0,
         HP, UNCHANGED, 0},
        {"no CAP_NET_ADMIN: no rule tried, and root is advised",
         [](SRunReport& r, SFindingsContext&) {
             // A skipped rule leaves the firewall unchanged and advises root, unlike a rule that
             // failed to go in.
             r.firewallTried = false;
             r.firewallSkipped = true;
         },
         false, false, 0, HP, UNCHANGED, NATDETECT_ADVICE_NOT_ROOT},
        // the services and the listen port
        {"both service URLs the built-in placeholder",
         [](SRunReport& r, SFindingsContext& c) {
             // Placeholder service URLs give the services advice. With no query answer, udpBlocked
             // is -1.
             r.unsetServices = NATDETECT_SERVICE_ADDR_QUERY | NATDETECT_SERVICE_CONNECT_BACK;
             r.addrQueryAnswered = false;
             c.publicIp = "";
         },
         false, false, -1, HP, OPENED, NATDETECT_ADVICE_SERVICES},
        {"the address query URL alone the placeholder",
         [](SRunReport& r, SFindingsContext& c) {
             r.unsetServices = NATDETECT_SERVICE_ADDR_QUERY;
             r.addrQueryAnswered = false;
             c.publicIp = "";
         },
         false, false, -1, HP, OPENED, NATDETECT_ADVICE_SERVICES},
        {"the listen port in use",
         [](SRunReport& r, SFindingsContext&) {
             // The busy listen port takes its own advice. The query did not answer, but publicIp
             // stays set.
             r.listenPortBusy = true;
             r.addrQueryAnswered = false;
         },
         false, false, -1, HP, OPENED, NATDETECT_ADVICE_PORT_BUSY},
        // no mapping protocol answered
        {"nothing mapped the port",
         [](SRunReport& r, SFindingsContext&) {
             // With no mapping method and no WAN address, only the no-mapping advice is raised.
             r.mapMethod = MAP_METHOD_NONE;
             r.routerWanIps[0] = 0;
         },
         false, false, 0, HP, OPENED, NATDETECT_ADVICE_NO_MAPPING},
        {"every cause at once, in the table's order",
         [](SRunReport& r, SFindingsContext&) {
             // Five causes at once expect 0x1f, the union of the flags they raise, with
             // carrier-grade NAT, second NAT, blocked UDP, relay and an unchanged firewall
             // together.
             r.mapMethod = MAP_METHOD_NONE;
             r.upnpLevels = 2;
             r.routerWanIps[0] = Ip("100.64.0.2");
             r.stunAnswered = false;
             r.firewallFailed = true;
         },
         true, true, 1, NATDETECT_P2P_RELAY, UNCHANGED, 0x1f},
        {"the later causes together, in the table's order",
         [](SRunReport& r, SFindingsContext&) {
             // The skipped rule, the connect-back placeholder and the busy port combine into
             // exactly their three flags.
             r.firewallTried = false;
             r.firewallSkipped = true;
             r.unsetServices = NATDETECT_SERVICE_CONNECT_BACK;
             r.listenPortBusy = true;
         },
         false, false, 0, HP, UNCHANGED,
         NATDETECT_ADVICE_NOT_ROOT | NATDETECT_ADVICE_SERVICES | NATDETECT_ADVICE_PORT_BUSY},
        {"an IPv6 run",
         [](SRunReport& r, SFindingsContext& c) {
             // The report is reset, so no STUN, UPnP or mapping fields count. All IPv4 findings
             // stay false or unknown, and udpBlocked is -1.
             r = SRunReport();
             r.addrQueryAnswered = true;
             r.firewallTried = true;
             c.ipv6 = true;
             c.localIp = 0;
             c.publicIp = "2001:db8:9::20";
         },
         false, false, -1, NATDETECT_P2P_UNKNOWN, OPENED, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a new baseline, so no change carries into the next row.
        SRunReport report = HomeRun();
        SFindingsContext context = HomeContext();
        c.change(report, context);
        DecideFindings(report, context);
        EXPECT_EQ(report.cgnat, c.cgnat);
        EXPECT_EQ(report.doubleNat, c.doubleNat);
        EXPECT_EQ(report.udpBlocked, c.udpBlocked);
        EXPECT_EQ(report.p2p, c.p2p);
        EXPECT_EQ(report.hostFirewall, c.hostFirewall);
        EXPECT_EQ(report.advice, c.advice);
    }
}

// reachable: tested (true or false) unless the connect-back service is the
// built-in placeholder; a connection from outside wins over everything.
TEST(Findings, ReachableNotTestedWithoutTheConnectBackService) {
    // reachable is 1 on a public connection, -1 when the connect-back URL is the placeholder,
    // otherwise 0; the address-query placeholder alone does not matter.
    struct SReach {
        int unset;
        bool connectionPublic;
        int reachable;
    } cases[] = {
        {0, false, 0},
        {0, true, 1},
        {NATDETECT_SERVICE_ADDR_QUERY, false, 0},
        {NATDETECT_SERVICE_CONNECT_BACK, false, -1},
        {NATDETECT_SERVICE_ADDR_QUERY | NATDETECT_SERVICE_CONNECT_BACK, false, -1},
        {NATDETECT_SERVICE_CONNECT_BACK, true, 1},
    };
    for (const SReach& c : cases) {
        SCOPED_TRACE(std::to_string(c.unset) + (c.connectionPublic ? " reached" : ""));
        SRunReport report = HomeRun();
        SFindingsContext context = HomeContext();
        report.unsetServices = c.unset;
        report.connectionPublic = c.connectionPublic;
        DecideFindings(report, context);
        EXPECT_EQ(report.reachable, c.reachable);
    }
}

}  // namespace
