#include "base/udp_refusal.h"

#include <linux/errqueue.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

// Room for the control data of one report: the extended error and the
// offender's address, with headers and padding.
const size_t REPORT_CONTROL_SIZE = 256;
// Reports taken in one call at most: a flood of them cannot hold the caller,
// which is told again (POLLERR) about those left.
const int REPORTS_PER_CALL_MAX = 64;

// One report from the error queue. 1: a refusal (into refusal), 0: another
// report, -1: none waiting (or the socket failed).
int TakeOneReport(int fd, SUdpRefusal& refusal) {
    char data[64];
    char control[REPORT_CONTROL_SIZE];
    sockaddr_in destination;
    memset(&destination, 0, sizeof(destination));
    iovec iov = {data, sizeof(data)};
    msghdr message;
    memset(&message, 0, sizeof(message));
    message.msg_name = &destination;
    message.msg_namelen = sizeof(destination);
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    if (recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
        return -1;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_RECVERR) {
            continue;
        }
        // the extended error, then the address of the host that sent the ICMP message
        if (header->cmsg_len < CMSG_LEN(sizeof(sock_extended_err) + sizeof(sockaddr_in))) {
            continue;
        }
        sock_extended_err error;
        sockaddr_in offender;
        memcpy(&error, CMSG_DATA(header), sizeof(error));
        memcpy(&offender, CMSG_DATA(header) + sizeof(error), sizeof(offender));
        // the destination's own host, not a router on the way, says that
        // nothing listens at the port
        bool refused = error.ee_origin == SO_EE_ORIGIN_ICMP && error.ee_type == ICMP_DEST_UNREACH &&
                       error.ee_code == ICMP_PORT_UNREACH && offender.sin_family == AF_INET &&
                       destination.sin_family == AF_INET &&
                       offender.sin_addr.s_addr == destination.sin_addr.s_addr;
        if (refused) {
            refusal.ip = destination.sin_addr.s_addr;
            refusal.port = ntohs(destination.sin_port);
            return 1;
        }
    }
    return 0;
}

}  // namespace

bool ReportRefusals(int fd) {
    int on = 1;
    return setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)) == 0;
}

int TakeRefusals(int fd, std::vector<SUdpRefusal>& refusals) {
    int taken = 0;
    while (taken < REPORTS_PER_CALL_MAX) {
        SUdpRefusal refusal;
        int kind = TakeOneReport(fd, refusal);
        if (kind < 0) {
            if (taken == 0) {
                // an error pending without a report (one that came before the
                // reports were asked for) is cleared, so it is not seen again
                int pending = 0;
                socklen_t length = sizeof(pending);
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length);
            }
            return taken;
        }
        ++taken;
        if (kind == 1) {
            refusals.push_back(refusal);
        }
    }
    return taken;
}

ssize_t SendToReporting(int fd, const void* data, size_t length, const sockaddr_in& to,
                        std::vector<SUdpRefusal>& refusals) {
    const sockaddr* address = reinterpret_cast<const sockaddr*>(&to);
    ssize_t sent = sendto(fd, data, length, 0, address, sizeof(to));
    if (sent >= 0) {
        return sent;
    }
    int error = errno;
    if (TakeRefusals(fd, refusals) == 0) {
        errno = error;  // a failure of this send, not a report
        return sent;
    }
    return sendto(fd, data, length, 0, address, sizeof(to));
}
