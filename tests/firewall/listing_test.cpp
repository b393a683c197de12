// The parser of one listed rule, the expiry test and the delete command made
// from a listed rule, as tables.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "app/firewall_listing.h"

namespace {

// One row of the parse table. The expected stamp and value are compared only when hasMarker is
// true, so rows without the marker leave them as "" and 0 unchecked.
struct SParseCase {
    const char* name;
    std::string line;
    bool hasMarker;
    std::string stamp;
    // The numeric reading of the stamp: leading digits only ("12ab" gives 12), a leading minus is
    // kept, no digits give 0, and a stamp past 64 bits saturates to LLONG_MAX.
    long long value;
    const char* command;  // delete command for iptables; null: refused
};

// The expected delete command is the tool name, " -D", then everything after the first "-A". Any
// row with shell syntax, quotes, a tab, a carriage return or no "-A" at all expects refusal
// instead.
TEST(ListingLineTest, ParseAndDeleteCommandTable) {
    const SParseCase cases[] = {
        {"rule as iptables prints it",
         "-A INPUT -p tcp -m tcp --dport 3000 -m comment --comment zel_nat_1700000000 -j ACCEPT", true,
         "1700000000", 1700000000LL,
         "iptables -D INPUT -p tcp -m tcp --dport 3000 -m comment --comment zel_nat_1700000000 -j ACCEPT"},
        {"tag as the last word", "-A INPUT -p tcp -m tcp --dport 3001 -m comment --comment zel_nat_42", true,
         "42", 42, "iptables -D INPUT -p tcp -m tcp --dport 3001 -m comment --comment zel_nat_42"},
        {"tag without a number", "-A INPUT -m comment --comment zel_nat_abc -j ACCEPT", true, "abc", 0,
         "iptables -D INPUT -m comment --comment zel_nat_abc -j ACCEPT"},
        {"digits then letters", "-A INPUT -m comment --comment zel_nat_12ab -j ACCEPT", true, "12ab", 12,
         "iptables -D INPUT -m comment --comment zel_nat_12ab -j ACCEPT"},
        {"negative stamp", "-A INPUT -m comment --comment zel_nat_-5 -j ACCEPT", true, "-5", -5,
         "iptables -D INPUT -m comment --comment zel_nat_-5 -j ACCEPT"},
        {"stamp beyond 64 bits", "-A INPUT -m comment --comment zel_nat_99999999999999999999999 -j ACCEPT",
         true, "99999999999999999999999", LLONG_MAX,
         "iptables -D INPUT -m comment --comment zel_nat_99999999999999999999999 -j ACCEPT"},
        {"empty stamp", "-A INPUT -m comment --comment zel_nat_ -j ACCEPT", true, "", 0,
         "iptables -D INPUT -m comment --comment zel_nat_ -j ACCEPT"},
        {"no marker", "-A INPUT -m comment --comment other_zel_nat_5 -j ACCEPT", false, "", 0,
         "iptables -D INPUT -m comment --comment other_zel_nat_5 -j ACCEPT"},
        {"no -A", "INPUT -m comment --comment zel_nat_5 -j ACCEPT", true, "5", 5, nullptr},
        {"-A found later in the line", "x -A INPUT --comment zel_nat_5", true, "5", 5,
         "iptables -D INPUT --comment zel_nat_5"},
        {"negation and wildcard", "-A INPUT ! -s 10.0.0.0/8 -i eth+ -m comment --comment zel_nat_5 -j ACCEPT",
         true, "5", 5, "iptables -D INPUT ! -s 10.0.0.0/8 -i eth+ -m comment --comment zel_nat_5 -j ACCEPT"},
        // shell syntax and quoting never reach a command
        {"command substitution", "-A INPUT -m comment --comment zel_nat_5 -j ACCEPT $(touch /tmp/x)", true,
         "5", 5, nullptr},
        {"semicolon", "-A INPUT -m comment --comment zel_nat_5 -j ACCEPT; reboot", true, "5", 5, nullptr},
        {"backticks", "-A INPUT -m comment --comment zel_nat_5`id`", true, "5`id`", 5, nullptr},
        {"pipe and redirect", "-A INPUT --comment zel_nat_5 | tee >/tmp/x", true, "5", 5, nullptr},
        {"quoted comment", "-A INPUT -m comment --comment \"zel_nat_5 x\" -j ACCEPT", false, "", 0, nullptr},
        {"carriage return", "-A INPUT --comment zel_nat_5\r", true, "5\r", 5, nullptr},
        {"tab", "-A INPUT\t--comment zel_nat_5", true, "5", 5, nullptr},
    };
    for (const SParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // an exactly sized copy: the parser needs no terminator and reads nothing past the line
        std::vector<char> line(c.line.begin(), c.line.end());
        SListingRule rule;
        ParseListingLine(line.data(), line.size(), &rule);
        EXPECT_EQ(rule.hasMarker, c.hasMarker);
        // The "no marker" row skips these checks and still expects a command, so
        // FormatDeleteCommand does not depend on hasMarker.
        if (c.hasMarker) {
            EXPECT_EQ(std::string(rule.stamp, rule.stampLength), c.stamp);
            EXPECT_EQ(rule.stampValue, c.value);
        }
        char command[1024];
        // Refusal is checked on every row, including rows whose stamp parsed cleanly: "semicolon"
        // has stamp "5" but its tail is shell syntax.
        bool made = FormatDeleteCommand("iptables", rule, command, sizeof(command));
        EXPECT_EQ(made, c.command != nullptr);
        if (made) {
            // Compared only when a command was made, because a refused row leaves the buffer's
            // contents unspecified here.
            EXPECT_STREQ(command, c.command);
        }
    }
}

// Refusal at the size limit means no command is produced, rather than a truncated one that could
// delete a different rule.
TEST(ListingLineTest, DeleteCommandMustFitItsBuffer) {
    // "ip6tables -D" + the 1011 characters behind "-A" + terminator fill 1024 bytes exactly
    const std::string head = "-A INPUT --comment zel_nat_5 ";
    // head is 29 characters, so the lines are 1013 and 1014 long. That gives 1011 and 1012
    // characters after "-A", and commands needing 1024 and 1025 bytes: the first fits and the
    // second is refused.
    for (size_t length : {1013u, 1014u}) {
        SCOPED_TRACE(length);
        std::string line = head + std::string(length - head.size(), 'x');
        SListingRule rule;
        ParseListingLine(line.data(), line.size(), &rule);
        char command[1024];
        EXPECT_EQ(FormatDeleteCommand("ip6tables", rule, command, sizeof(command)), length == 1013u);
    }
}

// A stamp expires only when it is more than the limit older than now. With now 1700000000 and
// limit 300, stamp 1699999699 expires and 1699999700 is kept.
TEST(ListingLineTest, ExpiryBoundaries) {
    const long long now = 1700000000;
    EXPECT_TRUE(IsListingExpired(now - 301, now, 300));
    EXPECT_FALSE(IsListingExpired(now - 300, now, 300));   // exactly at the limit: kept
    EXPECT_FALSE(IsListingExpired(now + 1000, now, 300));  // in the future: kept
    EXPECT_TRUE(IsListingExpired(0, now, 300));            // no number
    // The extremes: LLONG_MIN reads as the oldest possible stamp and expires, while LLONG_MAX
    // reads as a future stamp and is kept.
    EXPECT_TRUE(IsListingExpired(LLONG_MIN, now, 300));
    EXPECT_FALSE(IsListingExpired(LLONG_MAX, now, 300));
    // With a zero limit, a rule from the current second is kept and one a second older expires.
    EXPECT_TRUE(IsListingExpired(now - 1, now, 0));
    EXPECT_FALSE(IsListingExpired(now, now, 0));
}

}  // namespace
