// NotifyConnectDetect against the loopback fake server: outcomes, the request
// it sends and the cut of an over-long request URL.
#include <gtest/gtest.h>

#include <string>

#include "base/base_time.h"
#include "http/connect_back_outcome.h"
#include "support/fake_http_server.h"
#include "http/service_request.h"

using ndtest::CFakeHttpServer;
using ndtest::HttpResponse;
using ndtest::SFakeReply;

namespace {

// Passed as the third argument on every call; its value only needs to be the same across the
// tests.
const char* const KEY = "0123456789abcd";

SFakeReply Reply(const std::string& bytes) {
    SFakeReply r;
    r.bytes = bytes;
    return r;
}

// 0 needs a status line with "200 OK" in exactly that case, under HTTP/1.0 or 1.1; "200 ok", 204
// and 403 give 2; no answer, or a body shorter than its Content-Length, gives 1.
TEST(NotifyConnectDetectTest, OutcomeFollowsTheStatusLine) {
    struct {
        const char* name;
        std::string answer;
        int outcome;
    } cases[] = {
        {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0},
        {"HTTP/1.0 200 OK", "HTTP/1.0 200 OK\r\n\r\n", 0},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", 2},
        {"lower-case 200 ok", "HTTP/1.1 200 ok\r\n\r\n", 2},
        {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 2},
        {"no answer", "", 1},
        {"broken body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeHttpServer server({Reply(c.answer)});
        ASSERT_TRUE(server.Start());
        // Url joins the server's base address with the given path.
        std::string url = server.Url("/tcpconn");
        EXPECT_EQ(NotifyConnectDetect(4321, url.c_str(), KEY), c.outcome);
    }
}

TEST(NotifyConnectDetectTest, SendsPortTokenAndHeader) {
    CFakeHttpServer server({Reply("HTTP/1.1 200 OK\r\n\r\n")});
    ASSERT_TRUE(server.Start());
    std::string url = server.Url("/tcpconn");
    // The two readings bracket the call, so a second that ticks over during the request is still
    // covered.
    uint32_t before = static_cast<uint32_t>(GetUnixTime(false));
    ASSERT_EQ(NotifyConnectDetect(4321, url.c_str(), KEY), 0);
    uint32_t after = static_cast<uint32_t>(GetUnixTime(false));
    server.Stop();
    ASSERT_EQ(server.Requests().size(), 1u);
    const std::string request = server.Requests()[0];
    std::string line = request.substr(0, request.find("\r\n"));
    const std::string prefix = "GET /tcpconn?http_port=4321&upt=";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    // The token is everything between the fixed prefix and " HTTP/1.1".
    std::string token =
        line.substr(prefix.size(), line.size() - prefix.size() - std::string(" HTTP/1.1").size());
    // the token for the same second, as CalcCommonToken makes it
    bool matches = false;
    // Everything after the token's first 8 characters must be some second in the window plus 3600,
    // in decimal.
    for (uint32_t t = before; t <= after && !matches; ++t) {
        matches = token.substr(8) == std::to_string(t + 3600u);
    }
    EXPECT_TRUE(matches) << token;
    // The length check takes the digit count of before + 3600, so it holds as long as the window
    // does not cross a power of ten.
    EXPECT_EQ(token.size(), 8u + std::to_string(before + 3600u).size());
    // The Ovda-Uid header comes right after Connection and is the last header before the blank
    // line.
    EXPECT_NE(request.find("\r\nConnection: Keep-Alive\r\nOvda-Uid: vorelia test\r\n\r\n"),
              std::string::npos);
}

// An answer with its Content-Length.
std::string Sized(const std::string& status, const std::string& body) {
    // Builds a response whose Content-Length matches the body, so the body is read in full.
    return HttpResponse(status, {"Content-Length: " + std::to_string(body.size())}, body);
}

// Asked for the outcome, the request carries "&outcome=1" after the token and
// the answer's body names it; an answer without one (an older service, another
// implementation) or a failed request reports none.
TEST(NotifyConnectDetectTest, AsksForAndReadsTheDialOutcome) {
    // The "chunked" case's size 0x15 is 21, the length of {"outcome":"refused"}; a name cut short
    // or an unknown name yields DIAL_NOT_REPORTED even with status 200.
    struct {
        const char* name;
        std::string answer;
        int result;
        int dial;
    } cases[] = {
        {"connected", Sized("200 OK", "{\"outcome\":\"connected\",\"ms\":3}\n"), 0, DIAL_CONNECTED},
        {"refused", Sized("200 OK", "{\"outcome\":\"refused\",\"ms\":1}\n"), 0, DIAL_REFUSED},
        {"timed out", Sized("200 OK", "{\"outcome\":\"timed_out\",\"ms\":2001}\n"), 0, DIAL_TIMED_OUT},
        {"failed", Sized("200 OK", "{\"outcome\":\"failed\",\"ms\":0}\n"), 0, DIAL_FAILED},
        {"chunked",
         HttpResponse("200 OK", {"Transfer-Encoding: chunked"},
                      "15\r\n{\"outcome\":\"refused\"}\r\n0\r\n\r\n"),
         0, DIAL_REFUSED},
        {"older service: plain OK", Sized("200 OK", "OK\n"), 0, DIAL_NOT_REPORTED},
        {"no body", "HTTP/1.1 200 OK\r\n\r\n", 0, DIAL_NOT_REPORTED},
        {"unknown name", Sized("200 OK", "{\"outcome\":\"maybe\"}\n"), 0, DIAL_NOT_REPORTED},
        {"name cut short", Sized("200 OK", "{\"outcome\":\"refuse"), 0, DIAL_NOT_REPORTED},
        {"403 with a name", Sized("403 Forbidden", "{\"outcome\":\"refused\"}"), 2, DIAL_NOT_REPORTED},
        {"no answer", "", 1, DIAL_NOT_REPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeHttpServer server({Reply(c.answer)});
        ASSERT_TRUE(server.Start());
        std::string url = server.Url("/tcpconn");
        // Starts at 99, which no case expects, so every case shows that dial is written on each
        // path, failures included.
        int dial = 99;
        EXPECT_EQ(NotifyConnectDetect(4321, url.c_str(), KEY, &dial), c.result);
        EXPECT_EQ(dial, c.dial);
        server.Stop();
        ASSERT_FALSE(server.Requests().empty());
        const std::string line = server.Requests()[0].substr(0, server.Requests()[0].find("\r\n"));
        EXPECT_EQ(line.rfind("GET /tcpconn?http_port=4321&upt=", 0), 0u) << line;
        const std::string end = "&outcome=1 HTTP/1.1";
        // Every request, even one that fails, must end its line with "&outcome=1" before the
        // protocol.
        ASSERT_GT(line.size(), end.size());
        EXPECT_EQ(line.substr(line.size() - end.size()), end) << line;
    }
}

// A URL with nothing after host and port returns 1 before any connection is made, as the zero
// connection count shows.
TEST(NotifyConnectDetectTest, UrlWithoutPathFailsWithoutTraffic) {
    CFakeHttpServer server({Reply("HTTP/1.1 200 OK\r\n\r\n")});
    ASSERT_TRUE(server.Start());
    std::string url = "http://127.0.0.1:" + std::to_string(server.Port());
    EXPECT_EQ(NotifyConnectDetect(4321, url.c_str(), KEY), 1);
    server.Stop();
    EXPECT_EQ(server.Connections(), 0);
}

// The 1100-character path makes the URL longer than 1023 characters, so the request line carries
// only the first 1023 characters of the URL.
TEST(NotifyConnectDetectTest, LongRequestUrlIsCutTo1023Characters) {
    CFakeHttpServer server({Reply("HTTP/1.1 200 OK\r\n\r\n")});
    ASSERT_TRUE(server.Start());
    std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    std::string url = base + "/" + std::string(1100, 'p');
    EXPECT_EQ(NotifyConnectDetect(4321, url.c_str(), KEY), 0);
    server.Stop();
    ASSERT_EQ(server.Requests().size(), 1u);
    std::string line = server.Requests()[0].substr(0, server.Requests()[0].find("\r\n"));
    std::string target = line.substr(4, line.size() - 4 - std::string(" HTTP/1.1").size());
    // The target is the URL after its base up to character 1023, so nothing beyond the cut,
    // including the http_port query, is sent.
    EXPECT_EQ(target, url.substr(base.size(), 1023 - base.size()));
}

}  // namespace
