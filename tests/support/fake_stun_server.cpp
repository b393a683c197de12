/*
 * Runs a classic STUN server that honours CHANGE-REQUEST, on four UDP sockets: kIpA and kIpB, each
 * at a port and the port after it, with index bit 1 choosing the address and bit 0 the port. Run
 * polls all four, classifies each datagram by its change flags and receiving socket, records it
 * under m_mutex, and queues an answer in m_pending, which SendDue sends once due. Per-kind modes
 * can drop, delay, misroute or corrupt answers, and flood mode keeps sending unsolicited responses
 * to each client seen.
 */
#include "support/fake_stun_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "support/test_support.h"

namespace ndtest {

namespace {

const size_t kOversizedBytes = 3000;
const int kFloodEveryMs = 50;

// Writes a 12-byte IPv4 address attribute: type, length 8, a zero byte, family 1, port, address.
void PutAddress(std::string& out, uint16_t type, uint32_t ip, uint16_t port) {
    Put16(out, type);
    Put16(out, 8);
    out.push_back(0);
    out.push_back(1);
    Put16(out, port);
    Put32(out, ip);
}

const uint32_t kMagicCookie = 0x2112A442;

// XorOnly sends XOR-MAPPED-ADDRESS with the address XORed with the cookie and the port with its
// upper 16 bits; Family6 sends family 2 with a 16-byte address; Zero sends address and port 0.
void PutMapped(std::string& out, EStunMappedShape shape, uint32_t ip, uint16_t port) {
    switch (shape) {
        case kMappedXorOnly:
            PutAddress(out, 0x0020, ip ^ kMagicCookie, static_cast<uint16_t>(port ^ (kMagicCookie >> 16)));
            break;
        case kMappedFamily6:
            Put16(out, 0x0001);
            Put16(out, 20);
            out.push_back(0);
            out.push_back(2);
            Put16(out, port);
            out.append(std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01");
            break;
        case kMappedZero:
            PutAddress(out, 0x0001, 0, 0);
            break;
        default:
            PutAddress(out, 0x0001, ip, port);
            break;
    }
}

// The length excludes the 20-byte header and is written high byte first.
void SetLength(std::string& msg, size_t length) {
    msg[2] = static_cast<char>((length >> 8) & 0xFF);
    msg[3] = static_cast<char>(length & 0xFF);
}

// CHANGE-REQUEST flags of a Binding Request; -1 when it is no Binding Request.
long ChangeFlags(const std::string& req) {
    if (req.size() < 20 || Get16(req, 0) != 0x0001) {
        return -1;
    }
    // Each attribute is skipped by its declared length plus 4; a CHANGE-REQUEST gives its flags in
    // its last value byte, e.g. 00 03 00 04 00 00 00 06 yields 6. A Binding Request without one
    // gives 0.
    size_t at = 20;
    while (at + 4 <= req.size()) {
        uint16_t type = Get16(req, at);
        uint16_t len = Get16(req, at + 2);
        if (type == 0x0003 && len == 4 && at + 8 <= req.size()) {
            return static_cast<uint8_t>(req[at + 7]);
        }
        at += 4 + len;
    }
    return 0;
}

bool IsLoopback(uint32_t ip) {
    return (ip >> 24) == 127;
}

sockaddr_in MakeAddr(uint32_t ip, uint16_t port) {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
}

int BindUdp(uint32_t ip, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a = MakeAddr(ip, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

CFakeStunServer::CFakeStunServer(const SFakeStunConfig& config) : m_config(config) {}

CFakeStunServer::~CFakeStunServer() {
    Stop();
}

std::string CFakeStunServer::Name() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

// The kernel picks socket 0's port; the set also needs port+1 on kIpA and both ports on kIpB. Any
// failure, or port 65535 with no successor, retries, up to 50 times; CloseAll at each start
// releases what a failed attempt left open.
bool CFakeStunServer::BindAll() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        CloseAll();
        m_fds[0] = BindUdp(kIpA, 0);
        if (m_fds[0] < 0) {
            continue;
        }
        sockaddr_in a;
        socklen_t len = sizeof(a);
        getsockname(m_fds[0], reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        if (m_port >= 65535) {
            continue;
        }
        m_fds[1] = BindUdp(kIpA, static_cast<uint16_t>(m_port + 1));
        m_fds[2] = BindUdp(kIpB, m_port);
        m_fds[3] = BindUdp(kIpB, static_cast<uint16_t>(m_port + 1));
        if (m_fds[1] >= 0 && m_fds[2] >= 0 && m_fds[3] >= 0) {
            return true;
        }
    }
    CloseAll();
    return false;
}

void CFakeStunServer::CloseAll() {
    for (int& fd : m_fds) {
        if (fd >= 0) {
            close(fd);
        }
        fd = -1;
    }
}

bool CFakeStunServer::Start() {
    // Only mappedIp and mappedIpAgain are checked; a non-loopback one fails the start unless
    // ND_NETNS is set and non-empty.
    bool foreign = (m_config.mappedIp != 0 && !IsLoopback(m_config.mappedIp)) ||
                   (m_config.mappedIpAgain != 0 && !IsLoopback(m_config.mappedIpAgain));
    const char* ns = getenv("ND_NETNS");
    if (foreign && (ns == nullptr || ns[0] == '\0')) {
        ADD_FAILURE() << "a foreign mapped address is sent a hairpin request: run this test in its own "
                         "namespace (nd_netns_test)";
        return false;
    }
    if (!BindAll()) {
        ADD_FAILURE() << "fake STUN server: no free port pair on 127.0.0.1 and 127.0.0.2";
        return false;
    }
    // Reset so that Start after Stop runs the thread again.
    m_stop = false;
    m_thread = std::thread(&CFakeStunServer::Run, this);
    return true;
}

void CFakeStunServer::Stop() {
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // Cleared after the join, so the thread no longer touches it; waiting answers are never sent.
    m_pending.clear();
    CloseAll();
}

std::vector<SFakeStunRequest> CFakeStunServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

int CFakeStunServer::Count(EStunReqKind kind) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const SFakeStunRequest& r : m_requests) {
        n += (r.kind == kind) ? 1 : 0;
    }
    return n;
}

void CFakeStunServer::Run() {
    auto lastFlood = std::chrono::steady_clock::now();
    while (!m_stop) {
        pollfd fds[4];
        for (int i = 0; i < 4; ++i) {
            fds[i].fd = m_fds[i];
            fds[i].events = POLLIN;
            fds[i].revents = 0;
        }
        // A 1 ms timeout while answers wait lets delayed ones leave close to their due time.
        if (poll(fds, 4, m_pending.empty() ? 10 : 1) > 0) {
            for (int i = 0; i < 4; ++i) {
                if ((fds[i].revents & POLLIN) != 0) {
                    Handle(i);
                }
            }
        }
        SendDue();
        auto now = std::chrono::steady_clock::now();
        if (m_config.flood && now - lastFlood >= std::chrono::milliseconds(kFloodEveryMs)) {
            lastFlood = now;
            Flood();
        }
    }
}

void CFakeStunServer::Handle(int index) {
    char buf[4096];
    sockaddr_in from;
    socklen_t fromLen = sizeof(from);
    ssize_t n = recvfrom(m_fds[index], buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
        return;
    }
    SFakeStunRequest req;
    req.socketIndex = index;
    req.srcIp = ntohl(from.sin_addr.s_addr);
    req.srcPort = ntohs(from.sin_port);
    req.bytes.assign(buf, static_cast<size_t>(n));
    // Change-IP wins over change-port (flags 6 is kReqChangeIp); without flags the socket decides:
    // index 0 Test1, 2 Test1Again, 3 Test1OtherPort, while socket 1 and non-Binding-Request
    // datagrams are kReqOther, which is recorded but never answered.
    long flags = ChangeFlags(req.bytes);
    if (flags < 0) {
        req.kind = kReqOther;
    } else if ((flags & 4) != 0) {
        req.kind = kReqChangeIp;
    } else if ((flags & 2) != 0) {
        req.kind = kReqChangePort;
    } else if (index == 0) {
        req.kind = kReqTest1;
    } else if (index == 2) {
        req.kind = kReqTest1Again;
    } else if (index == 3) {
        req.kind = kReqTest1OtherPort;
    } else {
        req.kind = kReqOther;
    }
    // Counts earlier requests of the same kind, so with dropFirst 2 the first two of each kind go
    // unanswered and the third is answered.
    int earlier = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const SFakeStunRequest& r : m_requests) {
            earlier += (r.kind == req.kind) ? 1 : 0;
        }
        m_requests.push_back(req);
        std::pair<uint32_t, uint16_t> client(req.srcIp, req.srcPort);
        bool known = false;
        for (const auto& c : m_clients) {
            known = known || c == client;
        }
        if (!known) {
            m_clients.push_back(client);
        }
    }
    if (req.kind != kReqOther && m_config.mode[req.kind] != kAnswerDrop && earlier >= m_config.dropFirst) {
        Answer(index, req, static_cast<uint32_t>(flags));
    }
}

void CFakeStunServer::Answer(int index, const SFakeStunRequest& req, uint32_t flags) {
    EStunAnswerMode mode = m_config.mode[req.kind];
    // The sending socket flips the receiving one's address bit on change-IP and port bit on
    // change-port: index 0 with flags 6 answers from 3, index 2 with flags 2 from 3.
    int out = index;
    if (!m_config.ignoreChangeRequest) {
        int ipBit = (index >> 1) ^ ((flags & 4) != 0 ? 1 : 0);
        int portBit = (index & 1) ^ ((flags & 2) != 0 ? 1 : 0);
        out = ipBit * 2 + portBit;
    }
    if (mode == kAnswerFromOtherPort) {
        out ^= 1;
    }
    // Per-kind overrides come first; mappedIp covers other kinds and those two when their own is
    // 0, and a zero port keeps the source port.
    uint32_t mappedIp = req.srcIp;
    uint16_t mappedPort = req.srcPort;
    if (req.kind == kReqTest1Again && m_config.mappedIpAgain != 0) {
        mappedIp = m_config.mappedIpAgain;
        mappedPort = m_config.mappedPortAgain != 0 ? m_config.mappedPortAgain : req.srcPort;
    } else if (req.kind == kReqTest1OtherPort && m_config.mappedIpOtherPort != 0) {
        mappedIp = m_config.mappedIpOtherPort;
        mappedPort = m_config.mappedPortOtherPort != 0 ? m_config.mappedPortOtherPort : req.srcPort;
    } else if (m_config.mappedIp != 0) {
        mappedIp = m_config.mappedIp;
        mappedPort = m_config.mappedPort != 0 ? m_config.mappedPort : req.srcPort;
    }
    uint32_t outIp = (out >> 1) != 0 ? kIpB : kIpA;
    uint16_t outPort = static_cast<uint16_t>(m_port + (out & 1));

    std::string msg;
    Put16(msg, 0x0101);
    Put16(msg, 0);
    // Copies request bytes 4 to 19 so the transaction identifier matches.
    msg.append(req.bytes, 4, 16);
    if (m_config.paddedSoftwareFirst) {
        // Declared length 5 but 8 value bytes, so the next attribute is found only by rounding the
        // length up to a multiple of 4.
        Put16(msg, 0x8022);
        Put16(msg, 5);
        msg.append("fake\0\0\0\0", 8);
    }
    PutMapped(msg, m_config.mappedShape, mappedIp, mappedPort);
    PutAddress(msg, 0x0004, outIp, outPort);
    if (m_config.changedFamily != 0) {
        PutAddress(msg, 0x0005, m_config.changedIp,
                   static_cast<uint16_t>(m_port + (m_config.changedOwnPort ? 0 : 1)));
        // The family byte sits 7 bytes from the end of the 12-byte attribute just written.
        msg[msg.size() - 7] = static_cast<char>(m_config.changedFamily);
    } else if (!m_config.omitChangedAddress) {
        PutAddress(msg, 0x0005, m_config.changedIsOwnIp ? kIpA : kIpB, static_cast<uint16_t>(m_port + 1));
    }
    switch (mode) {
        case kAnswerOversized:
            // Length is what follows its own header, making the message exactly kOversizedBytes:
            // size s before the type gives 3000 - s - 4.
            Put16(msg, 0x8000);
            Put16(msg, static_cast<uint16_t>(kOversizedBytes - msg.size() - 2));
            msg.resize(kOversizedBytes, 'x');
            break;
        case kAnswerTruncatedTail:
            // Claims 8 value bytes with none after them, while the header length still matches the
            // bytes sent.
            Put16(msg, 0x8001);
            Put16(msg, 8);
            break;
        default:
            break;
    }
    SetLength(msg, msg.size() - 20);
    // Corruptions follow the correct length: 4 extra bytes claimed, the last identifier byte
    // flipped, or 19 bytes, shorter than a header.
    if (mode == kAnswerBadLength) {
        SetLength(msg, msg.size() - 20 + 4);
    } else if (mode == kAnswerWrongIdTail) {
        msg[19] = static_cast<char>(msg[19] ^ 0xFF);
    } else if (mode == kAnswerShort) {
        msg.resize(19);
    }
    SPending answer;
    answer.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_config.delayMs);
    answer.fd = m_fds[out];
    // The answer goes to the request's source even when another mapped address is reported.
    answer.to = MakeAddr(req.srcIp, req.srcPort);
    answer.bytes = msg;
    m_pending.push_back(answer);
    SendDue();
}

void CFakeStunServer::SendDue() {
    // While holdUntil returns false, every pending answer waits regardless of due time.
    if (m_config.holdUntil && !m_pending.empty() && !m_config.holdUntil()) {
        return;
    }
    auto now = std::chrono::steady_clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < m_pending.size(); ++i) {
        SPending& p = m_pending[i];
        if (p.due <= now) {
            sendto(p.fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<sockaddr*>(&p.to), sizeof(p.to));
        } else {
            m_pending[kept++] = p;
        }
    }
    // Unsent entries were compacted forward in order; the tail is dropped.
    m_pending.resize(kept);
}

void CFakeStunServer::Flood() {
    std::vector<std::pair<uint32_t, uint16_t>> clients;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        clients = m_clients;
    }
    // a Binding Response whose identifier answers nothing
    std::string stray(28, '\0');
    // Type 0x0101 and length 8 cover the one attribute; all other bytes, the identifier included,
    // stay zero.
    stray[0] = 0x01;
    stray[1] = 0x01;
    stray[3] = 8;
    stray[20] = static_cast<char>(0x80);  // one optional attribute, 4 bytes
    stray[23] = 4;
    for (const auto& c : clients) {
        sockaddr_in to = MakeAddr(c.first, c.second);
        // Sent from socket 0 to each client every flood period, whether or not it has a request
        // outstanding.
        sendto(m_fds[0], stray.data(), stray.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
}

}  // namespace ndtest
