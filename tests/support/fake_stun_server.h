// A classic (RFC 3489) STUN server for tests, in a thread of the test process.
// It listens on 127.0.0.1 and 127.0.0.2, each on ports P and P + 1 (P from the
// kernel), records every datagram it receives and misbehaves as the test asks.
// Messages are built by hand here, not with the codec under test.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ndtest {

// What a request asks, told from where it arrived and its CHANGE-REQUEST.
enum EStunReqKind {
    kReqTest1,           // no change, at the primary address (127.0.0.1:P)
    kReqTest1Again,      // no change, at the other IP (127.0.0.2:P)
    kReqTest1OtherPort,  // no change, at the other IP's other port (127.0.0.2:P+1)
    kReqChangeIp,        // CHANGE-REQUEST with the IP flag
    kReqChangePort,      // CHANGE-REQUEST with the port flag only
    kReqOther,           // anything else (not answered)
    kReqKinds
};

// How the answer to one kind of request goes out.
enum EStunAnswerMode {
    kAnswerNormal,
    kAnswerDrop,           // no answer
    kAnswerShort,          // only the first 19 bytes
    kAnswerOversized,      // a valid message padded to 3000 bytes with an optional attribute
    kAnswerWrongIdTail,    // last transaction identifier byte changed
    kAnswerFromOtherPort,  // sent from the same IP's other port
    kAnswerBadLength,      // header length 4 more than the bytes sent
    kAnswerTruncatedTail,  // MAPPED-ADDRESS, then an attribute that claims more than is there
};

// How the answers report the mapped address (shapes real servers send).
enum EStunMappedShape {
    kMappedClassic,  // MAPPED-ADDRESS (RFC 3489)
    kMappedXorOnly,  // XOR-MAPPED-ADDRESS (0x0020) and no MAPPED-ADDRESS
    kMappedFamily6,  // MAPPED-ADDRESS of family 2, 20 bytes (an IPv6 address)
    kMappedZero,     // MAPPED-ADDRESS 0.0.0.0:0
};

struct SFakeStunConfig {
    EStunAnswerMode mode[kReqKinds] = {kAnswerNormal, kAnswerNormal, kAnswerNormal,
                                       kAnswerNormal, kAnswerNormal, kAnswerDrop};
    // answer every request from the address it arrived at
    bool ignoreChangeRequest = false;
    bool omitChangedAddress = false;
    // CHANGED-ADDRESS names the primary IP (127.0.0.1) instead of the other one
    bool changedIsOwnIp = false;
    EStunMappedShape mappedShape = kMappedClassic;
    // a SOFTWARE attribute (0x8022) of length 5, padded to 8 as RFC 5389
    // servers do, before every other attribute
    bool paddedSoftwareFirst = false;
    // MAPPED-ADDRESS to report instead of the request's source (ip 0: the source;
    // port 0: the source port). An address outside 127/8 is refused unless the
    // test runs inside its own namespace (ND_NETNS set by netns_run.sh).
    uint32_t mappedIp = 0;  // host order
    uint16_t mappedPort = 0;
    // the same for answers to test I(2) requests (kReqTest1Again) only
    uint32_t mappedIpAgain = 0;
    uint16_t mappedPortAgain = 0;
    // the same for answers to test I(3) requests (kReqTest1OtherPort) only
    uint32_t mappedIpOtherPort = 0;
    uint16_t mappedPortOtherPort = 0;
    // CHANGED-ADDRESS as sent instead of 127.0.0.2:P+1 when changedFamily is
    // not 0: that family byte (2 keeps the 8-byte IPv4 layout, as a confused
    // server sends it), changedIp (host order) and port P + 1, or P itself
    // with changedOwnPort
    uint8_t changedFamily = 0;
    uint32_t changedIp = 0;
    bool changedOwnPort = false;
    // the first dropFirst requests of each kind go unanswered (lost on the
    // way), then the mode applies
    int dropFirst = 0;
    // every answer leaves this long after its request arrived (a long path)
    int delayMs = 0;
    // when set, answers are held until it returns true (asked every
    // millisecond on the server's thread): a test's proof of an order
    std::function<bool()> holdUntil;
    // once a request arrived, keep sending a stray datagram every 50 ms to every
    // client address seen, so that no wait of the client times out
    bool flood = false;
};

struct SFakeStunRequest {
    EStunReqKind kind;
    int socketIndex;  // 0 127.0.0.1:P, 1 127.0.0.1:P+1, 2 127.0.0.2:P, 3 127.0.0.2:P+1
    uint32_t srcIp;   // host order
    uint16_t srcPort;
    std::string bytes;
};

class CFakeStunServer {
public:
    static const uint32_t kIpA = 0x7F000001;  // 127.0.0.1
    static const uint32_t kIpB = 0x7F000002;  // 127.0.0.2

    explicit CFakeStunServer(const SFakeStunConfig& config);
    ~CFakeStunServer();
    CFakeStunServer(const CFakeStunServer&) = delete;
    CFakeStunServer& operator=(const CFakeStunServer&) = delete;

    // Binds the four sockets and starts the thread; false (with a gtest failure
    // message) when that is not possible or the configuration is unsafe here.
    bool Start();
    void Stop();

    uint16_t Port() const { return m_port; }
    // "127.0.0.1:P", the server name a client is given
    std::string Name() const;
    std::vector<SFakeStunRequest> Requests() const;
    int Count(EStunReqKind kind) const;

private:
    bool BindAll();
    void CloseAll();
    void Run();
    void Handle(int index);
    void Answer(int index, const SFakeStunRequest& req, uint32_t flags);
    // sends the answers whose time has come
    void SendDue();
    void Flood();

    SFakeStunConfig m_config;
    uint16_t m_port = 0;
    int m_fds[4] = {-1, -1, -1, -1};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<SFakeStunRequest> m_requests;
    std::vector<std::pair<uint32_t, uint16_t>> m_clients;
    // answers waiting for their time (delayMs); only the server thread uses it
    struct SPending {
        std::chrono::steady_clock::time_point due;
        int fd;
        sockaddr_in to;
        std::string bytes;
    };
    std::vector<SPending> m_pending;
};

}  // namespace ndtest
