// The choice of the local address among real interfaces. Runs inside a fresh
// network namespace (netns_run.sh): every test makes its own veth pairs there
// and removes them again.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/detect_state.h"
#include "base/log.h"

namespace {

struct Iface {
    const char* name;
    const char* addr;  // with prefix length
};

class LocalIpTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (getenv("ND_NETNS") == nullptr) {
            GTEST_SKIP() << "changes interfaces: runs only inside the namespace made by netns_run.sh";
        }
        g_specialNetcard.clear();
        g_iLocalIP = 12345;
    }
    void TearDown() override {
        g_specialNetcard.clear();
        for (const std::string& name : m_made) {
            Run("ip link del " + name);
        }
    }
    static bool Run(const std::string& command) { return system((command + " 2>&1").c_str()) == 0; }
    // Veth pairs in the order given; the peers stay unaddressed, so only the
    // named ends carry IPv4 addresses.
    void Make(const std::vector<Iface>& list) {
        for (const Iface& i : list) {
            std::string peer = "ndp" + std::to_string(m_made.size());
            ASSERT_TRUE(Run(std::string("ip link add ") + i.name + " type veth peer name " + peer));
            m_made.push_back(i.name);
            ASSERT_TRUE(Run(std::string("ip addr add ") + i.addr + " dev " + i.name));
            ASSERT_TRUE(Run(std::string("ip link set ") + i.name + " up"));
        }
    }
    unsigned int Choose() {
        g_detailLog.clear();
        testing::internal::CaptureStdout();
        unsigned int ip = GetLocalIP();
        testing::internal::GetCapturedStdout();
        return ip;
    }
    static bool Logged(const std::string& text) { return g_detailLog.find(text) != std::string::npos; }
    std::vector<std::string> m_made;
};

const std::vector<Iface> kHome = {
    {"eth0", "10.0.0.5/24"},
    {"eth1", "192.168.1.5/24"},
    {"wlan0", "192.168.2.5/24"},
};

TEST_F(LocalIpTest, HighestLanClassWinsThenTheFirstListed) {
    Make(kHome);
    unsigned int ip = Choose();
    EXPECT_EQ(IpInt2Str(static_cast<int>(ip)), "192.168.1.5");
    EXPECT_EQ(g_iLocalIP, ip);
    EXPECT_TRUE(Logged(" GetLocalIP ignore lo 127.0.0.1\n"));
    EXPECT_TRUE(Logged(" ----------g_iLocalIP = 192.168.1.5\n"));
    // visited from the last listed to the first
    size_t wlan0 = g_detailLog.find(" wlan0 get a local ip 192.168.2.5\n");
    size_t eth1 = g_detailLog.find(" eth1 get a local ip 192.168.1.5\n");
    size_t eth0 = g_detailLog.find(" eth0 get a local ip 10.0.0.5\n");
    ASSERT_NE(wlan0, std::string::npos);
    ASSERT_NE(eth1, std::string::npos);
    ASSERT_NE(eth0, std::string::npos);
    EXPECT_LT(wlan0, eth1);
    EXPECT_LT(eth1, eth0);
}

TEST_F(LocalIpTest, AskedInterfaceOnly) {
    Make(kHome);
    g_specialNetcard = "wlan0";
    EXPECT_EQ(IpInt2Str(static_cast<int>(Choose())), "192.168.2.5");
    EXPECT_TRUE(Logged(" GetLocalIP ignore eth1 192.168.1.5\n"));
    EXPECT_TRUE(Logged(" ----------g_iLocalIP = 192.168.2.5\n"));

    g_specialNetcard = "wlan9";
    g_iLocalIP = 12345;
    EXPECT_EQ(Choose(), 0u);
    EXPECT_EQ(g_iLocalIP, 0u);
    EXPECT_TRUE(Logged(" GetLocalIP ignore wlan0 192.168.2.5\n"));
    EXPECT_FALSE(Logged("g_iLocalIP ="));
}

TEST_F(LocalIpTest, VirtualInterfacesAndReservedAddressesAreNeverChosen) {
    // listed before eth0 and of a higher class, so each would win if it counted
    Make({
        {"docker0", "192.168.100.1/24"},
        {"virbr0", "192.168.101.1/24"},
        {"MyDocker3", "192.168.105.1/24"},
        {"tun0", "192.168.102.1/24"},
        {"TUN7", "192.168.103.1/24"},
        {"lomo", "192.168.104.1/24"},
        {"eth5", "10.9.8.1/24"},
        {"eth6", "169.254.9.9/16"},
        {"eth0", "10.0.0.5/24"},
        {"eth7", "5.6.9.21/24"},
    });
    EXPECT_EQ(IpInt2Str(static_cast<int>(Choose())), "10.0.0.5");
    for (const char* line :
         {" GetLocalIP ignore docker0 192.168.100.1\n", " GetLocalIP ignore virbr0 192.168.101.1\n",
          " GetLocalIP ignore MyDocker3 192.168.105.1\n", " GetLocalIP ignore tun0 192.168.102.1\n",
          " GetLocalIP ignore TUN7 192.168.103.1\n", " GetLocalIP ignore lomo 192.168.104.1\n"}) {
        EXPECT_TRUE(Logged(line)) << line;
    }
    // reserved addresses are dropped without a line
    EXPECT_FALSE(Logged("10.9.8.1"));
    EXPECT_FALSE(Logged("169.254.9.9"));
    EXPECT_TRUE(Logged(" eth7 get a local ip 5.6.9.21\n"));
}

TEST_F(LocalIpTest, NoCandidateGivesZero) {
    Make({
        {"eth5", "10.9.8.1/24"},
        {"eth6", "169.254.9.9/16"},
        {"docker0", "192.168.100.1/24"},
    });
    EXPECT_EQ(Choose(), 0u);
    EXPECT_EQ(g_iLocalIP, 0u);
    EXPECT_FALSE(Logged("g_iLocalIP ="));
}

TEST_F(LocalIpTest, ReservedAddressMatchesExactly) {
    Make({{"eth0", "5.6.9.20/24"}, {"eth1", "10.9.8.10/24"}});
    // 10.9.8.10 is not the reserved 10.9.8.1; class 1 beats a public address
    EXPECT_EQ(IpInt2Str(static_cast<int>(Choose())), "10.9.8.10");
}

// A container bridge (Docker Compose names them br-<id>) outranks the LAN
// interface by class; the address the kernel uses toward the internet wins
// over it when there is a default route, and only then.
TEST_F(LocalIpTest, RouteSourceWinsOverContainerBridgesAndVpns) {
    struct SRow {
        const char* name;
        std::vector<Iface> ifaces;
        const char* defaultVia;  // gateway of the default route; null: none
        const char* defaultDev;
        const char* nic;
        const char* expected;
    };
    const SRow rows[] = {
        {"bridge beside the LAN",
         {{"eth0", "10.0.0.5/24"}, {"br-3f2a", "172.18.0.1/16"}},
         "10.0.0.1",
         "eth0",
         "",
         "10.0.0.5"},
        {"no default route: the class rule",
         {{"eth0", "10.0.0.5/24"}, {"br-3f2a", "172.18.0.1/16"}},
         nullptr,
         nullptr,
         "",
         "172.18.0.1"},
        {"interface named: unchanged",
         {{"eth0", "10.0.0.5/24"}, {"br-3f2a", "172.18.0.1/16"}},
         "10.0.0.1",
         "eth0",
         "br-3f2a",
         "172.18.0.1"},
        {"VPN interfaces beside the LAN",
         {{"eth0", "10.0.0.5/24"}, {"wg0", "192.168.77.2/24"}, {"cni0", "172.19.0.1/16"}},
         "10.0.0.1",
         "eth0",
         "",
         "10.0.0.5"},
        // the route leads through an ignored interface: the class rule
        {"default route through a tunnel",
         {{"eth0", "10.0.0.5/24"}, {"tun0", "192.168.78.2/24"}},
         "192.168.78.1",
         "tun0",
         "",
         "10.0.0.5"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        Make(row.ifaces);
        for (size_t i = 0; i < m_made.size(); ++i) {
            ASSERT_TRUE(Run("ip link set ndp" + std::to_string(i) + " up"));
        }
        if (row.defaultVia != nullptr) {
            ASSERT_TRUE(
                Run(std::string("ip route add default via ") + row.defaultVia + " dev " + row.defaultDev));
        }
        g_specialNetcard = row.nic;
        EXPECT_EQ(IpInt2Str(static_cast<int>(Choose())), row.expected);
        g_specialNetcard.clear();
        for (const std::string& name : m_made) {
            Run("ip link del " + name);
        }
        m_made.clear();
    }
}

TEST_F(LocalIpTest, OnlyTheFirstSixteenListedAddressesAreSeen) {
    // lo and e0..e14 fill the sixteen entries; e15 and e16 stay unseen
    std::vector<std::string> names;
    std::vector<std::string> addrs;
    for (int i = 0; i <= 16; ++i) {
        names.push_back("e" + std::to_string(i));
        addrs.push_back(i < 15 ? "10.0." + std::to_string(i) + ".1/24"
                               : "192.168." + std::to_string(i) + ".1/24");
    }
    std::vector<Iface> list;
    for (size_t i = 0; i < names.size(); ++i) {
        list.push_back({names[i].c_str(), addrs[i].c_str()});
    }
    Make(list);
    EXPECT_EQ(IpInt2Str(static_cast<int>(Choose())), "10.0.0.1");
    EXPECT_TRUE(Logged(" e14 get a local ip 10.0.14.1\n"));
    EXPECT_FALSE(Logged("e15"));
    EXPECT_FALSE(Logged("e16"));
}

}  // namespace
