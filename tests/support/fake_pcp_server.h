// A PCP and NAT-PMP server for tests, in a thread of the test process, on
// 127.0.0.1 at a port from the kernel (or where the test says). It records every datagram it receives
// and answers, or misbehaves, as the test asks; answers are built by hand
// here, not with the codec under test.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ndtest {

// How a request is answered.
enum EFakePcpMode {
    kPcpAnswer,         // as a working server: success, the suggested (or assignPort) port
    kPcpSilent,         // no answer
    kPcpWrongNonce,     // PCP: last nonce byte changed; NAT-PMP: internal port + 1
    kPcpWrongSource,    // a correct answer, sent from another port of the fake
    kPcpShort,          // a correct answer cut to its first 20 (PCP) or 6 (NAT-PMP) bytes
    kPcpUnsuppVersion,  // NAT-PMP's "unsupported version" (8 bytes), as a NAT-PMP-only server
    kPcpError,          // result code errorCode
};

// What kind of request a datagram is.
enum EFakePcpKind { kReqPcpMap, kReqNatpmpMap, kReqNatpmpAddress, kReqUnknown };

struct SFakePcpConfig {
    std::string address = "127.0.0.1";    // served on this address
    uint16_t port = 0;                     // at this port (0: one from the kernel)
    EFakePcpMode pcpMode = kPcpAnswer;     // PCP MAP requests
    EFakePcpMode natpmpMode = kPcpAnswer;  // NAT-PMP mapping and address requests
    uint16_t assignPort = 0;               // external port to grant; 0: the suggested one
    uint32_t externalIp = 0x05060702;      // external address told, host order (5.6.7.2)
    int errorCode = 2;                     // for kPcpError (PCP NOT_AUTHORIZED, NAT-PMP "refused")
};

struct SFakePcpRequest {
    EFakePcpKind kind;
    std::string bytes;
};

class CFakePcpServer {
public:
    explicit CFakePcpServer(const SFakePcpConfig& config);
    ~CFakePcpServer();
    CFakePcpServer(const CFakePcpServer&) = delete;
    CFakePcpServer& operator=(const CFakePcpServer&) = delete;

    // Binds the sockets and starts the thread; false (with a gtest failure) when not possible.
    bool Start();
    void Stop();

    uint16_t Port() const { return m_port; }
    std::vector<SFakePcpRequest> Requests() const;
    int Count(EFakePcpKind kind) const;

private:
    void Run();
    void Handle();
    std::string Answer(const std::string& request, EFakePcpKind kind, EFakePcpMode mode) const;

    SFakePcpConfig m_config;
    uint16_t m_port = 0;
    int m_fd = -1;
    int m_otherFd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<SFakePcpRequest> m_requests;
};

}  // namespace ndtest
