// The server's decisions without sockets: token check, requester address
// classes, connect-back port, rate buckets and settings.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "peer_text.h"
#include "server/peer_address.h"
#include "server/rate_limit.h"
#include "server/server_options.h"
#include "server/token_check.h"

namespace {

using ndserver::Peer;

// The key and the fixed clock for the known answers below. A token is eight hex digest characters
// followed by the decimal expiry, here 1700003600, which is NOW + 3600.
const char* const KEY = "5c1e8b07a3d94f";
const int64_t NOW = 1700000000;
// Known answers (md5sum of "5c1e8b07a3d94f&1700003600&<path>", characters 13..20).
const char* const ADDR_TOKEN = "b10feee41700003600";
const char* const CONN_TOKEN = "6efdeef81700003600";

// Cases call CheckRequestToken with a skew of 300 seconds. An expiry is valid through that second
// inclusive and may lie at most 3600 + 300 seconds ahead of the clock.
TEST(ServerTokenCheck, AcceptsExactlyTheClientsTokens) {
    struct SCase {
        const char* name;
        const char* path;
        const char* token;
        int64_t now;
        int expected;
    };
    // At NOW - 300 the expiry is 3900 s ahead, exactly the allowance, so the token is OK; at NOW -
    // 301 it is 3901 s ahead and gives TOKEN_FUTURE. At NOW + 3601 it passed one second ago and
    // gives TOKEN_EXPIRED.
    const SCase cases[] = {
        {"address token", "/get_addr", ADDR_TOKEN, NOW, TOKEN_OK},
        {"connect token", "/tcpconn", CONN_TOKEN, NOW, TOKEN_OK},
        {"good until its last second", "/get_addr", ADDR_TOKEN, NOW + 3600, TOKEN_OK},
        {"expired a second ago", "/get_addr", ADDR_TOKEN, NOW + 3601, TOKEN_EXPIRED},
        {"within validity plus skew", "/get_addr", ADDR_TOKEN, NOW - 300, TOKEN_OK},
        {"beyond validity plus skew", "/get_addr", ADDR_TOKEN, NOW - 301, TOKEN_FUTURE},
        {"signed for the other path", "/tcpconn", ADDR_TOKEN, NOW, TOKEN_BAD_DIGEST},
        {"one digest character off", "/get_addr", "b10feee51700003600", NOW, TOKEN_BAD_DIGEST},
        {"expiry changed", "/get_addr", "b10feee41700003599", NOW, TOKEN_BAD_DIGEST},
        {"missing", "/get_addr", nullptr, NOW, TOKEN_MALFORMED},
        {"empty", "/get_addr", "", NOW, TOKEN_MALFORMED},
        {"digest only", "/get_addr", "b10feee4", NOW, TOKEN_MALFORMED},
        {"upper-case hex", "/get_addr", "B10FEEE41700003600", NOW, TOKEN_MALFORMED},
        {"leading zero in expiry", "/get_addr", "b10feee401700003600", NOW, TOKEN_MALFORMED},
        {"expiry beyond 32 bits", "/get_addr", "b10feee44294967296", NOW, TOKEN_MALFORMED},
        {"sign in expiry", "/get_addr", "b10feee4+1700003600", NOW, TOKEN_MALFORMED},
        {"trailing junk", "/get_addr", "b10feee41700003600x", NOW, TOKEN_MALFORMED},
    };
    // Format errors come before any digest check. Upper-case hex, a leading zero, a sign, trailing
    // text or an expiry of 4294967296 (2 to the 32nd) give TOKEN_MALFORMED, never
    // TOKEN_BAD_DIGEST, and so do a null or empty token.
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, CheckRequestToken(KEY, c.path, c.token, c.now, 300));
    }
    // a replay is the same check again: still good
    EXPECT_EQ(TOKEN_OK, CheckRequestToken(KEY, "/get_addr", ADDR_TOKEN, NOW, 300));
    // A key that differs only in its last character no longer matches the digest.
    EXPECT_EQ(TOKEN_BAD_DIGEST, CheckRequestToken("5c1e8b07a3d94e", "/get_addr", ADDR_TOKEN, NOW, 300));
}

// Each row gives the requester as text, whether it is classed private, and the text /get_addr
// reports for it.
TEST(ServerPeerAddress, PrivateRequestersAreRecognisedInEveryForm) {
    struct SCase {
        const char* address;
        bool isPrivate;
        const char* shownAs;  // the text /get_addr reports
    };
    const SCase cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},
        {"127.255.0.9", true, "127.255.0.9"},
        {"10.1.2.3", true, "10.1.2.3"},
        {"172.16.0.1", true, "172.16.0.1"},
        {"172.31.255.255", true, "172.31.255.255"},
        {"172.32.0.1", false, "172.32.0.1"},
        {"172.15.255.255", false, "172.15.255.255"},
        {"192.168.7.7", true, "192.168.7.7"},
        {"192.169.0.1", false, "192.169.0.1"},
        {"169.254.1.1", true, "169.254.1.1"},
        {"100.64.0.1", false, "100.64.0.1"},
        {"5.6.7.2", false, "5.6.7.2"},
        {"::1", true, "::1"},
        {"fe80::1", true, "fe80::1"},
        {"febf::1", true, "febf::1"},
        {"fec0::1", true, "fec0::1"},
        {"feff::1", true, "feff::1"},
        {"ff02::1", false, "ff02::1"},
        {"64:ff9b::c000:201", true, "64:ff9b::c000:201"},
        {"64:ff9b:1::1", true, "64:ff9b:1::1"},
        {"64:ff9b:2::1", false, "64:ff9b:2::1"},
        {"2002:c000:201::1", true, "2002:c000:201::1"},
        {"2003::1", false, "2003::1"},
        {"fc00::1", true, "fc00::1"},
        {"fdff::1", true, "fdff::1"},
        {"2001:db8::7", false, "2001:db8::7"},
        {"::ffff:127.0.0.1", true, "127.0.0.1"},
        {"::ffff:192.168.1.2", true, "192.168.1.2"},
        {"::ffff:10.0.0.1", true, "10.0.0.1"},
        {"::ffff:5.6.7.2", false, "5.6.7.2"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.address);
        SPeerAddress peer = Peer(c.address);
        EXPECT_EQ(c.isPrivate, IsPrivatePeer(peer));
        EXPECT_STREQ(c.shownAs, peer.m_text);
        // Peer fills in ndserver::PEER_PORT, and neither the classing nor the text may change it.
        EXPECT_EQ(ndserver::PEER_PORT, peer.m_port);
    }
}

// MakeDialTarget returns the byte length of the address it wrote. A mapped IPv4 peer becomes a
// plain sockaddr_in and an IPv6 peer a sockaddr_in6, with the port in network order.
TEST(ServerPeerAddress, DialTargetIsTheRequesterAtTheAskedPort) {
    sockaddr_storage target;
    ASSERT_EQ(sizeof(sockaddr_in), MakeDialTarget(Peer("::ffff:5.6.7.2"), 2345, target));
    const sockaddr_in* in4 = reinterpret_cast<const sockaddr_in*>(&target);
    EXPECT_EQ(AF_INET, in4->sin_family);
    EXPECT_EQ(htons(2345), in4->sin_port);
    EXPECT_EQ(inet_addr("5.6.7.2"), in4->sin_addr.s_addr);
    ASSERT_EQ(sizeof(sockaddr_in6), MakeDialTarget(Peer("2001:db8::7"), 80, target));
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&target)->sin6_addr, text, sizeof(text));
    EXPECT_STREQ("2001:db8::7", text);
}

// Only plain decimal from 1 to 65535 is a port. A zero, anything above 65535, a sign, a space, a
// letter, a 0x prefix, empty text and null are all refused.
TEST(ServerPeerAddress, ConnectPortIsPlainDecimalInRange) {
    struct SCase {
        const char* text;
        bool ok;
        uint16_t port;
    };
    const SCase cases[] = {{"1", true, 1},       {"2345", true, 2345}, {"65535", true, 65535},
                           {"0", false, 0},      {"65536", false, 0},  {"70000", false, 0},
                           {"123456", false, 0}, {"", false, 0},       {nullptr, false, 0},
                           {"-1", false, 0},     {"+80", false, 0},    {"80 ", false, 0},
                           {"8o", false, 0},     {"0x50", false, 0}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
        uint16_t port = 0;
        EXPECT_EQ(c.ok, ParseConnectPort(c.text, port));
        // The port is compared only on success; its value after a refusal is not checked.
        if (c.ok) {
            EXPECT_EQ(c.port, port);
        }
    }
}

// Times here are milliseconds. At 2 tokens a second one token takes 500 ms, so 499 ms after the
// bucket empties gives 0.998 of a token and a refusal, while 500 ms gives exactly one.
TEST(ServerRateLimit, BucketAllowsBurstThenRefillsAtRate) {
    CRateLimiter limiter(1024, 2, 4);  // 2 per second, bursts of 4
    SPeerAddress peer = Peer("5.6.7.2");
    int64_t t = 1000;
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(limiter.Allow(peer, t)) << i;
    }
    // The fifth call at the same instant finds the burst of 4 spent.
    EXPECT_FALSE(limiter.Allow(peer, t));
    EXPECT_FALSE(limiter.Allow(peer, t + 499));  // half a token
    EXPECT_TRUE(limiter.Allow(peer, t + 500));
    EXPECT_FALSE(limiter.Allow(peer, t + 500));
    // a long pause fills the bucket only up to the burst
    t += 3600 * 1000;
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(limiter.Allow(peer, t)) << i;
    }
    EXPECT_FALSE(limiter.Allow(peer, t));
}

// Rate 1 and burst 1 mean a second hit on the same source is refused at once. Sources are single
// IPv4 addresses or IPv6 /64 prefixes.
TEST(ServerRateLimit, SourcesAreAddressesAndIpv6Prefixes) {
    CRateLimiter limiter(1024, 1, 1);
    const int64_t t = 5000;
    EXPECT_TRUE(limiter.Allow(Peer("5.6.7.2"), t));
    EXPECT_FALSE(limiter.Allow(Peer("::ffff:5.6.7.2"), t)) << "v4-mapped is the same source";
    EXPECT_TRUE(limiter.Allow(Peer("5.6.7.3"), t));
    EXPECT_TRUE(limiter.Allow(Peer("2001:db8:0:1::1"), t));
    EXPECT_FALSE(limiter.Allow(Peer("2001:db8:0:1::ffff"), t)) << "same /64";
    EXPECT_TRUE(limiter.Allow(Peer("2001:db8:0:2::1"), t)) << "next /64";
}

// Slots() may round the 64 requested up but stays under 256. 20000 distinct sources, each seen
// once a millisecond later than the last, must each start with a full bucket, while the table
// evicts old sources instead of growing.
TEST(ServerRateLimit, TableStaysBoundedAndEvictsTheStalest) {
    CRateLimiter limiter(64, 1, 1);
    const size_t slots = limiter.Slots();
    EXPECT_GE(slots, 64u);
    EXPECT_LT(slots, 256u);
    char text[32];
    for (unsigned i = 0; i < 20000; ++i) {
        snprintf(text, sizeof(text), "%u.%u.%u.%u", 1 + (i >> 24), (i >> 16) & 255, (i >> 8) & 255, i & 255);
        EXPECT_TRUE(limiter.Allow(Peer(text), 1000 + i)) << text;
    }
    EXPECT_EQ(slots, limiter.Slots());
}

// With eight slots in a single set, a ninth source evicts the source whose last Allow call is the
// oldest.
TEST(ServerRateLimit, FullTableForgetsTheSourceSeenLeastRecently) {
    CRateLimiter limiter(8, 1, 1);  // one set of eight
    ASSERT_EQ(8u, limiter.Slots());
    SPeerAddress busy = Peer("9.9.9.9");
    EXPECT_TRUE(limiter.Allow(busy, 1000));
    char text[32];
    for (unsigned i = 1; i <= 7; ++i) {
        snprintf(text, sizeof(text), "8.8.8.%u", i);
        EXPECT_TRUE(limiter.Allow(Peer(text), 1000 + i));
    }
    EXPECT_FALSE(limiter.Allow(busy, 1008)) << "remembered, bucket empty";
    EXPECT_TRUE(limiter.Allow(Peer("8.8.8.8"), 1009)) << "takes the place of 8.8.8.1";
    EXPECT_FALSE(limiter.Allow(busy, 1010)) << "the busy source was not the one forgotten";
    EXPECT_TRUE(limiter.Allow(Peer("8.8.8.1"), 1011)) << "forgotten, so it starts with a full bucket";
}

class ServerOptionsTest : public ::testing::Test {
protected:
    // Removes every variable the tests here set, so no value carries over to later tests in the
    // same process.
    void TearDown() override {
        unsetenv("NAT_SERVER_PORT");
        unsetenv("NAT_SERVER_LISTEN");
        unsetenv("NAT_SERVER_ALLOW_PRIVATE");
        unsetenv("NAT_SIGN_KEY_FILE");
        unsetenv("NAT_SERVER_PROXY_FROM");
        unsetenv("NAT_SERVER_METRICS_LISTEN");
        unsetenv("NAT_SERVER_STUN_ADDRESS");
        unsetenv("NAT_SERVER_STUN_BURST");
    }
    // Puts a program name first as argv[0] and passes pointers into the strings of args, which
    // lives for the whole call. argv ends with a null entry, as C argument vectors do.
    int Parse(std::vector<std::string> args, SServerOptions& options, std::string& error) {
        args.insert(args.begin(), "natdetect-server");
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        return ParseServerOptions(static_cast<int>(args.size()), argv.data(), options, error);
    }
};

TEST_F(ServerOptionsTest, FlagsAndEnvironment) {
    SServerOptions options;
    std::string error;
    ASSERT_EQ(OPTIONS_OK, Parse({}, options, error));
    EXPECT_EQ(80u, options.m_port);
    // With no flags and no variables, the server listens on both wildcards, IPv4 and IPv6, on port
    // 80.
    EXPECT_EQ((std::vector<std::string>{"0.0.0.0", "::"}), options.m_listen);
    EXPECT_FALSE(options.m_allowPrivate);
    EXPECT_TRUE(options.m_proxyFrom.empty());
    EXPECT_EQ("", options.m_metricsAddress) << "no metrics unless asked";

    setenv("NAT_SERVER_PORT", "8080", 1);
    setenv("NAT_SERVER_LISTEN", "192.0.2.1, [2001:db8::1]", 1);
    setenv("NAT_SERVER_ALLOW_PRIVATE", "1", 1);
    setenv("NAT_SIGN_KEY_FILE", "/etc/natdetect/key", 1);
    options = SServerOptions();
    // Both the --rate=7 form and the --burst 9 form are accepted.
    ASSERT_EQ(OPTIONS_OK, Parse({"--rate=7", "--burst", "9"}, options, error)) << error;
    EXPECT_EQ(8080u, options.m_port);
    EXPECT_EQ((std::vector<std::string>{"192.0.2.1", "2001:db8::1"}), options.m_listen);
    EXPECT_TRUE(options.m_allowPrivate);
    EXPECT_EQ("/etc/natdetect/key", options.m_keyFile);
    EXPECT_EQ(7u, options.m_rate);
    EXPECT_EQ(9u, options.m_burst);

    // flags win over the environment, and --listen replaces its list
    options = SServerOptions();
    // NAT_SERVER_PORT still holds 8080 here, yet --port 0 gives 0. Two --listen flags build a
    // two-entry list that replaces both the variable's list and the default.
    ASSERT_EQ(OPTIONS_OK, Parse({"--port", "0", "--listen", "127.0.0.1", "--listen", "::1"}, options, error));
    EXPECT_EQ(0u, options.m_port);
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "::1"}), options.m_listen);

    // the balancers and the metrics listener, and --proxy-from replacing the variable's list
    setenv("NAT_SERVER_PROXY_FROM", "10.0.0.0/8, fd00::/8", 1);
    setenv("NAT_SERVER_METRICS_LISTEN", "[::1]:9464", 1);
    options = SServerOptions();
    ASSERT_EQ(OPTIONS_OK, Parse({}, options, error)) << error;
    ASSERT_EQ(2u, options.m_proxyFrom.size());
    // AddressRangeText prints a range in prefix form.
    EXPECT_EQ("fd00::/8", AddressRangeText(options.m_proxyFrom[1]));
    // "[::1]:9464" splits into the bare address and the port.
    EXPECT_EQ("::1", options.m_metricsAddress);
    EXPECT_EQ(9464u, options.m_metricsPort);
    options = SServerOptions();
    ASSERT_EQ(OPTIONS_OK, Parse({"--proxy-from", "192.0.2.5", "--proxy-from=198.51.100.0/24,203.0.113.9",
                                 "--metrics-listen", "127.0.0.1:0"},
                                options, error))
        << error;
    // Two flags, one of them a comma list, add up to three ranges and replace the variable's two.
    // A bare address becomes a /32.
    ASSERT_EQ(3u, options.m_proxyFrom.size());
    EXPECT_EQ("192.0.2.5/32", AddressRangeText(options.m_proxyFrom[0]));
    EXPECT_EQ("198.51.100.0/24", AddressRangeText(options.m_proxyFrom[1]));
    EXPECT_EQ("127.0.0.1", options.m_metricsAddress);
    EXPECT_EQ(0u, options.m_metricsPort);
}

// STUN addresses given without --listen leave the HTTP list empty instead of the default
// wildcards.
TEST_F(ServerOptionsTest, StunAddressesAloneTurnHttpOff) {
    SServerOptions options;
    std::string error;
    // The flag forms may be mixed, and IPv6 may be bracketed or bare; the order given is kept.
    ASSERT_EQ(OPTIONS_OK, Parse({"--stun-address", "192.0.2.1", "--stun-address=[2001:db8::1]",
                                 "--stun-address", "192.0.2.2", "--stun-address", "2001:db8::2"},
                                options, error))
        << error;
    EXPECT_EQ((std::vector<std::string>{"192.0.2.1", "2001:db8::1", "192.0.2.2", "2001:db8::2"}),
              options.m_stunAddresses);
    EXPECT_TRUE(options.m_listen.empty()) << "STUN alone: no HTTP listener";
    EXPECT_EQ(3478u, options.m_stunPort);
    EXPECT_EQ(3479u, options.m_stunAltPort);
    EXPECT_EQ(50u, options.m_stunRate);
    EXPECT_EQ(200u, options.m_stunBurst);

    // from the environment, with HTTP on a listener; flags replace the list
    setenv("NAT_SERVER_STUN_ADDRESS", "192.0.2.1,192.0.2.2", 1);
    setenv("NAT_SERVER_STUN_BURST", "30", 1);
    options = SServerOptions();
    // --listen keeps HTTP on. NAT_SERVER_STUN_ADDRESS supplies both STUN addresses and
    // NAT_SERVER_STUN_BURST the burst of 30.
    ASSERT_EQ(OPTIONS_OK, Parse({"--listen", "192.0.2.1", "--stun-port", "5000", "--stun-alt-port", "5001"},
                                options, error))
        << error;
    EXPECT_EQ((std::vector<std::string>{"192.0.2.1", "192.0.2.2"}), options.m_stunAddresses);
    EXPECT_EQ((std::vector<std::string>{"192.0.2.1"}), options.m_listen);
    EXPECT_EQ(5000u, options.m_stunPort);
    EXPECT_EQ(30u, options.m_stunBurst);
    options = SServerOptions();
    // The flags replace the variable's list, as --listen does for its own.
    ASSERT_EQ(OPTIONS_OK,
              Parse({"--stun-address", "198.51.100.1", "--stun-address", "198.51.100.2"}, options, error));
    EXPECT_EQ((std::vector<std::string>{"198.51.100.1", "198.51.100.2"}), options.m_stunAddresses);
    // a list that does not fit is refused with the rest of the settings
    EXPECT_EQ(OPTIONS_ERROR, Parse({"--stun-address", "198.51.100.1"}, options, error));
    EXPECT_NE(std::string::npos, error.find("two addresses of one family")) << error;
}

// Every list here must be refused with a message. They include too few connections for the
// threads, a rate table of 16777216 entries, values out of range or absent, names where addresses
// are needed, a /33 prefix, a metrics address without a port or an unbracketed IPv6 one, and an
// alternate STUN port equal to the default 3478.
TEST_F(ServerOptionsTest, RefusesWhatItCannotUse) {
    const std::vector<std::vector<std::string>> bad = {
        {"--max-conns", "1", "--threads", "2"},
        {"--rate-table", "16777216"},
        {"--port", "65536"},
        {"--port", "-1"},
        {"--port"},
        {"--rate", "0"},
        {"--threads", "1x"},
        {"--listen", "example.org"},
        {"--key-file"},
        {"--frobnicate"},
        {"stray"},
        {"--timeout", "99999999999"},
        {"--proxy-from", "lb.example"},
        {"--proxy-from", "10.0.0.0/33"},
        {"--proxy-from"},
        {"--metrics-listen", "127.0.0.1"},
        {"--metrics-listen", "::1:9464"},
        {"--metrics-listen", "localhost:9464"},
        {"--metrics-listen", "127.0.0.1:65536"},
        {"--stun-address", "stun.example.org"},
        {"--stun-port", "0"},
        {"--stun-address", "192.0.2.1", "--stun-address", "192.0.2.2", "--stun-alt-port", "3478"},
    };
    for (const std::vector<std::string>& args : bad) {
        SServerOptions options;
        std::string error;
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        EXPECT_EQ(OPTIONS_ERROR, Parse(args, options, error));
        EXPECT_FALSE(error.empty());
    }
    SServerOptions options;
    std::string error;
    // --help after a valid flag still ends parsing with OPTIONS_HELP.
    EXPECT_EQ(OPTIONS_HELP, Parse({"--port", "1", "--help"}, options, error));
    // A bad environment value is reported with the variable's name.
    setenv("NAT_SERVER_PORT", "http", 1);
    EXPECT_EQ(OPTIONS_ERROR, Parse({}, options, error));
    EXPECT_NE(std::string::npos, error.find("NAT_SERVER_PORT"));
    // --help, then --version, win over the rest, a bad environment included
    struct SInfoRow {
        std::vector<std::string> args;
        int result;
    } info[] = {
        {{"--version"}, OPTIONS_VERSION},
        {{"--frobnicate", "--version"}, OPTIONS_VERSION},
        {{"--version", "--help"}, OPTIONS_HELP},
        {{"-h", "--version"}, OPTIONS_HELP},
    };
    // NAT_SERVER_PORT still holds "http" for these rows. --help beats --version in either order,
    // -h counts as --help, and --version beats an unknown flag that comes before it.
    for (const SInfoRow& row : info) {
        SCOPED_TRACE(row.args[0]);
        EXPECT_EQ(row.result, Parse(row.args, options, error));
    }
}

}  // namespace
