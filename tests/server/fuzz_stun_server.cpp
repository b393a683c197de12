// Fuzz target: natdetect-server's STUN service (request reader, answer
// builder, source check, answer budget) on a sequence of datagrams.
// Input: records of
//   byte 0      bits 0-2 the source (kSources), bits 3-4 the socket it came
//               to, bits 5-7 how far the clock moves first (kSteps)
//   byte 1      the datagram's length L
//   L bytes     the datagram (fewer when the input ends)
// Every datagram is handed over in a buffer of exactly its size, so a read
// beyond it shows. Checked for every answer: it goes only to a source that
// may be answered, within the destination's budget (a burst, then a rate, for
// an IPv4 address or an IPv6 /64, whichever socket sends it), is at most
// STUN_ANSWER_MAX_SIZE bytes, echoes the identifier, is a well-formed
// Binding Response or 420 whose MAPPED-ADDRESS is the source, and an error
// comes from the socket the request came to.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/base_sock.h"
#include "server/stun/stun_responder.h"
#include "stun/stun_codec.h"

namespace {

const unsigned kBurst = 4;
const unsigned kRate = 2;
const int64_t kStepsMs[8] = {0, 1, 7, 100, 499, 500, 1000, 60000};

struct SSource {
    const char* address;
    uint16_t port;
    bool answerable;
};

// two clients per family share a destination (same IPv4 address, same /64)
const SSource kSources[8] = {
    {"5.6.7.2", 40000, true},          {"5.6.7.2", 40001, true},
    {"5.6.7.3", 40000, true},          {"2001:db8:7:1::20", 5000, true},
    {"2001:db8:7:1::21", 5000, true},  {"5.6.8.255", 4000, false},  // a broadcast address of the host
    {"5.6.8.11", 3479, false},         {"2001:db8:8::10", 3478, false},  // the server's own
};

uint16_t Read16(const char* p) {
    return static_cast<uint16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
}

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

SPeerAddress MakePeer(const char* text, uint16_t port) {
    USocketAddr addr;
    SPeerAddress peer;
    Check(FormatStrToSocketAddr(text, port, &addr) && ReadPeerAddress(&addr.addr, peer));
    return peer;
}

SStunSetup MakeSetup() {
    SStunSetup setup;
    const char* const addresses[2][2] = {{"5.6.8.10", "5.6.8.11"}, {"2001:db8:8::10", "2001:db8:8::11"}};
    for (int family = 0; family < STUN_FAMILIES; ++family) {
        setup.m_serves[family] = true;
        for (int socket = 0; socket < STUN_SOCKET_COUNT; ++socket) {
            setup.m_sockets[family].m_local[socket] =
                MakePeer(addresses[family][socket & STUN_OTHER_ADDRESS], (socket & STUN_OTHER_PORT) ? 3479 : 3478);
        }
        setup.m_never.push_back(setup.m_sockets[family].m_local[0]);
        setup.m_never.push_back(setup.m_sockets[family].m_local[STUN_OTHER_ADDRESS]);
    }
    setup.m_never.push_back(MakePeer("5.6.8.255", 0));
    setup.m_burst = kBurst;
    setup.m_rate = kRate;
    setup.m_table = 64;  // destinations remembered: the few sources here, and a quick start per input
    return setup;
}

// The answer's attributes are whole and aligned; MAPPED-ADDRESS, where there is
// one, names source.
void CheckAnswerBytes(const SStunAnswer& answer, const SPeerAddress& source) {
    const char* bytes = answer.m_bytes;
    Check(answer.m_size >= STUN_HEADER_SIZE && answer.m_size <= STUN_ANSWER_MAX_SIZE);
    Check(Read16(bytes + 2) + STUN_HEADER_SIZE == answer.m_size);
    const uint16_t type = Read16(bytes);
    Check(type == BindResponseMsg || type == BindErrorResponseMsg);
    bool mapped = false;
    for (unsigned at = STUN_HEADER_SIZE; at < answer.m_size;) {
        Check(at + 4 <= answer.m_size);
        const unsigned len = Read16(bytes + at + 2);
        Check(len % 4 == 0 && at + 4 + len <= answer.m_size);
        if (Read16(bytes + at) == MappedAddress) {
            const bool v6 = source.m_family == AF_INET6;
            Check(len == (v6 ? 20u : 8u) && bytes[at + 5] == (v6 ? IPv6Family : IPv4Family));
            Check(Read16(bytes + at + 6) == source.m_port && memcmp(bytes + at + 8, source.m_addr, v6 ? 16 : 4) == 0);
            mapped = true;
        }
        at += 4 + len;
    }
    Check(mapped == (type == BindResponseMsg));
}

struct SBudgetUse {
    int64_t m_firstMs = 0;
    uint64_t m_answers = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const SStunSetup setup = MakeSetup();
    CStunCounters counters;
    CStunResponder responder(setup, counters);
    SPeerAddress sources[8];
    for (int i = 0; i < 8; ++i) {
        sources[i] = MakePeer(kSources[i].address, kSources[i].port);
    }
    std::map<std::string, SBudgetUse> budgets;  // per destination
    int64_t nowMs = 1000000;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t control = data[at];
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        at += 2;
        std::vector<unsigned char> datagram(data + at, data + at + length);
        at += length;
        nowMs += kStepsMs[control >> 5];
        const SSource& s = kSources[control & 7];
        const SPeerAddress& source = sources[control & 7];
        const int receivedOn = (control >> 3) & 3;
        const int family = source.m_family == AF_INET6 ? STUN_FAMILY_V6 : STUN_FAMILY_V4;
        SStunAnswer answer;
        if (!responder.Respond(datagram.data(), datagram.size(), family, receivedOn, source, nowMs, answer)) {
            continue;
        }
        Check(s.answerable);
        Check(answer.m_socket >= 0 && answer.m_socket < STUN_SOCKET_COUNT);
        Check(memcmp(answer.m_bytes + 4, datagram.data() + 4, 16) == 0);
        CheckAnswerBytes(answer, source);
        if (Read16(answer.m_bytes) == BindErrorResponseMsg) {
            Check(answer.m_socket == receivedOn);
        }
        const std::string destination(reinterpret_cast<const char*>(source.m_addr), family == STUN_FAMILY_V6 ? 8 : 4);
        SBudgetUse& use = budgets[destination];
        if (use.m_answers == 0) {
            use.m_firstMs = nowMs;
        }
        ++use.m_answers;
        Check(use.m_answers <= kBurst + static_cast<uint64_t>(nowMs - use.m_firstMs) * kRate / 1000);
    }
    return 0;
}
