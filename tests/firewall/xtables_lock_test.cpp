// Firewall commands beside other holders of the xtables lock, against stand-in
// iptables and ip6tables first on PATH that behave like the legacy backend
// without -w: a command that finds the lock taken fails at once with status 4
// ("Another app is currently holding the xtables lock"). natdetect --json runs
// its IPv6 side in a second process beside the IPv4 runs, so its own two
// processes meet there, and so may any other program that changes the filter.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/firewall.h"
#include "app/firewall_lock.h"
#include "base/detect_state.h"
#include "base/log.h"
#include "standin_tools.h"
#include "support/test_support.h"

namespace {

// Takes the shared lock like the legacy tools (both share one), holds it for
// ND_HOLD seconds while it "works", records what it did; "busy" when it found
// the lock taken.
const std::string STAND_IN =
    std::string(
        "#!/bin/sh\n"
        "d=$(dirname \"$0\")\n"
        "name=$(basename \"$0\")\n"
        "exec 9>>\"$d/xtables.lock\"\n"
        "if ! flock -n 9; then\n"
        "  echo \"$name $*\" >> \"$d/busy\"\n"
        "  echo 'Another app is currently holding the xtables lock. Perhaps you want to use the -w option?' >&2\n"
        "  exit 4\n"
        "fi\n"
        "sleep \"${ND_HOLD:-0}\"\n"
        "if [ \"$1\" = \"-S\" ]; then exit 0; fi\n") +
    fwtest::STAND_IN_RECORD_CALL;

using fwtest::ReadFile;

size_t CountLines(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

class XtablesLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = ndtest::MakeTempDir("nd_fw_xtables");
        ASSERT_FALSE(m_dir.empty());
        for (const char* tool : {"iptables", "ip6tables"}) {
            fwtest::WriteFile(m_dir + "/" + tool, STAND_IN, 0755);
        }
        const char* path = getenv("PATH");
        m_oldPath = path != nullptr ? path : "/usr/bin:/bin";
        setenv("PATH", (m_dir + ":" + m_oldPath).c_str(), 1);
        m_lockPath = m_dir + "/natdetect.lock";
        g_firewallLockPath = m_lockPath.c_str();
        g_firewallCommandHook = nullptr;
        g_useIpv6 = false;
        g_detailLog.clear();
    }
    void TearDown() override {
        g_firewallLockPath = FIREWALL_LOCK_PATH;
        g_useIpv6 = false;
        unsetenv("ND_HOLD");
        setenv("PATH", m_oldPath.c_str(), 1);
        ndtest::RemoveTree(m_dir);
    }

    // Another program holds the xtables lock for holdMs from now on.
    std::thread HoldXtablesLock(int holdMs) {
        int fd = open((m_dir + "/xtables.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(flock(fd, LOCK_EX), 0);
        return std::thread([fd, holdMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
            close(fd);
        });
    }

    std::string m_dir;
    std::string m_oldPath;
    std::string m_lockPath;
};

// A rule inserted while another program holds the lock still goes in, and
// its undo, run while the lock is held again, still removes it.
TEST_F(XtablesLockTest, InsertAndUndoWaitOutAnotherHolder) {
    std::string undo;
    std::thread holder = HoldXtablesLock(400);
    bool inserted = AddIptables(3456, undo);
    holder.join();
    EXPECT_TRUE(inserted) << g_detailLog;
    std::thread again = HoldXtablesLock(400);
    DelAllIptables(undo);
    again.join();
    std::string calls = ReadFile(m_dir + "/calls");
    EXPECT_EQ(CountLines(calls, "iptables|-t|filter|-I|INPUT|-p|tcp|--dport|3456|"), 1u) << calls;
    EXPECT_EQ(CountLines(calls, "iptables|-t|filter|-D|INPUT|-p|tcp|--dport|3456|"), 1u) << calls;
    EXPECT_NE(ReadFile(m_dir + "/busy"), "");  // the holder was met, and waited out
    EXPECT_NE(g_detailLog.find("] result = 0,error = "), std::string::npos);
}

// The two processes of one command (the IPv4 runs and the IPv6 side) never
// meet at the xtables lock: their firewall commands take turns.
TEST_F(XtablesLockTest, TwoProcessesTakeTurns) {
    setenv("ND_HOLD", "0.03", 1);
    const int rules = 6;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        g_useIpv6 = true;
    }
    int failed = 0;
    for (int i = 0; i < rules; ++i) {
        std::string undo;
        if (!AddIptables(4000 + i, undo)) {
            ++failed;
        }
        DelAllIptables(undo);
    }
    if (child == 0) {
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(m_dir + "/busy"), "");
    std::string calls = ReadFile(m_dir + "/calls");
    for (const char* tool : {"\niptables|", "\nip6tables|"}) {
        EXPECT_EQ(CountLines("\n" + calls, std::string(tool) + "-t|filter|-I|"), static_cast<size_t>(rules));
        EXPECT_EQ(CountLines("\n" + calls, std::string(tool) + "-t|filter|-D|"), static_cast<size_t>(rules));
    }
}

}  // namespace
