// Load for a STUN server: classic Binding Requests (28 bytes, as natdetect's
// NAT test sends them) from several UDP sockets, each keeping a window of
// requests in flight, for a while; prints the Binding Responses counted per
// second. A window that stalls (requests lost to a full queue) is filled
// again after 50 ms. Reports only.
//
//   stun_load SERVER PORT [SECONDS [SOCKETS [WINDOW [SOURCE]]]]
//   -> "answers 123456 in 10.00 s: 12345.6 per second (sent 130000, other datagrams 0)"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Requests per sendmmsg call, and datagrams taken per recvmmsg call on each socket in each loop
// turn.
const int BATCH = 32;
// A socket with requests in flight that gets no answer for longer than this many milliseconds
// counts them all as lost.
const int STALL_MS = 50;
// The 24 fixed bytes from BuildRequest's table plus 4 zero bytes.
const int REQUEST_SIZE = 28;

// m_inFlight is requests sent minus answers received; a stall resets it to 0. m_lastAnswer is when
// the last answer or reset happened, and stall time is measured from it.
struct SSocket {
    int m_fd = -1;
    long m_inFlight = 0;
    std::chrono::steady_clock::time_point m_lastAnswer;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A classic Binding Request with CHANGE-REQUEST 0; the identifier's bytes 4..7 count up.
void BuildRequest(unsigned char* out, unsigned serial) {
    static const unsigned char head[24] = {0x00, 0x01, 0x00, 0x08, 0x4e, 0x44, 0x4c, 0x44, 0, 0, 0, 0,
                                           0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00, 0x03, 0x00, 0x04};
    memcpy(out, head, sizeof(head));
    // The serial is copied in host byte order, so consecutive requests differ in those four bytes
    // across all sockets; it wraps after 2^32 requests.
    memcpy(out + 8, &serial, sizeof(serial));
    memset(out + 24, 0, 4);
}

// Sends count requests on fd in batches; returns how many went out.
long SendRequests(int fd, const sockaddr_in& to, long count, unsigned& serial) {
    unsigned char packets[BATCH][REQUEST_SIZE];
    iovec iov[BATCH];
    mmsghdr msgs[BATCH];
    long sent = 0;
    while (sent < count) {
        // With count 64 this makes two batches of 32; with count 40, one of 32 and one of 8.
        const int n = static_cast<int>(count - sent < BATCH ? count - sent : BATCH);
        for (int i = 0; i < n; ++i) {
            BuildRequest(packets[i], serial++);
            iov[i] = {packets[i], REQUEST_SIZE};
            memset(&msgs[i], 0, sizeof(msgs[i]));
            msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
            msgs[i].msg_hdr.msg_namelen = sizeof(to);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // MSG_DONTWAIT lets a full send queue end the loop early. The caller counts only what was
        // returned, so fewer than count requests may be in flight.
        const int done = sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
        if (done <= 0) {
            break;
        }
        sent += done;
    }
    return sent;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: stun_load SERVER PORT [SECONDS [SOCKETS [WINDOW [SOURCE]]]]\n");
        return 2;
    }
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
        fprintf(stderr, "stun_load: %s is no IPv4 address\n", argv[1]);
        return 2;
    }
    const double seconds = argc > 3 ? atof(argv[3]) : 10.0;
    const int socketCount = argc > 4 ? atoi(argv[4]) : 4;
    const long window = argc > 5 ? atol(argv[5]) : 64;
    sockaddr_in from;
    memset(&from, 0, sizeof(from));
    from.sin_family = AF_INET;
    // The port stays 0, so each bound socket gets its own ephemeral port on the same source
    // address.
    inet_pton(AF_INET, argc > 6 ? argv[6] : "127.0.0.1", &from.sin_addr);

    std::vector<SSocket> sockets(static_cast<size_t>(socketCount));
    std::vector<pollfd> fds;
    for (SSocket& s : sockets) {
        s.m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (s.m_fd < 0 || bind(s.m_fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
            perror("stun_load: socket");
            return 1;
        }
        fds.push_back(pollfd{s.m_fd, POLLIN, 0});
    }
    unsigned serial = 0;
    long sent = 0;
    long answers = 0;
    long others = 0;
    const auto start = std::chrono::steady_clock::now();
    for (SSocket& s : sockets) {
        // Each socket starts with a full window in flight; the 50 ms stall clock starts at the
        // same moment for all of them.
        s.m_inFlight = SendRequests(s.m_fd, to, window, serial);
        sent += s.m_inFlight;
        s.m_lastAnswer = start;
    }
    // 64 bytes per datagram are enough for the 20-byte header check; a longer datagram is cut
    // short but still counted.
    unsigned char buffers[BATCH][64];
    iovec iov[BATCH];
    mmsghdr msgs[BATCH];
    while (SecondsSince(start) < seconds) {
        // The 10 ms limit lets the loop notice the end of the run and stalls even with no traffic.
        // The return value is ignored, because every socket is read without waiting anyway.
        poll(fds.data(), fds.size(), 10);
        const auto now = std::chrono::steady_clock::now();
        for (size_t k = 0; k < sockets.size(); ++k) {
            SSocket& s = sockets[k];
            for (int i = 0; i < BATCH; ++i) {
                iov[i] = {buffers[i], sizeof(buffers[i])};
                memset(&msgs[i], 0, sizeof(msgs[i]));
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            // With nothing queued, got is -1 and no datagram is counted; the stall check below
            // still runs.
            const int got = recvmmsg(s.m_fd, msgs, BATCH, MSG_DONTWAIT, nullptr);
            long answered = 0;
            for (int i = 0; i < got; ++i) {
                // A datagram counts as an answer when it holds at least a full 20-byte STUN header
                // and its type is Binding Response. Anything else adds to others.
                if (msgs[i].msg_len >= 20 && buffers[i][0] == 0x01 && buffers[i][1] == 0x01) {
                    ++answered;
                } else {
                    ++others;
                }
            }
            if (answered > 0) {
                answers += answered;
                s.m_inFlight -= answered;
                s.m_lastAnswer = now;
            } else if (std::chrono::duration_cast<std::chrono::milliseconds>(now - s.m_lastAnswer).count() >
                       STALL_MS) {
                s.m_inFlight = 0;  // the rest were lost
                s.m_lastAnswer = now;
            }
            // Each answer frees one place in the window, so the socket keeps refilling to window
            // requests in flight.
            if (s.m_inFlight < window) {
                const long more = SendRequests(s.m_fd, to, window - s.m_inFlight, serial);
                s.m_inFlight += more;
                sent += more;
            }
        }
    }
    const double elapsed = SecondsSince(start);
    printf("answers %ld in %.2f s: %.1f per second (sent %ld, other datagrams %ld)\n", answers, elapsed,
           answers / elapsed, sent, others);
    for (SSocket& s : sockets) {
        close(s.m_fd);
    }
    // Exit status 1 tells a run that got no Binding Response at all.
    return answers > 0 ? 0 : 1;
}
