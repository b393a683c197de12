// The firewall code against stand-in iptables and ip6tables scripts first on
// PATH (the machine's packet filter is never touched): listed rules that
// real iptables never prints, shell syntax included, are never run by a shell,
// and the signal clean-up runs its commands while the program was busy in the
// allocator and stdio.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <linux/capability.h>
#include <sys/syscall.h>

#include "app/firewall.h"
#include "app/firewall_permission.h"
#include "base/base_time.h"
#include "base/detect_state.h"
#include "base/log.h"
#include "child_process.h"
#include "standin_tools.h"
#include "support/test_support.h"

namespace {

const std::string STAND_IN = std::string(
                                 "#!/bin/sh\n"
                                 "d=$(dirname \"$0\")\n"
                                 "name=$(basename \"$0\")\n"
                                 "if [ \"$1\" = \"-S\" ]; then cat \"$d/listing.$name\"; exit 0; fi\n") +
                             fwtest::STAND_IN_RECORD_CALL;

using fwtest::ReadFile;
using fwtest::WriteFile;

class StandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = ndtest::MakeTempDir("nd_fw_standin");
        ASSERT_FALSE(m_dir.empty());
        for (const char* tool : {"iptables", "ip6tables"}) {
            WriteFile(m_dir + "/" + tool, STAND_IN, 0755);
            WriteFile(m_dir + "/listing." + tool, "");
        }
        const char* path = getenv("PATH");
        m_oldPath = path != nullptr ? path : "/usr/bin:/bin";
        setenv("PATH", (m_dir + ":" + m_oldPath).c_str(), 1);
        g_firewallCommandHook = nullptr;
        g_iptablesExpiredTime = 300;
        g_detailLog.clear();
    }
    void TearDown() override {
        setenv("PATH", m_oldPath.c_str(), 1);
        ndtest::RemoveTree(m_dir);
    }

    // Listed lines: one expired rule of each tool and rules with shell syntax
    // that would create files in the folder if a shell ever saw them.
    void WriteHostileListings(long long now) {
        std::string expired = "-A INPUT -p tcp -m tcp --dport 3000 -m comment --comment zel_nat_" +
                              std::to_string(now - 1000) + " -j ACCEPT";
        std::string tail = "-A INPUT -p tcp -m tcp --dport 3001 -m comment --comment zel_nat_1 -j ACCEPT";
        std::string listing = expired + "\n" + tail + " $(touch " + m_dir + "/pwned1)\n" + tail + "; touch " +
                              m_dir + "/pwned2\n" + tail + " `touch " + m_dir + "/pwned3`\n" + tail +
                              " && touch " + m_dir + "/pwned4\n" + tail + " > " + m_dir + "/pwned5\n" +
                              "-A INPUT -m comment --comment zel_nat_1$(touch${IFS}" + m_dir + "/pwned6)\n";
        WriteFile(m_dir + "/listing.iptables", listing);
        WriteFile(m_dir + "/listing.ip6tables", expired + "\n");
        m_expiredCall = "|-D|INPUT|-p|tcp|-m|tcp|--dport|3000|-m|comment|--comment|zel_nat_" +
                        std::to_string(now - 1000) + "|-j|ACCEPT\n";
    }

    void ExpectNothingRanByAShell() {
        for (int i = 1; i <= 6; ++i) {
            struct stat st;
            EXPECT_NE(stat((m_dir + "/pwned" + std::to_string(i)).c_str(), &st), 0) << i;
        }
    }

    std::string m_dir;
    std::string m_oldPath;
    std::string m_expiredCall;
};

TEST_F(StandInTest, ExpiryPassRunsOnlyPlainRulesAndNoShell) {
    long long now = static_cast<uint32_t>(GetUnixTime(false));
    WriteHostileListings(now);
    DelExpiredIptables();
    EXPECT_EQ(ReadFile(m_dir + "/calls"), "iptables" + m_expiredCall + "ip6tables" + m_expiredCall);
    ExpectNothingRanByAShell();
    size_t refused = 0;
    for (size_t at = g_detailLog.find("format does not support"); at != std::string::npos;
         at = g_detailLog.find("format does not support", at + 1)) {
        ++refused;
    }
    EXPECT_EQ(refused, 6u);
}

// Starts the signal test program in mode, waits until it has inserted its rule.
void StartReadyChild(const char* mode, fwtest::SChild* child, std::string* out) {
    ASSERT_TRUE(fwtest::StartChild({ND_SIGNAL_CHILD, mode, "3456"}, child));
    ASSERT_TRUE(fwtest::ReadUntil(*child, "child ready\n", out, 10000)) << *out;
}

TEST_F(StandInTest, SignalCleanUpRunsUndoAndExpiryWithoutAShell) {
    long long now = static_cast<uint32_t>(GetUnixTime(false));
    WriteHostileListings(now);
    fwtest::SChild child;
    std::string out;
    StartReadyChild("wait", &child, &out);
    std::string calls = ReadFile(m_dir + "/calls");
    ASSERT_EQ(
        calls.rfind("iptables|-t|filter|-I|INPUT|-p|tcp|--dport|3456|-j|ACCEPT|-m|comment|--comment|zel_nat_",
                    0),
        0u)
        << calls;
    std::string tag = calls.substr(calls.find("zel_nat_"));
    tag = tag.substr(0, tag.find('\n'));

    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    EXPECT_TRUE(fwtest::ReadToEnd(child, &out, 20000));
    int status = fwtest::WaitChild(&child, 20000);
    fwtest::EndChild(&child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_NE(out.find("RegisterSignals\n"), std::string::npos);
    EXPECT_NE(out.find("receive SIG 15\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PID of sender: " + std::to_string(getpid()) + "\n"), std::string::npos) << out;
    std::string undo =
        "iptables -t filter -D INPUT -p tcp --dport 3456 -j ACCEPT -m comment --comment " + tag;
    EXPECT_NE(out.find("[" + undo + "] result = 0,error = 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("format does not support\n"), std::string::npos);
    // every rule on the handler's list: the TCP rule, then the NAT type test's
    // two UDP rules, then the expiry passes. Each undo names its own insert's
    // tag: a slow machine may insert the rules in two clock seconds.
    std::string undone;
    for (const char* rule : {"tcp|--dport|3456", "udp|--dport|3457", "udp|--dport|3458"}) {
        std::string insert = std::string("iptables|-t|filter|-I|INPUT|-p|") + rule + "|-j|ACCEPT|-m|comment|--comment|";
        size_t at = calls.find(insert);
        ASSERT_NE(at, std::string::npos) << calls;
        std::string ruleTag = calls.substr(at + insert.size());
        ruleTag = ruleTag.substr(0, ruleTag.find('\n'));
        undone += std::string("iptables|-t|filter|-D|INPUT|-p|") + rule + "|-j|ACCEPT|-m|comment|--comment|" +
                  ruleTag + "\n";
    }
    EXPECT_EQ(ReadFile(m_dir + "/calls"),
              calls + undone + "iptables" + m_expiredCall + "ip6tables" + m_expiredCall);
    ExpectNothingRanByAShell();
}

// A signal after the run removed its rule (the C++ entries leave the handlers
// installed) runs the expiry pass only: the undo of a rule that is gone is
// never run again.
TEST_F(StandInTest, SignalAfterTheRuleWasRemovedRunsNoUndoAgain) {
    fwtest::SChild child;
    std::string out;
    ASSERT_TRUE(fwtest::StartChild({ND_SIGNAL_CHILD, "removed", "3458"}, &child));
    ASSERT_TRUE(fwtest::ReadUntil(child, "child ready\n", &out, 10000)) << out;
    std::string calls = ReadFile(m_dir + "/calls");
    ASSERT_NE(calls.find("|-D|INPUT|-p|tcp|--dport|3458|"), std::string::npos) << calls;

    ASSERT_EQ(kill(child.pid, SIGINT), 0);
    EXPECT_TRUE(fwtest::ReadToEnd(child, &out, 20000));
    int status = fwtest::WaitChild(&child, 20000);
    fwtest::EndChild(&child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(out.find("receive SIG 2\n"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(m_dir + "/calls"), calls) << out;
}

TEST_F(StandInTest, SignalLandingInAllocatorOrStdioStillCleansUp) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        WriteFile(m_dir + "/calls", "");
        fwtest::SChild child;
        std::string out;
        StartReadyChild("busy", &child, &out);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 37 * round));
        ASSERT_EQ(kill(child.pid, SIGTERM), 0);
        EXPECT_TRUE(fwtest::ReadToEnd(child, &out, 20000));
        // bounded: a handler stuck on a lock would be killed here and fail the test
        int status = fwtest::WaitChild(&child, 20000);
        fwtest::EndChild(&child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(out.find("receive SIG 15\n"), std::string::npos);
        EXPECT_NE(ReadFile(m_dir + "/calls").find("iptables|-t|filter|-D|INPUT|-p|tcp|--dport|3456|"),
                  std::string::npos);
    }
}

// Drops CAP_NET_ADMIN from the process's effective set (a process that is
// not root never has it); true when it is gone.
bool DropNetAdmin() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
    return syscall(SYS_capset, &header, data) == 0 && !FirewallCommandsPermitted();
}

// Without CAP_NET_ADMIN nothing runs iptables or ip6tables: no insert, no
// undo, no listing (each would only fail and print errors); the inserts say
// they did not go in and leave no undo behind.
TEST_F(StandInTest, WithoutNetAdminNoFirewallCommandRuns) {
    long long now = static_cast<uint32_t>(GetUnixTime(false));
    WriteHostileListings(now);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int wrong = DropNetAdmin() ? 0 : 1;
        std::string undo = "kept";
        wrong += AddIptables(3456, undo) ? 1 : 0;
        wrong += undo.empty() ? 0 : 1;
        wrong += OpenUdpTestPorts(3457, 3458) ? 1 : 0;
        CloseUdpTestPorts();
        DelAllIptables(undo);
        DelExpiredIptables();
        _exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(m_dir + "/calls"), "");
}

}  // namespace
