// Holds many idle or slow client connections open against natdetect-server on
// loopback, for the server's memory and timeout checks (bench/server_load.sh).
//
//   server_idle_clients PORT COUNT HOLD_SECONDS MODE SOURCES
//     MODE idle: connect and send nothing; slow: send one byte of a request per
//     second on every connection. Connections come from 127.0.0.2 onwards,
//     SOURCES addresses round robin. Prints one line:
//       opened=N refused=N cut=N open=N
//     (cut: closed by the server while held). Bounded: COUNT <= 20000,
//     HOLD_SECONDS <= 120; every socket is closed before it exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int MAX_COUNT = 20000;
const int MAX_HOLD_SECONDS = 120;
const int MAX_SOURCES = 250;
const char REQUEST[] = "GET /get_addr?upt=00000000 HTTP/1.1\r\nHost: bench\r\n\r\n";

int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int OpenOne(unsigned port, int source) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7f000002u + static_cast<uint32_t>(source));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the server has closed fd (data it sent is read and dropped).
bool ClosedByServer(int fd) {
    char buffer[512];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return true;
        }
        if (n < 0) {
            return false;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s PORT COUNT HOLD_SECONDS idle|slow SOURCES\n", argv[0]);
        return 2;
    }
    const unsigned port = static_cast<unsigned>(atoi(argv[1]));
    const int count = atoi(argv[2]);
    const int hold = atoi(argv[3]);
    const bool slow = strcmp(argv[4], "slow") == 0;
    const int sources = atoi(argv[5]);
    if (port == 0 || port > 65535 || count < 1 || count > MAX_COUNT || hold < 0 || hold > MAX_HOLD_SECONDS ||
        sources < 1 || sources > MAX_SOURCES) {
        fprintf(stderr, "out of range (COUNT <= %d, HOLD <= %d, SOURCES <= %d)\n", MAX_COUNT,
                MAX_HOLD_SECONDS, MAX_SOURCES);
        return 2;
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<int> fds;
    int refused = 0;
    for (int i = 0; i < count; ++i) {
        int fd = OpenOne(port, i % sources);
        if (fd < 0) {
            ++refused;
        } else {
            fds.push_back(fd);
        }
    }
    const int opened = static_cast<int>(fds.size());
    printf("connected=%d\n", opened);
    fflush(stdout);
    int cut = 0;
    const int64_t end = NowMs() + hold * 1000LL;
    size_t sent = 0;  // bytes of the request sent on every connection so far
    while (NowMs() < end) {
        if (slow && sent < sizeof(REQUEST) - 2) {  // never finish the request
            for (int fd : fds) {
                if (fd >= 0) {
                    send(fd, REQUEST + sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
            ++sent;
        }
        usleep(1000 * 1000);
        for (int& fd : fds) {
            if (fd >= 0 && ClosedByServer(fd)) {
                close(fd);
                fd = -1;
                ++cut;
            }
        }
    }
    int stillOpen = 0;
    for (int fd : fds) {
        if (fd >= 0) {
            // a connection refused by a full server is accepted and closed at once
            if (ClosedByServer(fd)) {
                ++cut;
            } else {
                ++stillOpen;
            }
            close(fd);
        }
    }
    printf("opened=%d refused=%d cut=%d open=%d\n", opened, refused, cut, stillOpen);
    return 0;
}
