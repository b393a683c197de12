// The server's limits without sockets: places per network (connections and
// connect-backs), connect-back ports per source, nested IPv6 request budgets,
// the key format, the request checks and the refusal counts.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "peer_text.h"
#include "server/connect_back.h"
#include "server/net_counts.h"
#include "server/peer_address.h"
#include "server/port_budget.h"
#include "server/rate_limit.h"
#include "server/refusal_log.h"
#include "server/request_handler.h"
#include "server/sign_key.h"

namespace {

using ndserver::Peer;

// Fourteen lower-case hex characters, a well-formed signing key.
const char* const KEY = "5c1e8b07a3d94f";
// The "now" given to the request checks, in seconds.
const int64_t NOW = 1700000000;
// md5sum of "5c1e8b07a3d94f&1700003600&<path>", characters 13..20, and the expiry.
const char* const ADDR_TOKEN = "b10feee41700003600";
const char* const CONN_TOKEN = "6efdeef81700003600";

std::string Hex(unsigned value) {
    char text[16];
    // Lower-case hex without padding, the form IPv6 groups take: Hex(0x111) is "111".
    snprintf(text, sizeof(text), "%x", value);
    return text;
}

TEST(ServerNetCounts, NetworksShareTheirPlaces) {
    struct SCase {
        const char* name;
        std::string (*address)(unsigned i);  // the i-th requester
        // Each requester asks twice, so 100 requesters make 200 attempts.
        unsigned places;                     // places 100 requesters get together (limit 2)
    };
    // For the /56 case the fourth group runs from 0x111 to 0x174, all sharing the high byte 01 and
    // so one /56, yet each is a separate /64: 4 budgets of 2 give 8. In the /48 case Hex(i * 256)
    // puts i in the high byte, making a separate /56 for each i inside 2001:db8:7::/48: 16 budgets
    // of 2 give 32.
    const SCase cases[] = {
        {"one IPv4 address", [](unsigned) { return std::string("5.6.7.2"); }, 2},
        {"many addresses of one /24", [](unsigned i) { return "5.6.7." + std::to_string(i); }, 2},
        {"one IPv6 /64", [](unsigned i) { return "2001:db8:0:1::" + Hex(i); }, 2},
        {"/64s of one /56 get 4 /64 budgets",
         [](unsigned i) { return "2001:db8:0:1" + Hex(0x10 + i) + "::1"; }, 8},
        {"/56s of one /48 get 16 /64 budgets",
         [](unsigned i) { return "2001:db8:7:" + Hex(i * 256) + "::1"; }, 32},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CNetCounts counts(2);
        unsigned taken = 0;
        for (unsigned i = 1; i <= 100; ++i) {
            // each requester tries twice
            taken += counts.Acquire(Peer(c.address(i).c_str())) ? 1 : 0;
            taken += counts.Acquire(Peer(c.address(i).c_str())) ? 1 : 0;
        }
        EXPECT_EQ(c.places, taken);
        // a neighbour network is not held back
        EXPECT_TRUE(counts.Acquire(Peer("5.6.8.2")));
        // A different /48 from every address above, both 2001:db8:0:: and 2001:db8:7::.
        EXPECT_TRUE(counts.Acquire(Peer("2001:db8:1::1")));
    }
}

TEST(ServerNetCounts, ConnectBackPlacesOfWiderIpv6PrefixesAreSharesOfAll) {
    struct SCase {
        const char* name;
        unsigned maxActive, per56, per48;  // settings (0: derived)
        unsigned wantPer56, wantPer48;
    };
    // 1000 / 16 rounds down from 62.5 to 62, and 1000 / 4 is 250; 3 / 16 and 3 / 4 are both 0 and
    // come out as 1.
    const SCase cases[] = {
        {"defaults: a sixteenth and a quarter of 128", 128, 0, 0, 8, 32},
        {"derived from another total", 1000, 0, 0, 62, 250},
        {"never none", 3, 0, 0, 1, 1},
        {"set", 128, 3, 5, 3, 5},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        SConnectLimits limits;
        limits.m_maxActive = c.maxActive;
        limits.m_maxPer56 = c.per56;
        limits.m_maxPer48 = c.per48;
        const SNetLimits net = ConnectNetLimits(limits);
        // The /64 share is the per-network setting itself, never derived.
        EXPECT_EQ(limits.m_maxPerNet, net.m_per64);
        EXPECT_EQ(c.wantPer56, net.m_per56);
        EXPECT_EQ(c.wantPer48, net.m_per48);
    }
    // at the defaults, two /48s or eight /56s hold half of the 128 places, the
    // /64s inside them each at most their own 4
    CNetCounts counts(ConnectNetLimits(SConnectLimits()));
    unsigned taken48 = 0;
    unsigned taken56 = 0;
    for (unsigned i = 0; i < 256; ++i) {
        // /64s spread over the /56s of two /48s; /64s of eight /56s in eight /48s
        taken48 += counts.Acquire(Peer(("2001:db8:" + Hex(1 + i % 2) + ":" + Hex(i * 16) + "::1").c_str()));
        // The third group 10..17 picks eight /48s; the fourth group i / 8 stays below 0x100, so
        // each /48 holds one /56 with 32 /64s, and 8 times 8 gives 64.
        taken56 += counts.Acquire(Peer(("2001:db8:1" + Hex(i % 8) + ":" + Hex(i / 8) + "::1").c_str()));
    }
    EXPECT_EQ(64u, taken48);
    EXPECT_EQ(64u, taken56);
    for (int i = 0; i < 8; ++i) {
        // 2001:db8:99:: lies outside every /48 used above.
        EXPECT_TRUE(counts.Acquire(Peer("2001:db8:99::1")) == (i < 4)) << "a /64 of its own network: its 4";
    }
}

TEST(ServerNetCounts, ReleasedPlacesAreFreeAgainAndForgotten) {
    CNetCounts counts(1);
    SPeerAddress a = Peer("5.6.7.2");
    SPeerAddress v6 = Peer("2001:db8::1");
    ASSERT_TRUE(counts.Acquire(a));
    ASSERT_TRUE(counts.Acquire(v6));
    EXPECT_TRUE(counts.Full(Peer("5.6.7.9")));
    EXPECT_FALSE(counts.Acquire(Peer("5.6.7.9")));
    // A single IPv4 address counts only under its /24, while an IPv6 one counts under its /64, /56
    // and /48.
    EXPECT_EQ(4u, counts.Networks());  // a /24, and a /64 with its /56 and /48
    counts.Release(a);
    counts.Release(v6);
    EXPECT_EQ(0u, counts.Networks()) << "no memory kept for networks with nothing open";
    EXPECT_FALSE(counts.Full(Peer("5.6.7.9")));
    EXPECT_TRUE(counts.Acquire(Peer("5.6.7.9")));
    // A limit of 0 means no limit at all, even for one address acquiring again and again.
    CNetCounts unlimited(0);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(unlimited.Acquire(a));
    }
}

TEST(ServerPortBudget, DistinctPortsPerSourceAndMinute) {
    // Up to 3 distinct ports per source; the times passed are milliseconds, so 60000 after the
    // first call starts a new minute.
    CPortBudget budget(3, 1000);
    SPeerAddress source = Peer("5.6.7.2");
    EXPECT_TRUE(budget.Allow(source, 1000, 0));
    EXPECT_TRUE(budget.Allow(source, 1001, 10));
    EXPECT_TRUE(budget.Allow(source, 1002, 20));
    EXPECT_FALSE(budget.Allow(source, 1003, 30)) << "a fourth port within the minute";
    EXPECT_TRUE(budget.Allow(source, 1001, 40)) << "a port already dialled may be dialled again";
    EXPECT_TRUE(budget.Allow(Peer("5.6.7.3"), 1003, 50)) << "another address has its own budget";
    // All four addresses lie in 2001:db8::/64; the first three calls succeed and the fourth, a
    // fourth port, is refused.
    EXPECT_FALSE(budget.Allow(Peer("2001:db8::1"), 7, 0) && budget.Allow(Peer("2001:db8::2"), 8, 0) &&
                 budget.Allow(Peer("2001:db8::3"), 9, 0) && budget.Allow(Peer("2001:db8::4"), 10, 0))
        << "one IPv6 /64 is one source";
    EXPECT_TRUE(budget.Allow(source, 1003, 60000)) << "a new minute";
}

TEST(ServerPortBudget, AFullTableForgetsItsOldestSourceAndNeverRefusesANewOne) {
    // A table of at most 4 sources, each allowed 2 ports.
    CPortBudget budget(2, 4);
    char text[32];
    for (int i = 1; i <= 4; ++i) {
        snprintf(text, sizeof(text), "5.6.7.%d", i);
        EXPECT_TRUE(budget.Allow(Peer(text), 80, 1000 + i));
        EXPECT_TRUE(budget.Allow(Peer(text), 81, 1000 + i));
    }
    // all four are within their minute
    EXPECT_TRUE(budget.Allow(Peer("5.6.7.99"), 80, 2000)) << "a new source in a full table";
    EXPECT_EQ(4u, budget.Sources());
    EXPECT_FALSE(budget.Allow(Peer("5.6.7.2"), 82, 2001)) << "the second oldest is still remembered";
    EXPECT_TRUE(budget.Allow(Peer("5.6.7.1"), 82, 2002)) << "the oldest was forgotten: a fresh budget";
    EXPECT_EQ(4u, budget.Sources());
}

TEST(ServerPortBudget, SourcesAreForgottenWhenTheirMinuteIsOverAndCheckRecordsNothing) {
    CPortBudget budget(1, 100000);
    char text[32];
    for (int i = 0; i < 1000; ++i) {
        snprintf(text, sizeof(text), "5.6.%d.%d", i / 250, 1 + i % 250);
        ASSERT_TRUE(budget.Allow(Peer(text), 80, 1000));
    }
    EXPECT_EQ(1000u, budget.Sources());
    // each call forgets a few of those whose minute is over, never all at once
    EXPECT_TRUE(budget.Check(Peer("5.7.0.1"), 80, 61000));
    EXPECT_LT(budget.Sources(), 1000u);
    EXPECT_GT(budget.Sources(), 900u);
    for (int i = 0; i < 1000 && budget.Sources() > 0; ++i) {
        budget.Check(Peer("5.7.0.1"), 80, 61000);
    }
    EXPECT_EQ(0u, budget.Sources()) << "checks record nothing";
    // a source that comes back after its minute starts afresh
    SPeerAddress source = Peer("5.6.7.2");
    EXPECT_TRUE(budget.Allow(source, 80, 70000));
    // With a budget of 1, a second port within the minute is refused by Check just as by Allow.
    EXPECT_FALSE(budget.Check(source, 81, 70001));
    EXPECT_FALSE(budget.Allow(source, 81, 70001));
    EXPECT_TRUE(budget.Allow(source, 81, 130000));
    // The minute that began at 130000 already holds port 81, so port 80 no longer counts as
    // dialled.
    EXPECT_FALSE(budget.Allow(source, 80, 130001));
    EXPECT_EQ(1u, budget.Sources());
}

TEST(ServerRateLimit, WiderIpv6PrefixesGetMoreThanOneHomeButFarLessThanTheirSize) {
    struct SCase {
        const char* name;
        std::string (*address)(unsigned i);  // the i-th requester
        unsigned allowed;                    // requests allowed at once, burst 2 per /64
    };
    // The /56 case pads i below 16 so that every fourth group has three digits, 101 through 1c8,
    // all with high byte 01. The /48 case makes a separate /56 for each i. The IPv4 case makes one
    // request per address, each within its own burst, so all 200 pass.
    const SCase cases[] = {
        {"one /64", [](unsigned i) { return "2001:db8:0:1::" + std::to_string(i); }, 2},
        {"many /64s of one /56",
         [](unsigned i) { return "2001:db8:0:1" + std::string(i < 16 ? "0" : "") + Hex(i) + "::1"; }, 8},
        {"many /64s of one /48", [](unsigned i) { return "2001:db8:0:" + Hex(i * 256) + "::1"; }, 32},
        {"IPv4 addresses of one /24 are separate sources",
         [](unsigned i) { return "5.6.7." + std::to_string(i); }, 200},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A burst of 2 per /64; every request comes at the same time, 1000, so no budget refills.
        CRateLimiter limiter(65536, 1, 2);
        unsigned allowed = 0;
        for (unsigned i = 1; i <= 200; ++i) {
            allowed += limiter.Allow(Peer(c.address(i).c_str()), 1000) ? 1 : 0;
        }
        EXPECT_EQ(c.allowed, allowed);
    }
    // a /64 over its own budget does not use up its /48's
    CRateLimiter limiter(65536, 1, 2);
    for (int i = 0; i < 100; ++i) {
        limiter.Allow(Peer("2001:db8:5:1::1"), 1000);
    }
    // 2001:db8:5:2:: is a different /64 in the same /48 as the 100 requests above.
    EXPECT_TRUE(limiter.Allow(Peer("2001:db8:5:2::1"), 1000));
}

TEST(ServerSignKey, OnlyFourteenLowerCaseHexCharacters) {
    struct SCase {
        std::string key;
        bool ok;
    };
    const SCase cases[] = {
        {"0123456789abcd", true},
        {"5c1e8b07a3d94f", true},
        {"0123456789ABCD", false},
        {"0123456789abc", false},
        {"0123456789abcde", false},
        {"0123456789abcg", false},
        {"", false},
        {"0123456789abc\n", false},
        {std::string("0123456789abc\0", 14), false},
        {"HELLO world!!!", false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.ok, IsWellFormedSignKey(c.key));
    }
}

TEST(ServerRequestCheck, MethodPathTokenAndPortInThatOrder) {
    struct SCase {
        const char* name;
        const char* method;
        const char* path;
        const char* token;
        const char* port;
        // Refusals found before the path is known leave target at 0; later ones have already set
        // it.
        int expected;  // -1: served
        int target;
    };
    const SCase cases[] = {
        {"address query", "GET", "/get_addr", ADDR_TOKEN, nullptr, -1, REQUEST_ADDR},
        {"HEAD too", "HEAD", "/get_addr", ADDR_TOKEN, nullptr, -1, REQUEST_ADDR},
        {"connect-back", "GET", "/tcpconn", CONN_TOKEN, "2345", -1, REQUEST_CONNECT},
        {"other method", "POST", "/get_addr", ADDR_TOKEN, nullptr, REFUSED_METHOD, 0},
        {"lower-case method", "get", "/get_addr", ADDR_TOKEN, nullptr, REFUSED_METHOD, 0},
        {"other path", "GET", "/", ADDR_TOKEN, nullptr, REFUSED_PATH, 0},
        {"path with a trailing slash", "GET", "/get_addr/", ADDR_TOKEN, nullptr, REFUSED_PATH, 0},
        {"no token", "GET", "/get_addr", nullptr, nullptr, REFUSED_TOKEN_MALFORMED, REQUEST_ADDR},
        {"token of the other path", "GET", "/get_addr", CONN_TOKEN, nullptr, REFUSED_TOKEN_DIGEST,
         REQUEST_ADDR},
        {"expired", "GET", "/get_addr", "b10feee41699999999", nullptr, REFUSED_TOKEN_EXPIRED, REQUEST_ADDR},
        {"token checked before the port", "GET", "/tcpconn", ADDR_TOKEN, "x", REFUSED_TOKEN_DIGEST,
         REQUEST_CONNECT},
        {"no port", "GET", "/tcpconn", CONN_TOKEN, nullptr, REFUSED_PORT, REQUEST_CONNECT},
        {"port 0", "GET", "/tcpconn", CONN_TOKEN, "0", REFUSED_PORT, REQUEST_CONNECT},
        {"no method", nullptr, "/get_addr", ADDR_TOKEN, nullptr, REFUSED_BAD_REQUEST, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        SRequestParts parts;
        parts.m_method = c.method;
        parts.m_path = c.path;
        parts.m_token = c.token;
        parts.m_portText = c.port;
        // -5 is not a valid target, so every case proves that target is written.
        int target = -5;
        uint16_t port = 0;
        EXPECT_EQ(c.expected, CheckServiceRequest(KEY, 300, parts, NOW, target, port));
        EXPECT_EQ(c.target, target);
        if (c.expected == -1 && c.target == REQUEST_CONNECT) {
            EXPECT_EQ(2345, port);
        }
    }
}

TEST(ServerRequestCheck, QueryArgumentsAreCountedBeforeParsing) {
    std::string many = "/get_addr?upt=x";
    // The upt argument plus MAX_QUERY_ARGUMENTS - 1 "&a=" arguments make exactly the maximum.
    for (unsigned i = 1; i < MAX_QUERY_ARGUMENTS; ++i) {
        many += "&a=" + std::to_string(i);
    }
    EXPECT_FALSE(HasTooManyArguments(many.c_str())) << "exactly the most allowed";
    EXPECT_TRUE(HasTooManyArguments((many + "&b").c_str()));
    // Empty arguments between ampersands count too.
    EXPECT_TRUE(HasTooManyArguments(("/x?" + std::string(200, '&')).c_str()));
    EXPECT_FALSE(HasTooManyArguments("/tcpconn?http_port=1&upt=x"));
    EXPECT_FALSE(HasTooManyArguments("/a&b&c&d&e&f&g&h&i&j&k&l&m&n&o&p&q&r"))
        << "ampersands in the path are not arguments";
    EXPECT_FALSE(HasTooManyArguments(nullptr));
}

TEST(ServerRequestCheck, ContentLengthIsReadAsTheLibraryReadsIt) {
    struct SCase {
        const char* value;
        unsigned fault;
    };
    const SCase cases[] = {
        {nullptr, 0},
        {"0", 0},
        {"5", 0},
        {"007", 0},
        {"18446744073709551615", 0},
        {"18446744073709551616", 413},
        {"99999999999999999999999", 413},
        {"", 400},
        {"-1", 400},
        {"+5", 400},
        {"abc", 400},
        {"5x", 400},
        {"5 5", 400},
        {" 5", 400},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(none)" : c.value);
        EXPECT_EQ(c.fault, ContentLengthFault(c.value));
    }
}

TEST(ServerRefusalLog, CountsPerReasonWithTheLastAddressThenStartsAfresh) {
    CRefusalLog log;
    // Nothing counted gives an empty line.
    EXPECT_EQ("", log.TakeLine(60));
    SPeerAddress a = Peer("5.6.7.2");
    SPeerAddress b = Peer("2001:db8::9");
    for (int i = 0; i < 3; ++i) {
        log.Count(REFUSED_PATH, &a);
    }
    log.Count(REFUSED_PATH, &b);
    log.Count(REFUSED_RATE, &a);
    log.Count(REFUSED_CONN_CUT, nullptr);
    // Only the first line of the library's text is kept in the report.
    log.CountLibrary("Error processing request\n<html><body>big page</body></html>");
    EXPECT_EQ(
        "refused in the last 60 s: 429 rate limit 1 (last 5.6.7.2), 404 not found 4 (last 2001:db8::9), "
        "connections cut (request not whole in time) 1, library reports 1 (last: Error processing request)",
        log.TakeLine(60));
    // TakeLine clears the counts, so a second call right after gives an empty line again.
    EXPECT_EQ("", log.TakeLine(60));
}

}  // namespace
