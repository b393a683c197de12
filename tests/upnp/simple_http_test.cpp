// The HTTP exchange with a gateway, against the fake gateway on loopback: where
// an answer ends, what a full buffer keeps, and that a gateway that trickles
// cannot hold the exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_igd.h"
#include "upnp/upnp.h"

namespace {

using ndtest::FakeIgd;
using ndtest::FakeIgdOptions;

std::string Get(FakeIgd& igd, int size, int* received = nullptr) {
    std::string request = "GET /rootDesc.xml HTTP/1.1\r\nHost: " + igd.Address() + ":" +
                          std::to_string(igd.HttpPort()) + "\r\n\r\n";
    std::vector<char> response(static_cast<size_t>(size), 'x');
    CUpnp upnp;
    int n = upnp.SimpleHttp(igd.Ip(), igd.HttpPort(), request.c_str(), response.data(), size);
    if (received != nullptr) {
        *received = n;
    }
    EXPECT_EQ(1u, igd.HttpRequests().size());
    if (!igd.HttpRequests().empty()) {
        EXPECT_EQ(request, igd.HttpRequests()[0]);
    }
    return std::string(response.data());
}

TEST(SimpleHttp, WhereTheAnswerEnds) {
    // the fake sends "LATE" half a second after its answer, on the same
    // connection: only a client that reads past the announced length sees it
    struct Case {
        const char* name;
        FakeIgdOptions::LengthStyle style;
        bool late;
    } cases[] = {
        {"Content-Length", FakeIgdOptions::kContentLength, false},
        {"content-length in lower case", FakeIgdOptions::kLowerCaseLength, false},
        {"no Content-Length: read until silence", FakeIgdOptions::kNoLength, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIgdOptions options;
        options.lengthStyle = c.style;
        options.lateExtra = "LATE";
        options.holdOpenMs = 3000;
        FakeIgd igd;
        ASSERT_TRUE(igd.Start(options));
        int received = 0;
        std::string response = Get(igd, UPNP_RESPONSE_SIZE, &received);
        EXPECT_EQ(0u, response.find("HTTP/1.1 200 OK\r\n"));
        EXPECT_NE(std::string::npos, response.find(options.description));
        EXPECT_EQ(c.late, response.find("LATE") != std::string::npos);
        EXPECT_EQ(static_cast<int>(response.size()), received);
    }
}

TEST(SimpleHttp, LargeAnswerFillsTheBufferAndEnds) {
    FakeIgdOptions options;
    options.description += "<!--" + std::string(12000, 'p') + "-->";
    options.holdOpenMs = 3000;
    FakeIgd igd;
    ASSERT_TRUE(igd.Start(options));
    int received = 0;
    // a buffer of exactly the size given: a write past it is caught by the sanitizer
    std::string response = Get(igd, UPNP_RESPONSE_SIZE, &received);
    EXPECT_EQ(UPNP_RESPONSE_SIZE - 1, received);
    EXPECT_EQ(static_cast<size_t>(UPNP_RESPONSE_SIZE - 1), response.size());
}

TEST(SimpleHttp, TricklingGatewayIsCutOff) {
    FakeIgdOptions options;
    options.trickleMs = 20;  // one byte every 20 ms, forever
    FakeIgd igd;
    ASSERT_TRUE(igd.Start(options));
    auto start = std::chrono::steady_clock::now();
    int received = 0;
    std::string response = Get(igd, UPNP_RESPONSE_SIZE, &received);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(seconds.count(), 15);  // generous: the exchange limit is a few seconds
    EXPECT_GT(received, 0);
    EXPECT_LT(received, UPNP_RESPONSE_SIZE - 1);
    EXPECT_EQ(0u, response.find("HTTP/1.1 200"));
}

TEST(SimpleHttp, NoConnectionGivesZero) {
    FakeIgd igd;
    ASSERT_TRUE(igd.Start(FakeIgdOptions()));
    uint32_t ip = igd.Ip();
    uint16_t port = igd.HttpPort();
    igd.Stop();  // nothing listens there any more
    char response[64];
    CUpnp upnp;
    EXPECT_EQ(0, upnp.SimpleHttp(ip, port, "GET / HTTP/1.1\r\n\r\n", response, sizeof(response)));
    EXPECT_STREQ("", response);
}

}  // namespace
