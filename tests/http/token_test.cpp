// The request token, checked against a digest computed outside the program
// (md5sum) from the signing rule: key "&" expiry "&" path.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/base_time.h"
#include "http/service_request.h"

namespace {

// Signing key passed both to CalcCommonToken and into the text hashed by ExternalMd5, so the two
// sides digest the same string.
const char* const KEY = "0123456789abcd";

// md5sum of text, run through the shell with the text in a file.
std::string ExternalMd5(const std::string& text) {
    // mkstemp replaces the six X characters in place, so the later md5sum command and remove()
    // both name the file that was actually created.
    char path[] = "/tmp/ndtokenXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        // An empty string makes the 32-character assertion in ExpectFollowsRule fail rather than
        // comparing against a partial digest.
        return std::string();
    }
    FILE* f = fdopen(fd, "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    std::string command = std::string("md5sum ") + path;
    FILE* p = popen(command.c_str(), "r");
    char digest[33] = {0};
    if (p != nullptr) {
        // md5sum prints the 32 hex digits first; a shorter read leaves the result empty so the
        // caller's size check reports it.
        if (fread(digest, 1, 32, p) != 32) {
            digest[0] = '\0';
        }
        pclose(p);
    }
    remove(path);
    return digest;
}

// The token and the corrected time before and after it was made.
struct SToken {
    std::string token;
    long long before;
    long long after;
};

// Reading the corrected clock before and after the call brackets the second the token was made in,
// so its expiry must lie between before+validity and after+validity; with before 1000, after 1001
// and validity 3600, either 4600 or 4601 passes.
SToken MakeToken(const char* path, int validity) {
    SToken t;
    t.before = static_cast<uint32_t>(GetUnixTime(false));
    t.token = CalcCommonToken(KEY, path, validity);
    t.after = static_cast<uint32_t>(GetUnixTime(false));
    return t;
}

void ExpectFollowsRule(const SToken& t, const char* path, int validity) {
    // The token is 8 digest characters followed by the decimal expiry; more than 8 characters
    // guarantees there is an expiry part to parse.
    ASSERT_GT(t.token.size(), 8u);
    std::string expiry = t.token.substr(8);
    long long value = atoll(expiry.c_str());
    EXPECT_GE(value, t.before + validity);
    EXPECT_LE(value, t.after + validity);
    std::string digest = ExternalMd5(std::string(KEY) + "&" + expiry + "&" + path);
    ASSERT_EQ(digest.size(), 32u);
    // The digest part is hex characters 12 to 19 of the full 32-character MD5.
    EXPECT_EQ(t.token.substr(0, 8), digest.substr(12, 8));
}

TEST(TokenTest, DigestPartAndExpiryFollowTheRule) {
    // The empty path checks that the rule holds with nothing after the second "&".
    for (const char* path : {"/tcpconn", "/get_addr", ""}) {
        SCOPED_TRACE(path);
        ExpectFollowsRule(MakeToken(path, 3600), path, 3600);
    }
}

TEST(TokenTest, ExpiryFollowsTheServerClock) {
    // Both globals are saved and restored before any assertion, so the shifted server clock cannot
    // leak into later tests even when a check fails.
    int64_t savedServer = g_serverMsTime;
    int64_t savedLocal = g_localTimestamp;
    SetServerMsTime(GetUnixTime(true) + 86400);
    SToken t = MakeToken("/tcpconn", 3600);
    g_serverMsTime = savedServer;
    g_localTimestamp = savedLocal;
    ExpectFollowsRule(t, "/tcpconn", 3600);
    // Two seconds of slack cover the clocks ticking between MakeToken and this time() call.
    EXPECT_GE(atoll(t.token.substr(8).c_str()), static_cast<long long>(time(nullptr)) + 86400 + 3600 - 2);
}

TEST(TokenTest, SameSecondSameTokenOtherPathOtherToken) {
    // If the second changes between the three tokens, their expiries may differ legitimately, so
    // the comparison is retried up to three times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SToken a = MakeToken("/tcpconn", 3600);
        std::string b = CalcCommonToken(KEY, "/tcpconn", 3600);
        std::string c = CalcCommonToken(KEY, "/get_addr", 3600);
        if (static_cast<uint32_t>(GetUnixTime(false)) != a.before) {
            continue;  // a second passed in between: try again
        }
        EXPECT_EQ(a.token, b);
        EXPECT_NE(a.token.substr(0, 8), c.substr(0, 8));
        // Another path changes only the digest part; within one second the expiry part stays the
        // same.
        EXPECT_EQ(a.token.substr(8), c.substr(8));
        return;
    }
    FAIL() << "the clock never stayed within one second";
}

TEST(TokenTest, NullKeyOrPathGivesEmptyToken) {
    EXPECT_EQ(CalcCommonToken(nullptr, "/tcpconn", 3600), "");
    EXPECT_EQ(CalcCommonToken(KEY, nullptr, 3600), "");
}

}  // namespace
