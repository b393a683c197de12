// Firewall command texts and the expiry pass, with the commands recorded by the
// firewall module's test hook instead of being run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/firewall.h"
#include "app/firewall_exec.h"
#include "base/base_time.h"
#include "base/detect_state.h"
#include "base/log.h"

namespace {

// State shared between a test and the command hook: what the hook saw, and what it answers.
struct SRecorder {
    std::vector<std::string> commands;
    std::vector<std::string> storedAtInsert;  // the UDP undo slots when an insert ran
    int status = 0;                           // what every command returns
    std::string listing4;  // what "iptables -S INPUT | grep zel_nat_" prints
    std::string listing6;
    std::string undoAtInsert;  // g_iptablesUndoCommand when the insert ran
};

// The hook is a plain function with no context argument, so it reaches the fixture's recorder
// through this global, which SetUp sets and TearDown clears.
SRecorder* g_recorder = nullptr;

// Records each command instead of running it. For an insert, it also copies the undo state as it
// stands at that moment, which lets the tests show that the undo was stored before the insert ran.
int Record(const char* command, char* output, int size) {
    g_recorder->commands.push_back(command);
    if (strstr(command, " -I INPUT ") != nullptr) {
        g_recorder->undoAtInsert = g_iptablesUndoCommand;
        g_recorder->storedAtInsert.push_back(std::string(StoredUndoCommand(UNDO_UDP_FIRST)) + "|" +
                                             StoredUndoCommand(UNDO_UDP_SECOND));
    }
    if (output != nullptr) {
        // The listing is chosen by the command's tool name, so one recorder can serve passes over
        // both families.
        const std::string& listing =
            strncmp(command, "ip6tables", 9) == 0 ? g_recorder->listing6 : g_recorder->listing4;
        // snprintf cuts the listing to the caller's size, always with a terminating zero.
        snprintf(output, static_cast<size_t>(size), "%s", listing.c_str());
    }
    return g_recorder->status;
}

class FirewallHookTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_recorder = &m_recorder;
        g_firewallCommandHook = Record;
        g_useIpv6 = false;
        // An expiry limit of 300 seconds, which the expiry table's rows at -301 and -300 are built
        // around.
        g_iptablesExpiredTime = 300;
        g_iptablesUndoCommand.clear();
        g_detailLog.clear();
    }
    void TearDown() override {
        g_firewallCommandHook = nullptr;
        g_recorder = nullptr;
        g_useIpv6 = false;
    }
    SRecorder m_recorder;
};

long long Now() {
    // Seconds cut to 32 bits; expected stamps are built from this value.
    return static_cast<uint32_t>(GetUnixTime(false));
}

// One line in the form of "iptables -S" output; replacing its leading "-A" with "-D" gives the
// delete command the expiry pass is expected to run.
std::string Listed(int port, const std::string& stamp) {
    return "-A INPUT -p tcp -m tcp --dport " + std::to_string(port) + " -m comment --comment zel_nat_" +
           stamp + " -j ACCEPT";
}

TEST_F(FirewallHookTest, AddIptablesStoresUndoBeforeInsertingForBothFamilies) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "ip6tables" : "iptables");
        m_recorder.commands.clear();
        g_useIpv6 = v6;
        const char* tool = v6 ? "ip6tables" : "iptables";
        long long before = Now();
        AddIptables(3000, g_iptablesUndoCommand);
        long long after = Now();
        ASSERT_EQ(m_recorder.commands.size(), 1u);
        bool matched = false;
        // The stamp is read somewhere between before and after, so every second in that range is
        // tried as a match for the recorded insert.
        for (long long t = before; t <= after; ++t) {
            char insert[1024];
            char undo[1024];
            snprintf(insert, sizeof(insert),
                     "%s -t filter -I INPUT -p tcp --dport 3000 -j ACCEPT -m comment --comment zel_nat_%lld",
                     tool, t);
            snprintf(undo, sizeof(undo),
                     "%s -t filter -D INPUT -p tcp --dport 3000 -j ACCEPT -m comment --comment zel_nat_%lld",
                     tool, t);
            if (m_recorder.commands[0] == insert) {
                matched = true;
                EXPECT_EQ(g_iptablesUndoCommand, undo);
                // Shows that the undo text was already in place when the insert command ran.
                EXPECT_EQ(m_recorder.undoAtInsert, undo);
                EXPECT_NE(g_detailLog.find(std::string("[") + insert + "] result = 0,error = 0\n"),
                          std::string::npos);
            }
        }
        EXPECT_TRUE(matched) << m_recorder.commands[0];
    }
}

// The NAT type test's ports: a rule like the TCP one for each, in the family
// of the run, its undo stored before the insert; closing runs both undo
// commands once and empties their slots. false when an insert fails.
TEST_F(FirewallHookTest, UdpTestPortsOpenAndCloseInTheRunsFamily) {
    for (bool v6 : {false, true}) {
        // 256 is the wait status of an exit with code 1, so the second run makes both inserts
        // fail.
        for (int status : {0, 256}) {
            SCOPED_TRACE(std::string(v6 ? "ip6tables" : "iptables") + " status " + std::to_string(status));
            m_recorder = SRecorder();
            m_recorder.status = status;
            g_useIpv6 = v6;
            const std::string tool = v6 ? "ip6tables" : "iptables";
            long long before = Now();
            EXPECT_EQ(OpenUdpTestPorts(40000, 40001), status == 0);
            long long after = Now();
            ASSERT_EQ(m_recorder.commands.size(), 2u);
            std::string tag;
            for (long long t = before; t <= after && tag.empty(); ++t) {
                std::string candidate = "zel_nat_" + std::to_string(t);
                if (m_recorder.commands[0].find(candidate) != std::string::npos) {
                    tag = candidate;
                }
            }
            ASSERT_FALSE(tag.empty()) << m_recorder.commands[0];
            auto rule = [&](const char* op, int port) {
                return tool + " -t filter " + op + " INPUT -p udp --dport " + std::to_string(port) +
                       " -j ACCEPT -m comment --comment " + tag;
            };
            EXPECT_EQ(m_recorder.commands, (std::vector<std::string>{rule("-I", 40000), rule("-I", 40001)}));
            // At the first insert, only the first slot holds its undo; at the second insert, both
            // slots do. Each undo is stored before its own insert.
            EXPECT_EQ(m_recorder.storedAtInsert,
                      (std::vector<std::string>{rule("-D", 40000) + "|",
                                                rule("-D", 40000) + "|" + rule("-D", 40001)}));
            // The insert is logged with its status even when it fails.
            EXPECT_NE(g_detailLog.find("[" + rule("-I", 40001) + "] result = " + std::to_string(status)),
                      std::string::npos);

            m_recorder.commands.clear();
            CloseUdpTestPorts();
            EXPECT_EQ(m_recorder.commands, (std::vector<std::string>{rule("-D", 40000), rule("-D", 40001)}));
            EXPECT_STREQ(StoredUndoCommand(UNDO_UDP_FIRST), "");
            EXPECT_STREQ(StoredUndoCommand(UNDO_UDP_SECOND), "");
            m_recorder.commands.clear();
            // With both slots already empty, a second close runs no command.
            CloseUdpTestPorts();
            EXPECT_TRUE(m_recorder.commands.empty());
        }
    }
}

TEST_F(FirewallHookTest, AddIptablesTellsWhetherTheInsertWentIn) {
    EXPECT_TRUE(AddIptables(3000, g_iptablesUndoCommand));
    // 1 << 8 is an exit with code 1; -1 is a runner that could not run the command. Both count as
    // a failed insert.
    m_recorder.status = 1 << 8;
    EXPECT_FALSE(AddIptables(3000, g_iptablesUndoCommand));
    m_recorder.status = -1;
    EXPECT_FALSE(AddIptables(3000, g_iptablesUndoCommand));
}

TEST_F(FirewallHookTest, DelAllRunsUndoWhenSetThenBothListings) {
    // An empty undo runs no undo command. The listings of both families still run, even with
    // g_useIpv6 false.
    DelAllIptables("");
    std::vector<std::string> listings = {"iptables -S INPUT | grep zel_nat_",
                                         "ip6tables -S INPUT | grep zel_nat_"};
    EXPECT_EQ(m_recorder.commands, listings);

    m_recorder.commands.clear();
    const std::string undo =
        "iptables -t filter -D INPUT -p tcp --dport 9 -j ACCEPT -m comment --comment zel_nat_1";
    DelAllIptables(undo);
    // The undo command, then the two listings.
    ASSERT_EQ(m_recorder.commands.size(), 3u);
    EXPECT_EQ(m_recorder.commands[0], undo);
    EXPECT_NE(g_detailLog.find("[" + undo + "] result = 0,error = 0\n"), std::string::npos);
}

struct SExpiryRow {
    std::string line;
    std::string deleted;  // the delete command, empty when the line stays
};

TEST_F(FirewallHookTest, ExpiryPassTable) {
    // Up to three attempts, because the row exactly at the limit is only judged rightly when the
    // clock stays within one second.
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_recorder.commands.clear();
        g_detailLog.clear();
        long long now = Now();
        auto stamp = [now](long long delta) { return std::to_string(now + delta); };
        // Expected: stamps more than 300 seconds old are deleted, and 300 is kept. The stamp "abc"
        // is read as 0 and deleted. A line without "-j ACCEPT" is deleted too. A line whose marker
        // is not at the start of the word, or that lacks "-A", is kept. The three lines with shell
        // characters carry stamp 1, long expired, so the fact that they are kept shows they are
        // refused.
        const std::vector<SExpiryRow> rows4 = {
            {Listed(3000, stamp(-301)), "iptables -D" + Listed(3000, stamp(-301)).substr(2)},
            {Listed(3001, stamp(-300)), ""},  // exactly at the limit
            {Listed(3002, stamp(1000)), ""},  // in the future
            {Listed(3003, "abc"), "iptables -D" + Listed(3003, "abc").substr(2)},
            {"-A INPUT -p tcp -m tcp --dport 3004 -m comment --comment zel_nat_" + stamp(-1000),
             "iptables -D INPUT -p tcp -m tcp --dport 3004 -m comment --comment zel_nat_" + stamp(-1000)},
            {"-A INPUT -m comment --comment my_zel_nat_1 -j ACCEPT", ""},  // no marker
            {"", ""},
            {"INPUT -m comment --comment zel_nat_1 -j ACCEPT", ""},  // no -A
            {Listed(3005, "1") + " $(touch /tmp/nd_fw_pwned)", ""},
            {Listed(3006, "1") + "; touch /tmp/nd_fw_pwned", ""},
            {Listed(3007, "1") + " `touch /tmp/nd_fw_pwned`", ""},
        };
        // The IPv6 listing is processed even though the fixture leaves g_useIpv6 false.
        const std::vector<SExpiryRow> rows6 = {
            {Listed(3100, stamp(-400)), "ip6tables -D" + Listed(3100, stamp(-400)).substr(2)},
            {Listed(3101, stamp(-10)), ""},
        };
        m_recorder.listing4.clear();
        m_recorder.listing6.clear();
        std::vector<std::string> expected = {"iptables -S INPUT | grep zel_nat_"};
        for (const SExpiryRow& r : rows4) {
            m_recorder.listing4 += r.line + "\n";
            if (!r.deleted.empty()) {
                expected.push_back(r.deleted);
            }
        }
        expected.push_back("ip6tables -S INPUT | grep zel_nat_");
        for (const SExpiryRow& r : rows6) {
            m_recorder.listing6 += r.line + "\n";
            if (!r.deleted.empty()) {
                expected.push_back(r.deleted);
            }
        }
        DelExpiredIptables();
        // If a second passed, the expected list may be wrong, so the attempt is thrown away.
        if (Now() != now) {
            continue;  // a second passed: the limit case may have moved
        }
        EXPECT_EQ(m_recorder.commands, expected);
        for (const SExpiryRow& r : rows4) {
            EXPECT_NE(g_detailLog.find("line: [" + r.line + "]\n"), std::string::npos) << r.line;
        }
        EXPECT_NE(g_detailLog.find("get timestamp str: abc\n"), std::string::npos);
        // The log line for the "abc" row: stamp 0, the current time, and the limit.
        EXPECT_NE(g_detailLog.find("0, " + std::to_string(now) + ", 300\n"), std::string::npos);
        // Index 7 is the line without "-A", and index 8 is the one with "$(...)".
        EXPECT_NE(g_detailLog.find("[" + rows4[7].line + "] format does not support\n"), std::string::npos);
        EXPECT_NE(g_detailLog.find("[" + rows4[8].line + "] format does not support\n"), std::string::npos);
        EXPECT_NE(g_detailLog.find("[" + rows4[0].deleted + "] result = 0,error = 0\n"), std::string::npos);
        return;
    }
    FAIL() << "the clock never stayed within one second";
}

TEST_F(FirewallHookTest, ListingThatCannotRunEndsThePass) {
    // A lambda with no capture converts to the hook's plain function pointer. Returning -1 makes
    // every listing fail.
    g_firewallCommandHook = [](const char* command, char*, int) {
        g_recorder->commands.push_back(command);
        return -1;
    };
    DelExpiredIptables();
    std::vector<std::string> listings = {"iptables -S INPUT | grep zel_nat_",
                                         "ip6tables -S INPUT | grep zel_nat_"};
    // A failed listing runs no deletes for its family, and the other family's listing still runs.
    EXPECT_EQ(m_recorder.commands, listings);
}

}  // namespace
