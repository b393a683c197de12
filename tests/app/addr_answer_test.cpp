// The address query answer: what the scan takes from an answer, and the receive
// loop against a peer that sends in pieces, too much or nothing.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/detect_addr_query.h"
#include "base/detect_state.h"
#include "base/log.h"

namespace {

struct SScanCase {
    const char* name;
    std::string text;
    bool hasPort;
    uint16_t port;
    bool hasIp;
    const char* ip;
};

TEST(AddrAnswerScan, Table) {
    const std::string http = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n";
    const std::vector<SScanCase> cases = {
        {"port and address", http + "{\"ip\":\"203.0.113.7\",\"port\":40000}", true, 40000, true,
         "203.0.113.7"},
        {"port first", "{\"port\":1234,\"ip\":\"5.6.9.20\"}", true, 1234, true, "5.6.9.20"},
        {"beyond 65535: low 16 bits", "{\"port\":70000}", true, 4464, false, ""},
        {"far beyond 32 bits", "{\"port\":4294967297}", true, 1, false, ""},
        {"white space and sign", "{\"port\": \t+8080}", true, 8080, false, ""},
        {"negative", "{\"port\":-1}", true, 65535, false, ""},
        {"no digits", "{\"port\":\"x\"}", true, 0, false, ""},
        {"number at the very end", "\"port\":443", true, 443, false, ""},
        {"address without closing quote", "{\"port\":1,\"ip\":\"10.0.", true, 1, true, "10.0."},
        {"empty address", "{\"port\":1,\"ip\":\"\"}", true, 1, true, ""},
        {"first of two ports", "\"port\":5 \"port\":6", true, 5, false, ""},
        {"address only", "{\"ip\":\"1.2.3.4\"}", false, 0, false, ""},
        {"garbage", std::string("\x00\xff{\"pxrt\":1\r\n", 13), false, 0, false, ""},
        {"bytes after a zero still scanned", std::string("\0\"port\":77", 10), true, 77, false, ""},
        {"empty", "", false, 0, false, ""},
    };
    for (const SScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        SAddrAnswer a = ScanAddrAnswer(c.text.data(), c.text.size());
        EXPECT_EQ(c.hasPort, a.hasPort);
        EXPECT_EQ(c.port, a.port);
        EXPECT_EQ(c.hasIp, a.hasIp);
        EXPECT_EQ(c.ip, a.ip);
    }
}

// Only the bytes that arrived count: a key or a number beyond them is not seen.
TEST(AddrAnswerScan, StopsAtWhatArrived) {
    const std::string text = "{\"ip\":\"5.6.9.20\",\"port\":40000}";
    std::vector<char> exact(text.begin(), text.end());                      // no terminating zero
    SAddrAnswer a = ScanAddrAnswer(exact.data(), text.find(":40000") + 3);  // ..."port":40
    EXPECT_TRUE(a.hasPort);
    EXPECT_EQ(40, a.port);
    a = ScanAddrAnswer(exact.data(), text.find("port") + 3);
    EXPECT_FALSE(a.hasPort);
    a = ScanAddrAnswer(exact.data(), text.find("5.6") + 2);
    EXPECT_FALSE(a.hasPort);
    EXPECT_EQ("", a.ip);
}

// A connected pair: the test writes into peer, the loop reads from mine.
class AddrAnswerRead : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        mine = fds[0];
        peer = fds[1];
        fcntl(mine, F_SETFL, fcntl(mine, F_GETFL) | O_NONBLOCK);
        g_publicIp.clear();
        g_detailLog.clear();
    }
    void TearDown() override {
        if (writer.joinable()) {
            writer.join();
        }
        close(mine);
        if (peer >= 0) {
            close(peer);
        }
    }
    // sends the pieces 30 ms apart from a thread of its own
    void SendPieces(std::vector<std::string> pieces) {
        writer = std::thread([this, pieces] {
            for (const std::string& p : pieces) {
                ssize_t n = send(peer, p.data(), p.size(), MSG_NOSIGNAL);
                (void)n;
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });
    }
    int mine = -1;
    int peer = -1;
    std::thread writer;
};

TEST_F(AddrAnswerRead, AnswerInPieces) {
    SendPieces(
        {"HTTP/1.1 200 OK\r\n", "Content-Length: 32\r\n\r\n{\"ip\":\"203.0.113.7\",", "\"port\":40000}"});
    uint16_t port = 1;
    ASSERT_TRUE(ReadAddrAnswer(mine, port));
    EXPECT_EQ(40000, port);
    EXPECT_EQ("203.0.113.7", g_publicIp);
    EXPECT_NE(std::string::npos, g_detailLog.find("get_addr = {\"ip\":\"203.0.113.7\",\"port\":40000}\n"));
}

TEST_F(AddrAnswerRead, NoJsonNoAddressLine) {
    SendPieces({"port\":9"});
    uint16_t port = 1;
    ASSERT_TRUE(ReadAddrAnswer(mine, port));
    EXPECT_EQ(9, port);
    EXPECT_EQ("", g_publicIp);
    EXPECT_EQ(std::string::npos, g_detailLog.find("get_addr"));
}

// More than the buffer holds before the key: the key is never seen, the loop
// ends after its bounded reads, and nothing is read past the buffer.
TEST_F(AddrAnswerRead, TooMuchBeforeThePort) {
    SendPieces({std::string(3000, 'x') + "\"port\":1"});
    uint16_t port = 7;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReadAddrAnswer(mine, port));
    EXPECT_EQ(7, port);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(AddrAnswerRead, PeerClosesSilently) {
    close(peer);
    peer = -1;
    uint16_t port = 7;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReadAddrAnswer(mine, port));
    EXPECT_EQ(7, port);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
