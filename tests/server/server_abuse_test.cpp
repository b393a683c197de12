// The real natdetect-server on loopback against clients that misbehave: they
// repeat refused requests to hold connections, crowd one network, keep one
// connection for ever, ask for connect-backs that never complete or to many
// ports, send requests the parser chokes on, and send signals.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace {

using namespace ndserver;

const std::string KEY_ENV = std::string("NAT_SIGN_KEY=") + TEST_KEY;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string AddrRequest() {
    return GetRequest("/get_addr?upt=" + FreshToken("/get_addr"));
}

std::string ConnRequest(unsigned port) {
    return GetRequest("/tcpconn?http_port=" + std::to_string(port) + "&upt=" + FreshToken("/tcpconn"));
}

// Sockets closed at the end of a scope.
struct SSockets {
    std::vector<int> m_fds;
    ~SSockets() {
        for (int fd : m_fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    int Add(int fd) {
        m_fds.push_back(fd);
        return fd;
    }
};

// Occurrences of text in haystack.
size_t CountOf(const std::string& haystack, const std::string& text) {
    size_t count = 0;
    for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) {
        ++count;
    }
    return count;
}

TEST(ServerAbuse, EveryRefusalClosesTheConnectionAndOnlyServedRequestsKeepIt) {
    CServerProcess server;
    ASSERT_TRUE(server.Start({"--rate", "1000", "--burst", "1000"}, {KEY_ENV}));
    struct SCase {
        const char* name;
        std::string request;
        int status;
    };
    const SCase cases[] = {
        {"served", AddrRequest(), 200},
        {"bad port", GetRequest("/tcpconn?http_port=0&upt=" + FreshToken("/tcpconn")), 400},
        {"bad token", GetRequest("/get_addr?upt=00000000"), 403},
        {"private requester", ConnRequest(9), 403},
        {"unknown path, as the connection holders sent", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"other method", "DELETE /get_addr HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"body", "GET /get_addr HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 413},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = ConnectTo("127.0.0.1", server.Port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, c.request));
        SHttpReply reply = ReadReply(fd, 10000);
        EXPECT_EQ(c.status, reply.m_status) << reply.m_head;
        if (c.status == 200) {
            EXPECT_EQ(std::string::npos, reply.m_head.find("Connection: close"));
            EXPECT_FALSE(WaitForClose(fd, 500)) << "a served client keeps its connection";
        } else {
            EXPECT_NE(std::string::npos, reply.m_head.find("Connection: close")) << reply.m_head;
            EXPECT_TRUE(reply.m_closed || WaitForClose(fd, 5000)) << "still open after a refusal";
        }
        close(fd);
    }
    // the request rate: the second request on a connection is one too many
    CServerProcess limited;
    ASSERT_TRUE(limited.Start({"--rate", "1", "--burst", "1"}, {KEY_ENV}));
    int fd = ConnectTo("127.0.0.1", limited.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, AddrRequest()));
    EXPECT_EQ(200, ReadReply(fd, 10000).m_status);
    ASSERT_TRUE(SendAll(fd, AddrRequest()));
    SHttpReply reply = ReadReply(fd, 10000);
    EXPECT_EQ(429, reply.m_status);
    EXPECT_TRUE(reply.m_closed || WaitForClose(fd, 5000));
    close(fd);
}

TEST(ServerAbuse, ConnectionsEndAfterTheirRequestsOrTheirLifetime) {
    struct SCase {
        const char* name;
        std::vector<std::string> args;
        int requests;     // served requests sent, 300 ms apart
        int closedAfter;  // the answer that announces the close (0: by the lifetime, later)
    };
    const SCase cases[] = {
        {"request cap", {"--conn-requests", "3"}, 3, 3},
        {"lifetime, however busy", {"--conn-lifetime", "2", "--timeout", "10"}, 20, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CServerProcess server;
        std::vector<std::string> args = {"--rate", "1000", "--burst", "1000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(server.Start(args, {KEY_ENV}));
        int fd = ConnectTo("127.0.0.1", server.Port());
        ASSERT_GE(fd, 0);
        const int64_t start = NowMs();
        bool closed = false;
        int answered = 0;
        for (int i = 1; i <= c.requests && !closed; ++i) {
            if (!SendAll(fd, AddrRequest())) {
                closed = true;
                break;
            }
            SHttpReply reply = ReadReply(fd, 10000);
            if (!reply.m_complete) {
                closed = true;
                break;
            }
            ++answered;
            EXPECT_EQ(200, reply.m_status);
            const bool announced = reply.m_head.find("Connection: close") != std::string::npos;
            EXPECT_EQ(i == c.closedAfter, announced) << "answer " << i;
            closed = reply.m_closed || (announced && WaitForClose(fd, 5000));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        close(fd);
        EXPECT_TRUE(closed) << "the connection outlived its limit";
        if (c.closedAfter == 0) {
            EXPECT_GE(answered, 3) << "served until its lifetime";
            EXPECT_LT(NowMs() - start, 9000) << "cut at its lifetime, not at the request time-out";
        }
    }
}

TEST(ServerAbuse, OneNetworkCannotTakeEveryConnection) {
    CServerProcess server;
    ASSERT_TRUE(server.Start(
        {"--max-conns-per-net", "4", "--max-conns-per-ip", "0", "--rate", "1000", "--burst", "1000"},
        {KEY_ENV}, {"127.0.0.1", "127.0.0.2"}));
    SSockets held;
    // four connections from four addresses of 127.0.0.0/24, each served, two
    // on each listener: the limit counts them all together
    for (int i = 2; i <= 5; ++i) {
        const std::string listener = i <= 3 ? "127.0.0.1" : "127.0.0.2";
        int fd = held.Add(ConnectTo(listener, server.Port(listener), "127.0.0." + std::to_string(i)));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, AddrRequest()));
        ASSERT_EQ(200, ReadReply(fd, 10000).m_status);
    }
    // a fifth from the same /24 is closed at once, unanswered (here on the
    // listener that holds only two)
    int extra = ConnectTo("127.0.0.2", server.Port("127.0.0.2"), "127.0.0.6");
    ASSERT_GE(extra, 0);
    SendAll(extra, AddrRequest());
    SHttpReply refused = ReadReply(extra, 5000);
    EXPECT_NE(200, refused.m_status);
    EXPECT_TRUE(refused.m_closed || WaitForClose(extra, 5000));
    close(extra);
    // another /24 is served meanwhile
    EXPECT_EQ(200, Exchange(server.Port(), AddrRequest(), "127.0.0.1", "127.0.1.2").m_status);
    // and a place given back is free again
    close(held.m_fds[0]);
    held.m_fds[0] = -1;
    int again = -1;
    SHttpReply reply;
    for (int attempt = 0; attempt < 50 && reply.m_status != 200; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        again = ConnectTo("127.0.0.1", server.Port(), "127.0.0.6");
        ASSERT_GE(again, 0);
        if (SendAll(again, AddrRequest())) {
            reply = ReadReply(again, 2000);
        }
        close(again);
    }
    EXPECT_EQ(200, reply.m_status);
    ASSERT_EQ(0, server.Stop(SIGTERM));
    EXPECT_NE(std::string::npos, server.Log().find("connections over the network's limit")) << server.Log();
}

TEST(ServerAbuse, ConnectBacksAreCappedPerNetworkAndPortsPerSource) {
    CServerProcess server;
    ASSERT_TRUE(server.Start({"--allow-private", "--connect-max-per-net", "2", "--connect-ports", "3",
                              "--rate", "1000", "--burst", "1000"},
                             {KEY_ENV}, {"127.0.0.1"}));
    // a black hole: a listener on every loopback address whose queue is full
    unsigned hole = 0;
    int holeFd = ListenOn("0.0.0.0", hole, 0);
    ASSERT_GE(holeFd, 0);
    SSockets held;
    held.Add(holeFd);
    held.Add(ConnectTo("127.0.0.1", hole));  // fills the queue: further SYNs are dropped
    auto ask = [&](const std::string& source, unsigned port) {
        return Exchange(server.Port(), ConnRequest(port), "127.0.0.1", source).m_status;
    };
    EXPECT_EQ(200, ask("127.0.0.2", hole));
    EXPECT_EQ(200, ask("127.0.0.3", hole));
    EXPECT_EQ(429, ask("127.0.0.4", hole)) << "a third hanging connect-back into one /24";
    EXPECT_EQ(200, ask("127.0.1.2", hole)) << "another /24 is served";
    // distinct ports per source and minute: closed ports, refused at once
    std::vector<unsigned> ports;
    for (int i = 0; i < 4; ++i) {
        unsigned port = 0;
        int fd = ListenOn("127.0.2.2", port);
        ASSERT_GE(fd, 0);
        close(fd);
        ports.push_back(port);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(200, ask("127.0.2.2", ports[i])) << i;
        EXPECT_TRUE(server.WaitForLog("connect-back 127.0.2.2:" + std::to_string(ports[i]), 5000));
    }
    EXPECT_EQ(429, ask("127.0.2.2", ports[3])) << "a fourth port within the minute";
    EXPECT_EQ(200, ask("127.0.2.2", ports[0])) << "a port asked for before";
    EXPECT_EQ(200, ask("127.0.2.3", ports[3])) << "another source";
    ASSERT_EQ(0, server.Stop(SIGTERM));
    const std::string log = server.Log();
    EXPECT_NE(std::string::npos,
              log.find("429 connect-backs to the network at their limit 1 (last 127.0.0.4)"))
        << log;
    EXPECT_NE(std::string::npos, log.find("429 connect-back ports of the source used up 1 (last 127.0.2.2)"))
        << log;
    // one line per served connect-back request, with its outcome
    EXPECT_NE(std::string::npos, log.find(" GET /tcpconn 200 upt=")) << log;
    EXPECT_EQ(0u, CountOf(log, " GET /tcpconn 429"));
}

TEST(ServerAbuse, ParserOdditiesAreAnsweredOncePromptly) {
    CServerProcess server;
    ASSERT_TRUE(server.Start({"--rate", "1000", "--burst", "1000"}, {KEY_ENV}));
    std::string manyArguments = "/get_addr?upt=" + FreshToken("/get_addr");
    for (int i = 0; i < 150; ++i) {
        manyArguments += "&a" + std::to_string(i) + "=1";
    }
    struct SCase {
        const char* name;
        std::string request;
        int status;
    };
    const SCase cases[] = {
        {"150 query arguments", GetRequest(manyArguments), 400},
        {"17 query arguments", GetRequest("/get_addr?upt=x" + std::string(16, '&')), 400},
        {"the arguments a client sends", ConnRequest(9), 403},
        {"negative Content-Length", "GET /get_addr HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
        {"Content-Length not a number", "GET /get_addr HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
         400},
        {"Content-Length beyond 64 bits",
         "GET /get_addr HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
        {"Content-Length announcing a body", "GET /get_addr HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n",
         413},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = ConnectTo("127.0.0.1", server.Port());
        ASSERT_GE(fd, 0);
        const int64_t start = NowMs();
        ASSERT_TRUE(SendAll(fd, c.request));
        std::string received;
        EXPECT_TRUE(WaitForClose(fd, 8000, &received)) << "no close";
        close(fd);
        // well within the 10 s request time-out that used to end such requests
        EXPECT_LT(NowMs() - start, 5000);
        EXPECT_EQ(0u, received.find("HTTP/1.1 " + std::to_string(c.status) + " ")) << received;
        EXPECT_EQ(1u, CountOf(received, "HTTP/1.")) << received;
    }
    EXPECT_EQ(200, Exchange(server.Port(), AddrRequest()).m_status) << "still serving";
}

TEST(ServerAbuse, AnUnreadableContentLengthIsAnsweredOnItsOwnConnectionOnly) {
    // one worker thread, so that the other client's head is read beside it
    CServerProcess server;
    ASSERT_TRUE(server.Start({"--threads", "1", "--rate", "1000", "--burst", "1000"}, {KEY_ENV}));
    struct SCase {
        const char* value;
        int status;
    };
    const SCase cases[] = {{"-1", 400}, {"abc", 400}, {"99999999999999999999999", 413}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.value);
        // another client has sent part of its head and is still sending
        int other = ConnectTo("127.0.0.1", server.Port());
        ASSERT_GE(other, 0);
        ASSERT_TRUE(
            SendAll(other, "GET /get_addr?upt=" + FreshToken("/get_addr") + " HTTP/1.1\r\nHost: x\r\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int fd = ConnectTo("127.0.0.1", server.Port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(
            fd, std::string("GET /get_addr HTTP/1.1\r\nHost: x\r\nContent-Length: ") + c.value + "\r\n\r\n"));
        std::string received;
        EXPECT_TRUE(WaitForClose(fd, 8000, &received)) << "no close";
        close(fd);
        EXPECT_EQ(0u, received.find("HTTP/1.1 " + std::to_string(c.status) + " ")) << received;
        EXPECT_EQ(1u, CountOf(received, "HTTP/1.")) << received;
        // the other client got nothing and is served when its head is whole
        std::string otherReceived;
        EXPECT_FALSE(WaitForClose(other, 300, &otherReceived)) << "the other client's connection was closed";
        EXPECT_EQ("", otherReceived);
        ASSERT_TRUE(SendAll(other, "\r\n"));
        EXPECT_EQ(200, ReadReply(other, 10000).m_status);
        close(other);
    }
}

TEST(ServerAbuse, RefusalsAreCountedNotLoggedOneByOne) {
    CServerProcess server;
    ASSERT_TRUE(server.Start({"--rate", "1000", "--burst", "1000", "--log-interval", "1"}, {KEY_ENV}));
    for (int i = 0; i < 200; ++i) {
        Exchange(server.Port(), "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    Exchange(server.Port(), "GET /get_addr?upt=x HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n");
    EXPECT_TRUE(server.WaitForLog("404 not found ", 5000));
    ASSERT_EQ(0, server.Stop(SIGTERM));
    const std::string log = server.Log();
    EXPECT_LT(CountOf(log, "\n"), 20u) << "a refused request is not a log line of its own:\n" << log;
    EXPECT_EQ(std::string::npos, log.find("<html")) << "no pages in the log";
    EXPECT_NE(std::string::npos, log.find("(last 127.0.0.1)")) << log;
    // every line: a UTC time stamp ("2026-01-02T03:04:05.678Z"), then the message
    size_t lineStart = 0;
    while (lineStart < log.size()) {
        size_t end = log.find('\n', lineStart);
        const std::string line = log.substr(lineStart, end - lineStart);
        ASSERT_GT(line.size(), 25u) << line;
        EXPECT_EQ('T', line[10]) << line;
        EXPECT_EQ('Z', line[23]) << line;
        EXPECT_EQ(' ', line[24]) << line;
        lineStart = end == std::string::npos ? log.size() : end + 1;
    }
}

TEST(ServerStop, HangupKeepsItServing) {
    CServerProcess server;
    ASSERT_TRUE(server.Start({}, {KEY_ENV}));
    ASSERT_TRUE(server.Signal(SIGHUP));
    EXPECT_TRUE(server.WaitForLog("SIGHUP", 5000));
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(200, Exchange(server.Port(), AddrRequest()).m_status);
    EXPECT_EQ(0, server.Stop(SIGTERM));
}

// The value args give flag (the last one wins, as on the command line), or
// fallback when they do not name it.
unsigned SettingOf(const std::vector<std::string>& args, const std::string& flag, unsigned fallback) {
    unsigned value = fallback;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == flag) {
            value = static_cast<unsigned>(std::stoul(args[i + 1]));
        }
    }
    return value;
}

// A stop must not wait for the connections a worker thread holds. A worker
// that has every connection it may take no longer watches the listening
// socket, so a stop that woke the workers only through that socket waited
// until the worker's connection timed out (--timeout, 10 s by default). Every
// row therefore stops with such a worker, holding silent connections: where
// its share of --max-conns is small, connections fill it; where it is too large
// to fill, the server may open no descriptor beyond the first connection,
// which ends its accepting the same way. The bound is well under the time that
// connection may live.
TEST(ServerStop, StopsPromptlyWithAnySettingsItAccepts) {
    struct SRange {
        const char* flag;
        const char* min;
        const char* max;
    };
    // every numeric setting but the port, at both ends of its range
    const SRange ranges[] = {
        {"--clock-skew", "0", "86400"},
        {"--rate", "1", "10000000"},
        {"--burst", "1", "10000000"},
        {"--rate-table", "8", "1048576"},
        {"--max-conns", "1", "1000000"},  // at least the threads (1 here unless the row sets them)
        {"--max-conns-per-ip", "0", "1000000"},
        {"--max-conns-per-net", "0", "1000000"},
        {"--conn-requests", "1", "1000000"},
        {"--conn-lifetime", "1", "86400"},
        {"--conn-memory", "2048", "1048576"},
        {"--timeout", "1", "3600"},
        {"--threads", "1", "64"},
        {"--connect-max", "1", "65536"},
        {"--connect-rate", "1", "1000000"},
        {"--connect-timeout-ms", "100", "60000"},
        {"--connect-max-per-net", "1", "65536"},
        {"--connect-max-per-56", "0", "65536"},
        {"--connect-max-per-48", "0", "65536"},
        {"--connect-ports", "1", "1024"},
        {"--log-interval", "1", "86400"},
    };
    std::vector<std::vector<std::string>> settings;
    std::vector<std::string> allMin = {"--allow-private"};
    std::vector<std::string> allMax = {"--allow-private"};
    for (const SRange& r : ranges) {
        settings.push_back({r.flag, r.min});
        settings.push_back({r.flag, r.max});
        allMin.insert(allMin.end(), {r.flag, r.min});
        allMax.insert(allMax.end(), {r.flag, r.max});
    }
    settings.push_back(allMin);
    settings.push_back(allMax);
    settings.push_back({"--threads", "64", "--max-conns", "64"});
    settings.push_back({"--threads", "2", "--max-conns", "4"});
    // behind a balancer, with metrics: the silent connections wait in the
    // PROXY front (from the balancer, for a header; from elsewhere, for their
    // first bytes), and one that finds no descriptor left pauses its accepting
    settings.push_back({"--proxy-from", "127.0.0.1", "--metrics-listen", "127.0.0.1:0"});
    settings.push_back({"--proxy-from", "127.0.0.2", "--threads", "2", "--max-conns", "4"});
    settings.push_back({"--proxy-from", "127.0.0.2", "--threads", "64", "--max-conns", "64"});
    int round = 0;
    for (const std::vector<std::string>& row : settings) {
        std::string text;
        for (const std::string& a : row) {
            text += a + " ";
        }
        SCOPED_TRACE(text);
        // one worker unless the row says otherwise, with one connection each
        const unsigned threads = SettingOf(row, "--threads", 1);
        const unsigned maxConns = SettingOf(row, "--max-conns", threads);
        std::vector<std::string> args = {"--threads", std::to_string(threads), "--max-conns",
                                         std::to_string(maxConns)};
        args.insert(args.end(), row.begin(), row.end());
        // connections that make one worker full whichever workers take them
        // (each takes maxConns / threads, or one more)
        const unsigned share = (maxConns + threads - 1) / threads;
        const unsigned fill = (share - 1) * threads + 1;
        const bool starveFiles = fill > 8;

        CServerProcess server;
        ASSERT_TRUE(server.Start(args, {KEY_ENV}));
        if (starveFiles) {
            ASSERT_TRUE(server.LimitOpenFiles(1));
        }
        SSockets held;
        for (unsigned i = 0; i < (starveFiles ? 2u : fill); ++i) {
            ASSERT_GE(held.Add(ConnectTo("127.0.0.1", server.Port())), 0);
            // each accepted before the next (and before the stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // the silent connections live until the first of --timeout and
        // --conn-lifetime; the stop must come long before
        const int64_t life = 1000 * static_cast<int64_t>(std::min(SettingOf(args, "--timeout", 10),
                                                                  SettingOf(args, "--conn-lifetime", 60)));
        const int64_t bound = std::min<int64_t>(3000, life / 2);
        const int64_t start = NowMs();
        EXPECT_EQ(0, server.Stop(++round % 2 == 0 ? SIGTERM : SIGINT)) << server.Log();
        EXPECT_LT(NowMs() - start, bound);
        if (starveFiles) {
            // the complaint of the library, or of the PROXY front, counted and
            // logged at the stop: the second connection found no descriptor
            const bool front = std::find(row.begin(), row.end(), "--proxy-from") != row.end();
            EXPECT_NE(std::string::npos,
                      server.Log().find(front ? "accepts failed" : "Hit process or system resource limit"))
                << server.Log();
        }
    }
}

}  // namespace
