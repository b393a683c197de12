// The route probe, run against a stand-in traceroute first on PATH that prints
// a fixed output (nothing is sent anywhere). The target is a loopback address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/test_support.h"
#include "upnp/upnp.h"

namespace {

// Loopback target, so even a real traceroute would send nothing off the host.
const char* const kTarget = "127.0.0.9";

class RouteProbe : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = ndtest::MakeTempDir("nd-upnp-probe");
        ASSERT_FALSE(m_dir.empty());
        const char* path = getenv("PATH");
        m_oldPath = path != nullptr ? path : "";
        setenv("PATH", (m_dir + ":" + m_oldPath).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", m_oldPath.c_str(), 1);
        ndtest::RemoveTree(m_dir);
    }
    // A traceroute that records its arguments and prints output.
    void StandIn(const std::string& output) {
        std::ofstream(m_dir + "/output") << output;
        remove((m_dir + "/args").c_str());  // arguments of an earlier run must not linger
        std::string script = m_dir + "/traceroute";
        // The script overwrites the args file on each call, so Args holds only the arguments of
        // the last run.
        std::ofstream(script) << "#!/bin/sh\necho \"$@\" > '" << m_dir << "/args'\ncat '" << m_dir
                              << "/output'\n";
        chmod(script.c_str(), 0755);
    }
    std::string Args() {
        std::ifstream in(m_dir + "/args");
        std::string line;
        std::getline(in, line);
        return line;
    }
    std::string m_dir;
    std::string m_oldPath;
};

// Header line as traceroute prints it; the probe reads hops from the lines after it.
std::string Output(const std::string& hops) {
    return std::string("traceroute to ") + kTarget + " (" + kTarget + "), 4 hops max, 60 byte packets\n" +
           hops;
}

TEST_F(RouteProbe, TableOfRoutes) {
    struct Case {
        const char* name;
        std::string output;
        bool lanOnly;
        int stored;
        const char* slots[4];
    } cases[] = {
        {"silent hop between LAN routers",
         Output(" 1  router.lan (192.168.1.1)  0.4 ms  0.3 ms  0.3 ms\n 2  * * *\n"
                " 3  10.0.0.1 (10.0.0.1)  1.1 ms  1.0 ms  1.2 ms\n 4  5.6.7.1 (5.6.7.1)  2 ms\n"),
         true,
         2,
         {"192.168.1.1", nullptr, "10.0.0.1", nullptr}},
        {"public hop ends the probe",
         Output(" 1  192.168.1.1 (192.168.1.1)  0.4 ms\n 2  10.0.0.1 (10.0.0.1)  1 ms\n"
                " 3  5.6.7.1 (5.6.7.1)  2 ms\n 4  172.16.0.1 (172.16.0.1)  3 ms\n"),
         true,
         2,
         {"192.168.1.1", "10.0.0.1", nullptr, nullptr}},
        {"public hops kept without the LAN filter",
         Output(" 1  192.168.1.1 (192.168.1.1)  0.4 ms\n 2  5.6.7.1 (5.6.7.1)  2 ms !N\n"),
         false,
         2,
         {"192.168.1.1", "5.6.7.1", nullptr, nullptr}},
        {"more hops than slots",
         Output(" 1 (10.0.0.1)\n 2 (10.0.1.1)\n 3 (10.0.2.1)\n 4 (10.0.3.1)\n 5 (10.0.4.1)\n"),
         true,
         4,
         {"10.0.0.1", "10.0.1.1", "10.0.2.1", "10.0.3.1"}},
        {"unterminated parenthesis and binary noise",
         Output(" 1  (192.168.1.1\n 2  \x01\xff\x80\n 3  (10.0.0.1)\n"),
         true,
         1,
         {nullptr, nullptr, "10.0.0.1", nullptr}},
        {"no output at all", "", true, 0, {nullptr, nullptr, nullptr, nullptr}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn(c.output);
        uint32_t slots[4] = {0, 0, 0, 0};
        EXPECT_EQ(c.stored, ProbeRouteIps(slots, 4, kTarget, c.lanOnly));
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(c.slots[i] != nullptr ? inet_addr(c.slots[i]) : 0u, slots[i]) << "slot " << i;
        }
        // a command that printed nothing is asked once more without the wait option
        EXPECT_EQ(std::string(c.output.empty() ? "-m 4 " : "-m 4 -w 0.4,3,10 ") + kTarget, Args());
    }
}

// A traceroute that knows no wait option prints only its usage, on standard
// error: the probe asks it once more without the option and reads its hops.
TEST_F(RouteProbe, ToolWithoutTheWaitOptionIsAskedThePlainWay) {
    std::ofstream(m_dir + "/output") << Output(" 1  192.168.1.1 (192.168.1.1)  0.4 ms\n 2  * * *\n");
    std::string script = m_dir + "/traceroute";
    // Appends each call's arguments, so both calls stay on record in order; any call carrying -w
    // gets only a usage line on standard error and exit status 2.
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << m_dir << "/calls'\n"
                          << "case \"$*\" in *-w*) echo 'usage: traceroute host' >&2; exit 2;; esac\n"
                          << "cat '" << m_dir << "/output'\n";
    chmod(script.c_str(), 0755);
    uint32_t slots[4] = {0, 0, 0, 0};
    // Hop 2 is silent, so only hop 1 is stored.
    EXPECT_EQ(1, ProbeRouteIps(slots, 4, kTarget, true));
    EXPECT_EQ(inet_addr("192.168.1.1"), slots[0]);
    EXPECT_EQ(0u, slots[1]);
    std::ifstream in(m_dir + "/calls");
    std::string first;
    std::string second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(std::string("-m 4 -w 0.4,3,10 ") + kTarget, first);
    EXPECT_EQ(std::string("-m 4 ") + kTarget, second);
}

TEST_F(RouteProbe, BadArgumentsRunNothing) {
    StandIn(Output(" 1 (192.168.1.1)\n"));
    uint32_t slots[4] = {0, 0, 0, 0};
    EXPECT_EQ(0, ProbeRouteIps(slots, 4, "", true));
    EXPECT_EQ(0, ProbeRouteIps(slots, 4, nullptr, true));
    EXPECT_EQ(0, ProbeRouteIps(nullptr, 4, kTarget, true));
    EXPECT_EQ(0, ProbeRouteIps(slots, 0, kTarget, true));
    EXPECT_EQ("", Args());
}

}  // namespace
