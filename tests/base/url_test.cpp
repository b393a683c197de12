// Splitting absolute URLs into host, port, path and query.
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "http/url.h"

namespace {

// Each URL is parsed into outputs preset to "old" and port 1, so a field the parser skips stays
// visible. The port cases show 16-bit wraparound: 70000 − 65536 = 4464.
TEST(HttpParseUrl, SplitsValidUrls) {
    struct Case {
        const char* url;
        const char* host;
        unsigned short port;
        const char* path;
        const char* query;  // "-": left as it was
    };
    const Case cases[] = {
        {"http://svc.example:8080/a/b?x=1", "svc.example", 8080, "/a/b", "?x=1"},
        {"https://svc.example/", "svc.example", 443, "/", "-"},
        {"http://svc.example/get_addr", "svc.example", 80, "/get_addr", "-"},
        {"HTTPS://svc.example/", "svc.example", 80, "/", "-"},  // the 443 default needs "https://" exactly
        {"ftp://svc.example/x", "svc.example", 80, "/x", "-"},
        {"http://10.0.0.1:5000/rootDesc.xml", "10.0.0.1", 5000, "/rootDesc.xml", "-"},
        {"http://h/p:8080/x", "h", 80, "/p:8080/x", "-"},  // a colon in the path sets no port
        {"http://h:/x", "h", 0, "/x", "-"},
        {"http://h:abc/x", "h", 0, "/x", "-"},
        {"http://h:70000/x", "h", 4464, "/x", "-"},  // cut to 16 bits
        {"http://h:-1/x", "h", 65535, "/x", "-"},
        {"http://h:99999999999999999999999/x", "h", 65535, "/x", "-"},
        {"http:///x", "", 80, "/x", "-"},
        {"http://h/?", "h", 80, "/", "?"},
        {"http://h/a?b?c#f", "h", 80, "/a", "?b?c#f"},
        {"http://h/a#frag", "h", 80, "/a#frag", "-"},
        {"http://user:pw@h/x", "user", 0, "/x", "-"},  // user information is not special
        {"http://h?q=1/x", "h?q=1", 80, "/x", "-"},    // the first "/" ends the host, even after "?"
        {"x://://h/", "", 0, "//h/", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // These presets let the expectations below tell a field that was written from one that was
        // left alone.
        std::string host = "old", path = "old", query = "old";
        unsigned short port = 1;
        ASSERT_TRUE(HttpParseUrl(c.url, &host, &port, &path, &query));
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(query, std::string(c.query) == "-" ? "old" : c.query);
    }
}

// Each URL lacking "://" (fail_1) or lacking a "/" after the host (fail_2) must return false, log
// one line naming the URL and the reason, and write no output.
TEST(HttpParseUrl, FailuresLogAndStoreNothing) {
    struct Case {
        const char* url;
        const char* line;
    };
    const Case cases[] = {
        {"svc.example/a", "HttpParseUrl svc.example/a fail_1\n"},
        {"", "HttpParseUrl  fail_1\n"},
        {"http:/svc.example/a", "HttpParseUrl http:/svc.example/a fail_1\n"},
        {"http://svc.example", "HttpParseUrl http://svc.example fail_2\n"},
        {"http://svc.example:8080", "HttpParseUrl http://svc.example:8080 fail_2\n"},
        {"http://", "HttpParseUrl http:// fail_2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Clearing the log first means it holds only the line from this call.
        g_detailLog.clear();
        std::string host = "old", path = "old", query = "old";
        unsigned short port = 1;
        // Whatever the parse prints to standard output is captured and then dropped by the next
        // call, so it stays out of the test's own output.
        testing::internal::CaptureStdout();
        bool ok = HttpParseUrl(c.url, &host, &port, &path, &query);
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(ok);
        // The first 24 characters of the log line are a prefix that the comparison skips.
        // Asserting a longer log keeps substr(24) in range.
        ASSERT_GT(g_detailLog.size(), 24u);
        EXPECT_EQ(g_detailLog.substr(24), c.line);
        EXPECT_EQ(host, "old");
        EXPECT_EQ(port, 1);
        EXPECT_EQ(path, "old");
        EXPECT_EQ(query, "old");
    }
    // A null URL with every output null must still return false.
    EXPECT_FALSE(HttpParseUrl(nullptr, nullptr, nullptr, nullptr, nullptr));
}

// Any output pointer may be null, and each non-null one is still filled, as the path "/p" and the
// port 81 show.
TEST(HttpParseUrl, EveryOutputIsOptional) {
    EXPECT_TRUE(HttpParseUrl("http://h:81/p?q", nullptr, nullptr, nullptr, nullptr));
    std::string path;
    EXPECT_TRUE(HttpParseUrl("http://h:81/p?q", nullptr, nullptr, &path, nullptr));
    EXPECT_EQ(path, "/p");
    unsigned short port = 0;
    EXPECT_TRUE(HttpParseUrl("http://h:81/p?q", nullptr, &port, nullptr, nullptr));
    EXPECT_EQ(port, 81);
}

}  // namespace
