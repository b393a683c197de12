/*
 * Runs a PCP and NAT-PMP responder on one address. Start binds a serving socket (configured port,
 * or one from the kernel when 0) and a second, send-only socket, then starts a thread that polls
 * the serving socket until Stop. Each datagram is classified, recorded under m_mutex for Requests
 * and Count, and, unless unknown, answered by Answer in the mode set for PCP or for NAT-PMP.
 */
#include "support/fake_pcp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/test_support.h"

namespace ndtest {

namespace {

// Poll timeout of the serving thread; Stop waits about this long at most for Run to see m_stop.
const int kPollMs = 20;

int BindUdp(const std::string& address, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(address.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t BoundPort(int fd) {
    sockaddr_in a;
    socklen_t len = sizeof(a);
    memset(&a, 0, sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Classifies by version byte, opcode byte and size: PCP MAP is version 2, opcode 1 and at least 60
// bytes; a NAT-PMP mapping is version 0, opcode 2 and exactly 12 bytes; an address request is the
// two bytes 0, 0. Anything else, a NAT-PMP mapping of another length included, is unknown.
EFakePcpKind KindOf(const std::string& req) {
    if (req.size() >= 60 && static_cast<uint8_t>(req[0]) == 2 && req[1] == 1) {
        return kReqPcpMap;
    }
    if (req.size() == 12 && req[0] == 0 && req[1] == 2) {
        return kReqNatpmpMap;
    }
    if (req.size() == 2 && req[0] == 0 && req[1] == 0) {
        return kReqNatpmpAddress;
    }
    return kReqUnknown;
}

}  // namespace

CFakePcpServer::CFakePcpServer(const SFakePcpConfig& config) : m_config(config) {}

CFakePcpServer::~CFakePcpServer() {
    Stop();
}

bool CFakePcpServer::Start() {
    m_fd = BindUdp(m_config.address, m_config.port);
    // This socket is never polled; kPcpWrongSource uses it to answer from a port other than the
    // one the client wrote to.
    m_otherFd = BindUdp(m_config.address, 0);
    if (m_fd < 0 || m_otherFd < 0) {
        ADD_FAILURE() << "fake PCP server: cannot bind on " << m_config.address << ":" << m_config.port;
        Stop();
        return false;
    }
    m_port = BoundPort(m_fd);
    m_thread = std::thread(&CFakePcpServer::Run, this);
    return true;
}

void CFakePcpServer::Stop() {
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    if (m_otherFd >= 0) {
        close(m_otherFd);
        m_otherFd = -1;
    }
}

std::vector<SFakePcpRequest> CFakePcpServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

int CFakePcpServer::Count(EFakePcpKind kind) const {
    int n = 0;
    for (const SFakePcpRequest& r : Requests()) {
        n += r.kind == kind ? 1 : 0;
    }
    return n;
}

void CFakePcpServer::Run() {
    while (!m_stop) {
        pollfd p = {m_fd, POLLIN, 0};
        if (poll(&p, 1, kPollMs) > 0) {
            Handle();
        }
    }
}

void CFakePcpServer::Handle() {
    char buffer[2048];
    sockaddr_in from;
    socklen_t fromLength = sizeof(from);
    ssize_t got = recvfrom(m_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) {
        return;
    }
    std::string request(buffer, static_cast<size_t>(got));
    EFakePcpKind kind = KindOf(request);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Every datagram is recorded, unknown ones included, before any answer is sent.
        m_requests.push_back({kind, request});
    }
    if (kind == kReqUnknown) {
        return;
    }
    EFakePcpMode mode = kind == kReqPcpMap ? m_config.pcpMode : m_config.natpmpMode;
    std::string answer = Answer(request, kind, mode);
    if (answer.empty()) {
        return;
    }
    int fd = mode == kPcpWrongSource ? m_otherFd : m_fd;
    sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
}

// An empty answer means nothing is sent. kPcpUnsuppVersion gives the 8-byte NAT-PMP form for both
// protocols: version 0, the request opcode with 0x80 set, result 1, epoch.
std::string CFakePcpServer::Answer(const std::string& req, EFakePcpKind kind, EFakePcpMode mode) const {
    if (mode == kPcpSilent) {
        return std::string();
    }
    std::string out;
    uint32_t epoch = 1234;
    if (mode == kPcpUnsuppVersion) {
        out.push_back(0);
        out.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(req[1])));
        Put16(out, 1);
        Put32(out, epoch);
        return out;
    }
    // PCP carries the result in one byte, NAT-PMP in two.
    int result = mode == kPcpError ? m_config.errorCode : 0;
    if (kind == kReqPcpMap) {
        out.push_back(2);
        out.push_back(static_cast<char>(0x81));
        out.push_back(0);
        out.push_back(static_cast<char>(result));
        out.append(req, 4, 4);  // the lifetime asked for
        Put32(out, epoch);
        out.append(12, '\0');
        // Copying request bytes 24 to 41 puts the nonce at answer bytes 24 to 35, so out[35] below
        // is its last byte.
        out.append(req, 24, 18);  // nonce, protocol, reserved, internal port
        // Request bytes 42 and 43 hold the suggested external port.
        uint16_t port = m_config.assignPort != 0 ? m_config.assignPort : Get16(req, 42);
        Put16(out, port);
        // Ten zeros and two 0xff bytes give the IPv4-mapped IPv6 form of externalIp, ending the
        // answer at 60 bytes.
        out.append(10, '\0');
        out.append(2, static_cast<char>(0xff));
        Put32(out, m_config.externalIp);
        if (mode == kPcpWrongNonce) {
            out[35] = static_cast<char>(out[35] ^ 0x5a);
        }
        if (mode == kPcpShort) {
            out.resize(20);
        }
        return out;
    }
    // A NAT-PMP address answer is 12 bytes (header, epoch, external address); a mapping answer is
    // 16 (header, epoch, internal port, granted port, lifetime).
    out.push_back(0);
    out.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(req[1])));
    Put16(out, static_cast<uint16_t>(result));
    Put32(out, epoch);
    if (kind == kReqNatpmpAddress) {
        Put32(out, m_config.externalIp);
    } else {
        uint16_t internal = Get16(req, 4);
        Put16(out, mode == kPcpWrongNonce ? static_cast<uint16_t>(internal + 1) : internal);
        uint16_t port = m_config.assignPort != 0 ? m_config.assignPort : Get16(req, 6);
        Put16(out, port);
        out.append(req, 8, 4);  // the lifetime asked for
    }
    if (mode == kPcpShort) {
        out.resize(6);
    }
    return out;
}

}  // namespace ndtest
