// Finding the gateways to search: the first default route of the routing table,
// the LAN guesses without one, and the object's defaults.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/detect_state.h"
#include "base/log.h"
#include "support/test_support.h"
#include "upnp/upnp.h"

namespace {

// Column header of a Linux routing table file; Table writes it before the rows. Each row gives
// addresses as eight hex digits in little-endian order, so gateway 0101A8C0 reads as 192.168.1.1.
const char* const kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

class GatewayList : public ::testing::Test {
protected:
    void SetUp() override { m_dir = ndtest::MakeTempDir("nd-upnp-route"); }
    // Clears the globals so no later test reads this test's local address or a routing table path
    // that points into m_path after the fixture is gone.
    void TearDown() override {
        g_routeTableFile = nullptr;
        g_iLocalIP = 0;
        ndtest::RemoveTree(m_dir);
    }
    // Points the client at a routing table with the given lines (null: no file).
    void Table(const char* lines) {
        m_path = m_dir + "/route";
        remove(m_path.c_str());  // the table of an earlier row must not linger
        if (lines != nullptr) {
            std::ofstream(m_path) << kHeader << lines;
        }
        // Set even when no file was written, so the client looks for a table at a path where none
        // exists.
        g_routeTableFile = m_path.c_str();
    }
    std::string m_dir;
    std::string m_path;
};

TEST_F(GatewayList, TableOfRoutingTables) {
    struct Case {
        const char* name;
        const char* table;  // null: no routing table
        const char* localIp;
        bool found;
        std::vector<std::string> gateways;
    } cases[] = {
        {"default route",
         "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         "192.168.1.20",
         true,
         {"192.168.1.1"}},
        {"first of two default routes",
         "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
         "eth0\t00000000\t0103A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth1\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         "192.168.3.20",
         true,
         {"192.168.3.1"}},
        {"no default route, LAN address in 10/8",
         "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         "10.1.2.3",
         true,
         {"10.1.2.1", "192.168.1.1"}},
        {"no routing table, address in 192.168.1/24", nullptr, "192.168.1.7", true, {"192.168.1.1"}},
        {"gateway field of 7 digits",
         "eth0\t00000000\t101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         "192.168.3.25",
         true,
         {"192.168.1.1", "192.168.3.1"}},
        {"no routing table, public address", nullptr, "5.6.7.8", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table(c.table);
        g_iLocalIP = inet_addr(c.localIp);
        CUpnp upnp;
        // A leftover entry that every case expects gone, even the failing one, so GetGatewayList
        // empties the set before it fills it.
        upnp.m_gateways.insert("stale");
        EXPECT_EQ(c.found, upnp.GetGatewayList());
        EXPECT_EQ(c.gateways, std::vector<std::string>(upnp.m_gateways.begin(), upnp.m_gateways.end()));
    }
}

TEST_F(GatewayList, LogLines) {
    Table("eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    g_detailLog.clear();
    CUpnp upnp;
    upnp.GetGatewayList();
    EXPECT_NE(std::string::npos, g_detailLog.find("insert gateway: 192.168.1.1\n"));

    // The gateway field "zz" is no hex address, so the client logs its failure and falls back to
    // the guess from 10.1.2.3.
    Table("eth0\t00000000\tzz\t0003\n");
    g_iLocalIP = inet_addr("10.1.2.3");
    g_detailLog.clear();
    upnp.GetGatewayList();
    // Log text must match the logged line character for character.
    EXPECT_NE(std::string::npos, g_detailLog.find("get gateway faild!\n"));
    EXPECT_NE(std::string::npos, g_detailLog.find("manually add gateway 10.1.2.1\n"));
}

// Only exactly eight hex digits convert (seven or nine give -1), either null pointer gives -1, and
// no failing call writes to out, which still holds "untouched" after all four.
TEST(HexToIpaddr, Conversions) {
    char out[16] = "untouched";
    EXPECT_EQ(0, hex_to_ipaddr("0101A8C0", out));
    EXPECT_STREQ("192.168.1.1", out);
    EXPECT_EQ(0, hex_to_ipaddr("FFFFFFFF", out));
    EXPECT_STREQ("255.255.255.255", out);
    strcpy(out, "untouched");
    EXPECT_EQ(-1, hex_to_ipaddr("0101A8C", out));
    EXPECT_EQ(-1, hex_to_ipaddr("0101A8C00", out));
    EXPECT_EQ(-1, hex_to_ipaddr(nullptr, out));
    EXPECT_EQ(-1, hex_to_ipaddr("0101A8C0", nullptr));
    EXPECT_STREQ("untouched", out);
}

TEST(CUpnpObject, DefaultsAndGatewayOrder) {
    CUpnp upnp;
    EXPECT_EQ("qptest_1.0.30", upnp.m_version);
    EXPECT_EQ(0u, upnp.m_localIp);
    EXPECT_EQ(0u, upnp.m_externalIp);
    EXPECT_FALSE(upnp.m_forceRenew);
    EXPECT_TRUE(upnp.m_gateways.empty());
    upnp.m_gateways.insert("192.168.1.1");
    upnp.m_gateways.insert("10.0.0.1");
    upnp.m_gateways.insert("192.168.1.1");
    EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "192.168.1.1"}),
              std::vector<std::string>(upnp.m_gateways.begin(), upnp.m_gateways.end()));
}

}  // namespace
