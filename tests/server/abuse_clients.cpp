// Hostile and legitimate clients of natdetect-server, for the abuse scenario
// (tests/server/abuse_lab.sh) run inside network namespaces:
//
//   abuse_clients hold SERVER PORT SECONDS CONNS SOURCE...
//       CONNS keep-alive connections from each SOURCE, each sending
//       "GET / HTTP/1.1" every 8 s, reopened a second after the server closes
//       them. Prints "hold: opened=N open_at_end=N".
//   abuse_clients blackhole SERVER PORT SECONDS KEY HOLE_PORT SOURCE...
//       each SOURCE asks for connect-backs to HOLE_PORT (whose SYNs its own
//       host drops) ten times a second. Prints "blackhole: 200=N 429=N other=N".
//   abuse_clients probe SERVER PORT KEY SOURCE ROUNDS
//       a legitimate client: ROUNDS times an address query and a connect-back
//       request (to a port it listens on, the connection is awaited), each on a
//       new connection. Prints the worst answer time; exit status 0 only when
//       every answer was 200 within 1 s and every connect-back arrived.
//
// Bounded: at most 120 s, 256 connections per source, 300 sources, 100 rounds;
// every socket is closed before it exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/base_sock.h"
#include "http/md5.h"

namespace {

const int MAX_SECONDS = 120;
const int MAX_CONNS = 256;
const int MAX_SOURCES = 300;
const int MAX_ROUNDS = 100;
// Each held connection sends one request per interval; a closed one is reopened REOPEN_AFTER_MS
// later.
const int64_t HOLD_INTERVAL_MS = 8000;
const int64_t REOPEN_AFTER_MS = 1000;
const int64_t ANSWER_LIMIT_MS = 1000;

// A monotonic clock keeps intervals and deadlines unaffected by wall-clock changes.
int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A connection from source to server:port; nonBlocking leaves it connecting.
int Open(const std::string& source, const std::string& server, unsigned port, bool nonBlocking) {
    // The source is given port 0, so the kernel picks the local port; binding to it makes each
    // SOURCE address appear to the server as its own client.
    USocketAddr local;
    USocketAddr remote;
    if (!FormatStrToSocketAddr(source.c_str(), 0, &local) ||
        !FormatStrToSocketAddr(server.c_str(), static_cast<uint16_t>(port), &remote)) {
        return -1;
    }
    int fd = socket(remote.addr.sa_family, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        return -1;
    }
    if (bind(fd, &local.addr, local.Size()) != 0 ||
        (connect(fd, &remote.addr, remote.Size()) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Same rule as the server's token check: MD5 of key "&" expiry "&" path, hex characters 12 to 19,
// followed by an expiry one hour after local time(); at time 1000 the token ends in "4600".
std::string Token(const std::string& key, const std::string& path) {
    const std::string expiry = std::to_string(static_cast<long long>(time(nullptr)) + 3600);
    std::string text = key + "&" + expiry + "&" + path;
    std::string digest = CMD5Checksum::GetMD5(reinterpret_cast<unsigned char*>(&text[0]),
                                              static_cast<unsigned int>(text.size()));
    return digest.substr(12, 8) + expiry;
}

// Sends request on a fresh connection and reads the status of the answer
// within timeoutMs; 0 when none came. elapsedMs gets the answer time.
int Ask(const std::string& source, const std::string& server, unsigned port, const std::string& request,
        int timeoutMs, int64_t* elapsedMs) {
    // The clock starts before the connection opens, so elapsed time includes the connect.
    const int64_t start = NowMs();
    int fd = Open(source, server, port, false);
    if (fd < 0) {
        return 0;
    }
    int status = 0;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::string data;
        char buffer[1024];
        // Reads until the end of the headers, each poll given only what is left of timeoutMs.
        while (data.find("\r\n\r\n") == std::string::npos) {
            int left = static_cast<int>(start + timeoutMs - NowMs());
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) {
                break;
            }
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            data.append(buffer, static_cast<size_t>(n));
        }
        // Takes the number after "HTTP/1.x"; with no answer or an unparsable one, status stays 0.
        sscanf(data.c_str(), "HTTP/1.%*d %d", &status);
    }
    close(fd);
    if (elapsedMs != nullptr) {
        *elapsedMs = NowMs() - start;
    }
    return status;
}

// Keep-alive request with a fixed Host header.
std::string Get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: natdetect.test\r\nConnection: keep-alive\r\n\r\n";
}

// One held connection: its source, its socket (-1 while closed) and when it next acts.
struct SHeld {
    std::string m_source;
    int m_fd = -1;
    int64_t m_nextMs = 0;  // next request, or next reopen when closed
};

int Hold(const std::string& server, unsigned port, int seconds, int conns,
         const std::vector<std::string>& sources) {
    std::vector<SHeld> held;
    for (const std::string& source : sources) {
        for (int i = 0; i < conns; ++i) {
            SHeld h;
            h.m_source = source;
            // Staggers first sends across the interval: index 1 starts 7919 ms later, index 2
            // (15838 % 8000) 7838 ms later, so requests do not all fire together.
            h.m_nextMs = NowMs() + (static_cast<int64_t>(held.size()) * 7919) % HOLD_INTERVAL_MS;
            held.push_back(h);
        }
    }
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    unsigned long opened = 0;
    const int64_t end = NowMs() + seconds * 1000LL;
    char buffer[4096];
    std::vector<pollfd> fds;
    // All connections are opened non-blocking before the loop; opened counts only those that got a
    // socket.
    for (SHeld& h : held) {
        h.m_fd = Open(h.m_source, server, port, true);
        opened += h.m_fd >= 0 ? 1 : 0;
    }
    while (NowMs() < end) {
        fds.clear();
        for (const SHeld& h : held) {
            // Closed entries keep fd -1, which poll skips, so fds[i] stays aligned with held[i].
            fds.push_back(pollfd{h.m_fd, POLLIN, 0});
        }
        // The 100 ms timeout wakes the loop to check send and reopen times even when nothing
        // arrives.
        poll(fds.data(), fds.size(), 100);
        const int64_t now = NowMs();
        for (size_t i = 0; i < held.size(); ++i) {
            SHeld& h = held[i];
            if (h.m_fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ssize_t n = recv(h.m_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                // A return of 0 means the server closed the connection, and any error other than
                // would-block is treated the same; either way the socket is closed and reopened a
                // second later.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    close(h.m_fd);
                    h.m_fd = -1;
                    h.m_nextMs = now + REOPEN_AFTER_MS;
                }
            }
            if (now < h.m_nextMs) {
                continue;
            }
            if (h.m_fd < 0) {
                h.m_fd = Open(h.m_source, server, port, true);
                opened += h.m_fd >= 0 ? 1 : 0;
                // A successful reopen is due at once, so the next pass sends a request; a failed
                // one is retried after REOPEN_AFTER_MS.
                h.m_nextMs = now + (h.m_fd >= 0 ? 0 : REOPEN_AFTER_MS);
                continue;
            }
            ssize_t sent = send(h.m_fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)sent;
            h.m_nextMs = now + HOLD_INTERVAL_MS;
        }
    }
    // Connections still open at the deadline are counted, then closed.
    unsigned long open = 0;
    for (SHeld& h : held) {
        if (h.m_fd >= 0) {
            ++open;
            close(h.m_fd);
        }
    }
    printf("hold: opened=%lu open_at_end=%lu\n", opened, open);
    return 0;
}

int Blackhole(const std::string& server, unsigned port, int seconds, const std::string& key, unsigned hole,
              const std::vector<std::string>& sources) {
    // Atomics because every source thread updates the same counters.
    std::atomic<unsigned long> ok{0};
    std::atomic<unsigned long> limited{0};
    std::atomic<unsigned long> other{0};
    const int64_t end = NowMs() + seconds * 1000LL;
    std::vector<std::thread> threads;
    for (const std::string& source : sources) {
        // source is captured by value, as the loop variable changes while threads run.
        threads.emplace_back([&, source]() {
            while (NowMs() < end) {
                const std::string target =
                    "/tcpconn?http_port=" + std::to_string(hole) + "&upt=" + Token(key, "/tcpconn");
                int status = Ask(source, server, port, Get(target), 2000, nullptr);
                (status == 200 ? ok : status == 429 ? limited : other)++;
                // The pause gives about ten requests per second per source, minus time spent
                // waiting for answers.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    printf("blackhole: 200=%lu 429=%lu other=%lu\n", ok.load(), limited.load(), other.load());
    return 0;
}

// Accepts one connection on listenFd within timeoutMs; true when one came.
bool AcceptOne(int listenFd, int timeoutMs) {
    // Only the arrival of a connection matters; the accepted socket is closed at once.
    pollfd p{listenFd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) {
        return false;
    }
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

int Probe(const std::string& server, unsigned port, const std::string& key, const std::string& source,
          int rounds) {
    USocketAddr local;
    // Port 0 lets the kernel choose the listening port, which getsockname then reports.
    if (!FormatStrToSocketAddr(source.c_str(), 0, &local)) {
        return 2;
    }
    socklen_t length = local.Size();
    int listenFd = socket(local.addr.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0 || bind(listenFd, &local.addr, length) != 0 || listen(listenFd, 16) != 0 ||
        getsockname(listenFd, &local.addr, &length) != 0) {
        fprintf(stderr, "probe: cannot listen on %s\n", source.c_str());
        return 2;
    }
    // This is the port sent in http_port, so connect-backs reach the listener.
    const unsigned listenPort = local.Port();
    int64_t worst = 0;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        // New tokens every round keep the expiries current.
        const std::string targets[] = {
            "/get_addr?upt=" + Token(key, "/get_addr"),
            "/tcpconn?http_port=" + std::to_string(listenPort) + "&upt=" + Token(key, "/tcpconn"),
        };
        for (const std::string& target : targets) {
            int64_t elapsed = 0;
            // Answers are awaited for up to 5 s, but anything over ANSWER_LIMIT_MS still counts as
            // a failure.
            int status = Ask(source, server, port, Get(target), 5000, &elapsed);
            worst = elapsed > worst ? elapsed : worst;
            if (status != 200 || elapsed > ANSWER_LIMIT_MS) {
                ++failures;
                fprintf(stderr, "probe: %.9s... answered %d after %lld ms\n", target.c_str(), status,
                        static_cast<long long>(elapsed));
            } else if (target.compare(0, 8, "/tcpconn") == 0 && !AcceptOne(listenFd, 5000)) {
                ++failures;
                fprintf(stderr, "probe: no connect-back arrived\n");
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    close(listenFd);
    printf("probe %s: %d rounds, worst answer %lld ms, failures %d\n", source.c_str(), rounds,
           static_cast<long long>(worst), failures);
    // Exit 0 when every round passed, 1 on any failure; 2 is reserved for setup and usage errors.
    return failures == 0 ? 0 : 1;
}

// Raises the soft descriptor limit to the hard one, since hold may open up to 256 × 300 sockets; a
// failure is ignored.
void RaiseDescriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int Usage() {
    fputs(
        "usage: abuse_clients hold SERVER PORT SECONDS CONNS SOURCE...\n"
        "       abuse_clients blackhole SERVER PORT SECONDS KEY HOLE_PORT SOURCE...\n"
        "       abuse_clients probe SERVER PORT KEY SOURCE ROUNDS\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Every mode needs at least the mode, server and port.
    if (argc < 4) {
        return Usage();
    }
    RaiseDescriptorLimit();
    const std::string mode = argv[1];
    const std::string server = argv[2];
    const unsigned port = static_cast<unsigned>(atoi(argv[3]));
    // hold needs at least one SOURCE after CONNS.
    if (mode == "hold" && argc >= 7) {
        const int seconds = atoi(argv[4]);
        const int conns = atoi(argv[5]);
        std::vector<std::string> sources(argv + 6, argv + argc);
        if (seconds < 1 || seconds > MAX_SECONDS || conns < 1 || conns > MAX_CONNS ||
            static_cast<int>(sources.size()) > MAX_SOURCES) {
            return Usage();
        }
        return Hold(server, port, seconds, conns, sources);
    }
    if (mode == "blackhole" && argc >= 8) {
        const int seconds = atoi(argv[4]);
        std::vector<std::string> sources(argv + 7, argv + argc);
        if (seconds < 1 || seconds > MAX_SECONDS || static_cast<int>(sources.size()) > MAX_SOURCES) {
            return Usage();
        }
        // argv[5] is the key and argv[6] the port whose SYNs are dropped.
        return Blackhole(server, port, seconds, argv[5], static_cast<unsigned>(atoi(argv[6])), sources);
    }
    // probe takes exactly one source and a round count.
    if (mode == "probe" && argc == 7) {
        const int rounds = atoi(argv[6]);
        if (rounds < 1 || rounds > MAX_ROUNDS) {
            return Usage();
        }
        return Probe(server, port, argv[4], argv[5], rounds);
    }
    return Usage();
}
