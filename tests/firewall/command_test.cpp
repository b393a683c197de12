// The command runner and text helpers of base/: the shell runner ExeCmd, the
// splitting helpers and the shell-free RunArgv the firewall code uses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/command.h"

namespace {

struct SSplitCase {
    const char* text;
    const char* delimiter;
    bool skipEmpty;
    bool noTrailingEmpty;
    std::vector<std::string> pieces;
};

TEST(SplitStringTest, Table) {
    const SSplitCase cases[] = {
        {"a\nb\n", "\n", false, true, {"a", "b"}},
        {"a\nb\n", "\n", false, false, {"a", "b", ""}},
        {"a\n\nb\n", "\n", false, true, {"a", "", "b"}},
        {"a,,b", ",", false, false, {"a", "", "b"}},
        {"a,,b", ",", true, false, {"a", "b"}},
        {",", ",", false, false, {"", ""}},
        {",", ",", true, true, {}},
        {"abc", "", false, false, {}},
        {"", ",", false, false, {}},
        {"x::y", "::", true, true, {"x", "y"}},
        {"x::y::", "::", false, false, {"x", "y", ""}},
        {"no delimiter", ",", false, false, {"no delimiter"}},
    };
    for (const SSplitCase& c : cases) {
        SCOPED_TRACE(std::string("[") + c.text + "] by [" + c.delimiter + "]");
        std::vector<std::string> pieces = {"kept"};
        SplitString(c.text, c.delimiter, pieces, c.skipEmpty, c.noTrailingEmpty);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(pieces, expected);
    }
}

TEST(Int2StrTest, BothWidths) {
    EXPECT_EQ(Int2Str(-42), "-42");
    EXPECT_EQ(Int2Str(INT_MIN), "-2147483648");
    EXPECT_EQ(Int2Str(static_cast<int64_t>(1) << 40), "1099511627776");
    EXPECT_EQ(Int2Str(static_cast<int64_t>(INT64_MIN)), "-9223372036854775808");
}

TEST(ExeCmdTest, AppendsOutputOfShellCommands) {
    std::string out = "before:";
    EXPECT_FALSE(ExeCmd(nullptr, out));
    EXPECT_EQ(out, "before:");
    EXPECT_TRUE(ExeCmd("true", out));
    EXPECT_EQ(out, "before:");
    // pipes work, the exit status is ignored, output is appended
    EXPECT_TRUE(ExeCmd("printf 'a\\nzel_nat_1\\nb\\n' | grep zel_nat_; exit 3", out));
    EXPECT_EQ(out, "before:zel_nat_1\n");
    std::string big;
    EXPECT_TRUE(ExeCmd("head -c 300000 /dev/zero | tr '\\0' x", big));
    EXPECT_EQ(big, std::string(300000, 'x'));
}

struct SWordsCase {
    const char* text;
    int count;
    std::vector<std::string> words;
};

TEST(SplitCommandWordsTest, Table) {
    const SWordsCase cases[] = {
        {"iptables -D INPUT -j ACCEPT", 5, {"iptables", "-D", "INPUT", "-j", "ACCEPT"}},
        {"  lead  and   trail  ", 3, {"lead", "and", "trail"}},
        {"", 0, {}},
        {"   ", 0, {}},
        {"a b c d e f", -1, {}},  // more than the 5 allowed here
    };
    for (const SWordsCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        const char* argv[6];
        int n = SplitCommandWords(&text[0], argv, 5);
        EXPECT_EQ(n, c.count);
        if (n >= 0) {
            EXPECT_EQ(argv[n], nullptr);
            std::vector<std::string> words(argv, argv + n);
            EXPECT_EQ(words, c.words);
        }
    }
}

TEST(RunArgvTest, StatusOutputAndPathSearch) {
    const char* exit3[] = {"sh", "-c", "exit 3", nullptr};
    int status = RunArgv(exit3, nullptr, 0, nullptr, 5000);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    const char* missing[] = {"nd-no-such-program-here", nullptr};
    EXPECT_EQ(RunArgv(missing, nullptr, 0, nullptr, 5000), 127 << 8);

    // arguments reach the program as they are: nothing is interpreted
    const char* echo[] = {"/bin/echo", "$(id)", ";", "`x`", "a|b", nullptr};
    char out[64];
    int length = -1;
    EXPECT_EQ(RunArgv(echo, out, sizeof(out), &length, 5000), 0);
    EXPECT_STREQ(out, "$(id) ; `x` a|b\n");
    EXPECT_EQ(length, 16);

    // output beyond the buffer is read and dropped, the program is not blocked
    const char* lots[] = {"head", "-c", "200000", "/dev/zero", nullptr};
    char small[8];
    EXPECT_EQ(RunArgv(lots, small, sizeof(small), &length, 5000), 0);
    EXPECT_EQ(length, 7);
}

TEST(RunArgvTest, WaitIsBounded) {
    const char* sleeper[] = {"sleep", "30", nullptr};
    auto start = std::chrono::steady_clock::now();
    int status = RunArgv(sleeper, nullptr, 0, nullptr, 200);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_LT(ms.count(), 5000);
}

// The handler of the test below: it marks the pipe when it runs in a child
// (between fork and exec), where the program's own handlers must never run.
pid_t g_testPid = 0;
int g_childMark = -1;
void MarkWhenInChild(int) {
    if (getpid() != g_testPid) {
        char mark = 'c';
        ssize_t n = write(g_childMark, &mark, 1);
        (void)n;
    }
}

// A signal the program handles (the clean-up signals) reaching a command
// between fork and exec finds the default action there, as with posix_spawn
// and system: the program's handler, and so its clean-up, never runs in the
// child. The test signals its own process group (the commands it starts
// belong to it) while it starts commands over and over, through a long PATH so
// that each child spends a while between fork and exec.
TEST(RunArgvTest, HandledSignalsNeverRunInTheChild) {
    if (getpgrp() != getpid() && setpgid(0, 0) != 0) {
        GTEST_SKIP() << "cannot lead a process group of its own";
    }
    ASSERT_EQ(getpgrp(), getpid());  // only ever signal a group that is ours alone
    int marks[2];
    ASSERT_EQ(pipe2(marks, O_NONBLOCK | O_CLOEXEC), 0);
    g_testPid = getpid();
    g_childMark = marks[1];
    struct sigaction mark;
    struct sigaction old;
    memset(&mark, 0, sizeof(mark));
    mark.sa_handler = MarkWhenInChild;
    mark.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &mark, &old);
    const char* oldPath = getenv("PATH");
    std::string savedPath = oldPath != nullptr ? oldPath : "";
    std::string path;
    for (int i = 0; i < 60; ++i) {
        path += "/nonexistent/nd-path-" + std::to_string(i) + ":";
    }
    setenv("PATH", (path + "/usr/bin:/bin").c_str(), 1);

    std::atomic<bool> stop{false};
    std::thread sender([&stop] {
        while (!stop) {
            killpg(g_testPid, SIGUSR1);
            usleep(100);
        }
    });
    const char* command[] = {"true", nullptr};
    char mark1 = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int run = 0; run < 400 && std::chrono::steady_clock::now() < until; ++run) {
        RunArgv(command, nullptr, 0, nullptr, 2000);
        if (read(marks[0], &mark1, 1) == 1) {
            break;
        }
    }
    stop = true;
    sender.join();
    struct sigaction ignore;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ignore, nullptr);  // drops a signal still pending
    sigaction(SIGUSR1, &old, nullptr);
    setenv("PATH", savedPath.c_str(), 1);
    if (mark1 == 0 && read(marks[0], &mark1, 1) != 1) {
        mark1 = 0;
    }
    close(marks[0]);
    close(marks[1]);
    EXPECT_EQ(mark1, 0) << "a handler of the program ran in a child";
}

}  // namespace
