// The command runner and text helpers of base/: the shell runner ExeCmd, the
// splitting helpers and the shell-free RunArgv the firewall code uses.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <climits>
#include <string>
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

}  // namespace
