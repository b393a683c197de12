/*
 * Owns the STUN UDP sockets and the one thread that answers on them. Start opens the sockets of
 * each served family into m_fds, adds the broadcast addresses to the setup's never list, and
 * creates the wake-up eventfd and the responder; only then does it start Run. Run polls every open
 * socket plus the eventfd and calls Drain for each ready socket; Drain receives, asks the
 * responder and sends the answer. Stop writes to the eventfd, joins the thread and closes every
 * descriptor, and the destructor does the same.
 */
#include "server/stun/stun_service.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/server_clock.h"
#include "server/server_daemon.h"
#include "server/server_log.h"
#include "server/stun/stun_source.h"

namespace {

// Largest datagram read whole; a longer one is malformed for the service.
const size_t STUN_DATAGRAM_MAX = 2048;
// Datagrams read from one socket before the others get their turn.
const int DRAIN_BATCH = 64;
// The thread looks at the wake-up descriptor at least this often.
const int POLL_WAIT_MS = 1000;

// A UDP socket bound to address (its port included), non-blocking; -1 on failure.
int OpenStunSocket(const SPeerAddress& address) {
    sockaddr_storage storage;
    const socklen_t length = MakeDialTarget(address, address.m_port, storage);
    int fd = socket(address.m_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        ServerLog("STUN: socket for %s failed: %s", address.m_text, strerror(errno));
        return -1;
    }
    int on = 1;
    // IPv6 sockets take IPv6 only, so IPv4 traffic arrives on the IPv4 sockets rather than as
    // v4-mapped sources.
    if (address.m_family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        ServerLog("STUN: cannot bind %s UDP port %u: %s", address.m_text, address.m_port, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// -1 marks a socket that is not open, so CloseSockets and Run can skip it.
CStunService::CStunService() {
    for (auto& family : m_fds) {
        for (int& fd : family) {
            fd = -1;
        }
    }
}

CStunService::~CStunService() {
    Stop();
}

int CStunService::Start(SStunSetup setup, CStunCounters& counters) {
    m_counters = &counters;
    for (int family = 0; family < STUN_FAMILIES; ++family) {
        if (!setup.m_serves[family]) {
            continue;
        }
        // A failure on any socket closes every descriptor opened so far, including those of a
        // family already done.
        for (int socket = 0; socket < STUN_SOCKET_COUNT; ++socket) {
            m_fds[family][socket] = OpenStunSocket(setup.m_sockets[family].m_local[socket]);
            if (m_fds[family][socket] < 0) {
                CloseSockets();
                return START_NO_LISTEN;
            }
        }
        const SStunSockets& s = setup.m_sockets[family];
        ServerLog("STUN answering on %s and %s, UDP ports %u and %u", s.m_local[0].m_text,
                  s.m_local[STUN_OTHER_ADDRESS].m_text, s.m_local[0].m_port,
                  s.m_local[STUN_OTHER_PORT].m_port);
    }
    // This failure is only logged; the service then starts with just the STUN addresses in its
    // never list.
    if (!AddBroadcastAddresses(setup.m_never)) {
        ServerLog(
            "STUN: cannot read the interfaces' broadcast addresses (%s); the kernel still refuses "
            "to send to them",
            strerror(errno));
    }
    ServerLog(
        "STUN budget per destination (IPv4 address, IPv6 /64): a burst of %u answers, then %u per second",
        setup.m_burst, setup.m_rate);
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) {
        ServerLog("STUN: eventfd failed: %s", strerror(errno));
        CloseSockets();
        return START_FAILED;
    }
    // The responder receives the setup after the broadcast addresses were added. It exists before
    // the thread starts, because Drain uses it.
    m_responder.reset(new CStunResponder(setup, counters));
    m_thread = std::thread(&CStunService::Run, this);
    return START_OK;
}

void CStunService::Stop() {
    // Only a started thread is woken: the eventfd becomes readable and Run returns at its next
    // poll. Nothing reads the eventfd, so it stays readable.
    if (m_thread.joinable()) {
        uint64_t one = 1;
        ssize_t ignored = write(m_wakeFd, &one, sizeof(one));
        (void)ignored;
        m_thread.join();
    }
    // Also runs when Start failed or was never called; descriptors that are already -1 are
    // skipped.
    CloseSockets();
}

void CStunService::CloseSockets() {
    for (auto& family : m_fds) {
        for (int& fd : family) {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        }
    }
    if (m_wakeFd >= 0) {
        close(m_wakeFd);
        m_wakeFd = -1;
    }
}

void CStunService::Run() {
    // One slot per open socket, with the eventfd last. owner maps a slot back to family *
    // STUN_SOCKET_COUNT + socket; for example, with four sockets per family, IPv6 socket 2 is 6
    // and reads back as 6 / 4 = 1 and 6 % 4 = 2.
    pollfd fds[STUN_FAMILIES * STUN_SOCKET_COUNT + 1];
    int owner[STUN_FAMILIES * STUN_SOCKET_COUNT];
    nfds_t count = 0;
    for (int family = 0; family < STUN_FAMILIES; ++family) {
        for (int socket = 0; socket < STUN_SOCKET_COUNT; ++socket) {
            if (m_fds[family][socket] >= 0) {
                owner[count] = family * STUN_SOCKET_COUNT + socket;
                fds[count++] = pollfd{m_fds[family][socket], POLLIN, 0};
            }
        }
    }
    fds[count] = pollfd{m_wakeFd, POLLIN, 0};
    for (;;) {
        // A timeout returns 0 and the loop polls again; an EINTR goes round the loop the same way.
        const int ready = poll(fds, count + 1, POLL_WAIT_MS);
        if (ready < 0 && errno != EINTR) {
            ServerLog("STUN: poll failed: %s; no more STUN answers", strerror(errno));
            return;
        }
        // The wake-up is checked before the sockets, so a stop ends the thread even while
        // datagrams keep arriving.
        if (fds[count].revents != 0) {
            return;
        }
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            // Any revents, including an error or a hang-up, leads to Drain, whose recvfrom then
            // returns at once.
            if (fds[i].revents != 0) {
                Drain(owner[i] / STUN_SOCKET_COUNT, owner[i] % STUN_SOCKET_COUNT);
            }
        }
    }
}

void CStunService::Drain(int family, int socket) {
    unsigned char datagram[STUN_DATAGRAM_MAX];
    SStunAnswer answer;
    // At most DRAIN_BATCH datagrams are read, so one busy socket cannot keep the others from being
    // served.
    for (int i = 0; i < DRAIN_BATCH; ++i) {
        sockaddr_storage from;
        socklen_t fromLength = sizeof(from);
        // MSG_TRUNC: the datagram's real size, also when it did not fit
        const ssize_t size =
            recvfrom(m_fds[family][socket], datagram, sizeof(datagram), MSG_DONTWAIT | MSG_TRUNC,
                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (size < 0) {
            return;  // nothing more waiting (or an error report of the socket, which says nothing here)
        }
        SPeerAddress source;
        if (!ReadPeerAddress(reinterpret_cast<const sockaddr*>(&from), source)) {
            // A sender address that cannot be read is counted without a source for the log line.
            m_counters->Refused(STUN_REFUSED_SOURCE, nullptr);
            continue;
        }
        // With MSG_TRUNC, a datagram larger than the buffer reports its full size; for example,
        // 3000 exceeds 2048 and is refused without parsing the cut-off bytes.
        if (static_cast<size_t>(size) > sizeof(datagram)) {
            m_counters->Refused(STUN_REFUSED_MALFORMED, &source);
            continue;
        }
        // The time is taken for each datagram, so the budget sees every arrival at its own moment.
        if (!m_responder->Respond(datagram, static_cast<size_t>(size), family, socket, source, MonotonicMs(),
                                  answer)) {
            continue;
        }
        // the answer goes to where the datagram came from, nowhere else
        const ssize_t sent = sendto(m_fds[family][answer.m_socket], answer.m_bytes, answer.m_size,
                                    MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&from), fromLength);
        // A failed or short send is counted under its own reason; the destination's budget was
        // already used in Respond.
        if (sent != static_cast<ssize_t>(answer.m_size)) {
            m_counters->Refused(STUN_REFUSED_SEND, &source);
        }
    }
}
