/*
 * Asks a list of gateways, in order, to map a TCP port. It stops at the first success or when the
 * time runs out. MapPortByPcp shares the time left among the gateways not yet asked, and calls
 * MapOnGateway for each one. MapOnGateway opens one socket per gateway and tries PCP with half of
 * that gateway's share. It then tries NAT-PMP on the same socket with whatever time remains, but
 * only when PCP got no answer or an unsupported-version answer. Each exchange runs through
 * RunMapExchange with a judge callback: the judge struct carries the request in and the parsed
 * answer out, and the callback returns the parser's verdict.
 */
#include "pcp/port_map.h"

#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/address.h"
#include "base/base_sock.h"
#include "base/base_time.h"
#include "base/detect_state.h"
#include "base/log.h"
#include "base/random_number.h"
#include "pcp/map_exchange.h"
#include "pcp/map_verdict.h"
#include "pcp/natpmp_codec.h"

namespace {

// Context for JudgePcp: the request that a reply is parsed against, and the answer the parse
// fills.
struct SPcpJudge {
    const SPcpMapRequest* request;
    SPcpMapAnswer answer;
};

struct SNatpmpJudge {
    const SNatpmpMapRequest* request;
    SNatpmpMapAnswer answer;
};

// Called by RunMapExchange for each datagram received. It returns the parser's verdict unchanged
// and leaves the parsed fields in judge->answer.
int JudgePcp(const uint8_t* data, size_t length, void* context) {
    SPcpJudge* judge = static_cast<SPcpJudge*>(context);
    return PcpParseMapAnswer(data, length, *judge->request, judge->answer);
}

int JudgeNatpmp(const uint8_t* data, size_t length, void* context) {
    SNatpmpJudge* judge = static_cast<SNatpmpJudge*>(context);
    return NatpmpParseMapAnswer(data, length, *judge->request, judge->answer);
}

// The context is the caller's uint32_t, which receives the external address.
int JudgeAddress(const uint8_t* data, size_t length, void* context) {
    return NatpmpParseAddressAnswer(data, length, *static_cast<uint32_t*>(context));
}

// true for a verdict on an answer from the server (whatever it says)
bool IsAnswer(int verdict) {
    // An error result code such as MAP_ANSWER_UNSUPP_VERSION therefore counts as an answer, and
    // sets heard in MapOnGateway.
    return verdict != MAP_ANSWER_NONE && verdict != MAP_ANSWER_REFUSED && verdict != MAP_ANSWER_NOT_OURS;
}

std::string Dotted(uint32_t ip) {
    // The address is passed on in the byte order it is held in, only cast to int for IpInt2Str.
    return IpInt2Str(static_cast<int>(ip));
}

void RandomNonce(uint8_t* nonce) {
    ssize_t got = getrandom(nonce, PCP_NONCE_SIZE, GRND_NONBLOCK);
    // A short read, or no entropy yet under GRND_NONBLOCK, falls back to NextRandom, keeping the
    // low 8 bits of each call.
    if (got != PCP_NONCE_SIZE) {
        for (int i = 0; i < PCP_NONCE_SIZE; ++i) {
            nonce[i] = static_cast<uint8_t>(NextRandom());
        }
    }
}

// PCP MAP on fd; an EMapVerdict, mapping filled on success
int TryPcp(int fd, uint16_t port, uint32_t lifetime, int limitMs, SPortMapping& mapping) {
    SPcpMapRequest request;
    // clientIp was filled by OpenMapSocket in MapOnGateway. The suggested external port is the
    // internal port itself.
    request.clientIp = mapping.clientIp;
    request.internalPort = port;
    request.suggestedPort = port;
    request.lifetime = lifetime;
    // A fresh nonce for each attempt. On success it is copied into the mapping, because the PCP
    // delete request repeats it.
    RandomNonce(request.nonce);
    uint8_t datagram[PCP_MAP_SIZE];
    SMapExchange exchange =
        MakeMapExchange("PcpMap", datagram, PcpBuildMapRequest(request, datagram, sizeof(datagram)),
                        PCP_FIRST_WAIT_MS, limitMs);
    SPcpJudge judge = {&request, SPcpMapAnswer()};
    int verdict = RunMapExchange(fd, mapping.gatewayIp, mapping.gatewayPort, exchange, JudgePcp, &judge);
    // With no accepted answer the mapping is left as MapOnGateway set it, and nothing is logged.
    if (!IsAnswer(verdict)) {
        return verdict;
    }
    _OUTPUT(LOG_TRACE, "%s result = %d,external = %s:%d,lifetime = %u", "PcpMap", judge.answer.resultCode,
            Dotted(judge.answer.externalIp).c_str(), judge.answer.externalPort, judge.answer.lifetime);
    // Any other answered verdict, such as an error result, is returned with the mapping fields
    // untouched.
    if (verdict == MAP_ANSWER_SUCCESS) {
        mapping.method = MAP_METHOD_PCP;
        mapping.internalPort = port;
        mapping.externalPort = judge.answer.externalPort;
        mapping.externalIp = judge.answer.externalIp;
        mapping.lifetime = judge.answer.lifetime;
        memcpy(mapping.nonce, request.nonce, PCP_NONCE_SIZE);
    }
    return verdict;
}

// The external address by NAT-PMP; 0 when the gateway did not tell it.
uint32_t NatpmpExternalIp(int fd, const SPortMapping& mapping) {
    uint8_t datagram[NATPMP_ADDRESS_REQUEST_SIZE];
    SMapExchange exchange =
        MakeMapExchange("NatPmpAddress", datagram, NatpmpBuildAddressRequest(datagram, sizeof(datagram)),
                        PCP_FIRST_WAIT_MS, PCP_ANSWERED_LIMIT_MS);
    // Anything the judge wrote during a failed exchange is overwritten below, so the result is 0
    // unless the exchange succeeded.
    uint32_t ip = 0;
    if (RunMapExchange(fd, mapping.gatewayIp, mapping.gatewayPort, exchange, JudgeAddress, &ip) !=
        MAP_ANSWER_SUCCESS) {
        ip = 0;
    }
    _OUTPUT(LOG_TRACE, "%s external ip = %s", "NatPmpAddress", Dotted(ip).c_str());
    return ip;
}

// NAT-PMP mapping on fd; an EMapVerdict, mapping filled on success
int TryNatpmp(int fd, uint16_t port, uint32_t lifetime, int limitMs, SPortMapping& mapping) {
    // Unlike PCP there is no client address and no nonce, so a later delete needs only the
    // internal port.
    SNatpmpMapRequest request;
    request.internalPort = port;
    request.suggestedPort = port;
    request.lifetime = lifetime;
    uint8_t datagram[NATPMP_MAP_REQUEST_SIZE];
    SMapExchange exchange =
        MakeMapExchange("NatPmpMap", datagram, NatpmpBuildMapRequest(request, datagram, sizeof(datagram)),
                        PCP_FIRST_WAIT_MS, limitMs);
    SNatpmpJudge judge = {&request, SNatpmpMapAnswer()};
    int verdict = RunMapExchange(fd, mapping.gatewayIp, mapping.gatewayPort, exchange, JudgeNatpmp, &judge);
    if (!IsAnswer(verdict)) {
        return verdict;
    }
    _OUTPUT(LOG_TRACE, "%s result = %d,external port = %d,lifetime = %u", "NatPmpMap",
            judge.answer.resultCode, judge.answer.externalPort, judge.answer.lifetime);
    if (verdict == MAP_ANSWER_SUCCESS) {
        mapping.method = MAP_METHOD_NATPMP;
        mapping.internalPort = port;
        mapping.externalPort = judge.answer.externalPort;
        mapping.lifetime = judge.answer.lifetime;
        // The external address takes a second exchange on the same fd. It is bounded by
        // PCP_ANSWERED_LIMIT_MS, not by the limitMs left over.
        mapping.externalIp = NatpmpExternalIp(fd, mapping);
    }
    return verdict;
}

// PCP, then NAT-PMP, against one gateway within limitMs; true when mapped.
// NAT-PMP is asked when PCP got no answer or the gateway does not speak PCP's
// version, not after a "port unreachable": both protocols share the port.
// heard is set when the gateway answered anything.
bool MapOnGateway(uint32_t gateway, uint16_t serverPort, uint16_t port, uint32_t lifetime, int limitMs,
                  SPortMapping& mapping, bool& heard) {
    // The deadline is taken before the socket is opened, so the open counts against this gateway's
    // share.
    int64_t deadline = GetTickCount() + limitMs;
    // Each gateway starts from an empty mapping. OpenMapSocket then fills clientIp.
    mapping = SPortMapping();
    mapping.gatewayIp = gateway;
    mapping.gatewayPort = serverPort;
    int fd = OpenMapSocket(gateway, serverPort, mapping.clientIp);
    // A socket failure returns false without touching heard.
    if (fd < 0) {
        return false;
    }
    // PCP gets half the share. With limitMs 1000, PCP may use up to 500 ms, and NAT-PMP gets the
    // rest up to the deadline.
    int verdict = TryPcp(fd, port, lifetime, limitMs / 2, mapping);
    heard = heard || IsAnswer(verdict);
    // MAP_ANSWER_REFUSED and PCP error results end the gateway here. NAT-PMP uses the same server
    // port, so asking it again is pointless.
    if (verdict == MAP_ANSWER_NONE || verdict == MAP_ANSWER_UNSUPP_VERSION) {
        int64_t left = deadline - GetTickCount();
        // When PCP used up the whole share, NAT-PMP is skipped.
        if (left > 0) {
            verdict = TryNatpmp(fd, port, lifetime, static_cast<int>(left), mapping);
            heard = heard || IsAnswer(verdict);
        }
    }
    CloseSocket(fd);
    return verdict == MAP_ANSWER_SUCCESS;
}

// Each address is followed by a space; an empty list gives an empty string. The result is used
// only for logging.
std::string GatewayListText(const std::vector<uint32_t>& gateways) {
    std::string text;
    for (uint32_t gateway : gateways) {
        text += Dotted(gateway) + " ";
    }
    return text;
}

}  // namespace

bool MapPortByPcp(const std::vector<uint32_t>& gateways, uint16_t serverPort, uint16_t port,
                  uint32_t lifetime, int limitMs, SPortMapping& mapping, bool* answered) {
    int64_t start = GetTickCount();
    // Cleared up front, so an empty gateway list still yields an empty mapping.
    mapping = SPortMapping();
    bool heard = false;
    _OUTPUT(LOG_TRACE, "%s begin port = %d,gateway = %s", "PcpMap", port, GatewayListText(gateways).c_str());
    bool mapped = false;
    for (size_t i = 0; i < gateways.size() && !mapped; ++i) {
        // the time left is shared among the gateways not yet asked
        int64_t left = start + limitMs - GetTickCount();
        // Once the limit has passed, the remaining gateways are not asked at all.
        if (left <= 0) {
            break;
        }
        // Unused time rolls forward. With limitMs 1000 and two gateways, the first gets 1000/2 =
        // 500. If it returns after 300 ms, the second gets 700/1 = 700.
        int share = static_cast<int>(left / static_cast<int64_t>(gateways.size() - i));
        mapped = MapOnGateway(gateways[i], serverPort, port, lifetime, share, mapping, heard);
    }
    if (answered != nullptr) {
        *answered = heard;
    }
    if (!mapped) {
        // A failed last gateway may have left fields such as clientIp set. They are cleared, so a
        // failure returns an all-zero mapping.
        mapping = SPortMapping();
    }
    _OUTPUT(LOG_TRACE, "%s end method = %d,gateway = %s,external = %s:%d,taketime = %lld ms", "PcpMap",
            mapping.method, Dotted(mapping.gatewayIp).c_str(), Dotted(mapping.externalIp).c_str(),
            mapping.externalPort, static_cast<long long>(GetTickCount() - start));
    return mapped;
}
