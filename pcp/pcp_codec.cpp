// Request layout: version, R bit and opcode, reserved (2), requested lifetime
// (4), client address as IPv4-mapped IPv6 (16); MAP body: nonce (12), protocol,
// reserved (3), internal port, suggested external port, suggested external
// address (16, the IPv4-mapped any-address: no preference). An answer has
// version, R bit and opcode, reserved, result code, lifetime (4), epoch (4),
// reserved (12), then the MAP body with the assigned port and address.
#include "pcp/pcp_codec.h"

#include <cstring>

#include "pcp/map_verdict.h"
#include "pcp/wire_order.h"

namespace {

const int HEADER_SIZE = 24;
const size_t OFFSET_NONCE = 24;
const size_t OFFSET_PROTOCOL = 36;
const size_t OFFSET_INTERNAL_PORT = 40;
const size_t OFFSET_EXTERNAL_PORT = 42;
const size_t OFFSET_EXTERNAL_IP = 44;

// ::ffff:a.b.c.d with the address as it lies in memory (network order)
void PutMappedIpv4(uint8_t* at, uint32_t ip) {
    memset(at, 0, 10);
    at[10] = 0xff;
    at[11] = 0xff;
    memcpy(at + 12, &ip, 4);
}

// the IPv4 address of an IPv4-mapped IPv6 address, 0 for any other
uint32_t GetMappedIpv4(const uint8_t* at) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(at, prefix, sizeof(prefix)) != 0) {
        return 0;
    }
    uint32_t ip = 0;
    memcpy(&ip, at + 12, 4);
    return ip;
}

// "Unsupported version" from a server of another version: a NAT-PMP server
// answers with version 0 and a 16-bit result code, a PCP server with its own
// version and an 8-bit one.
bool IsUnsupportedVersion(const uint8_t* data, size_t length) {
    if (length < 4 || (data[1] & PCP_RESPONSE_BIT) == 0) {
        return false;
    }
    if (data[0] == 0) {
        return Get16(data + 2) == PCP_RESULT_UNSUPP_VERSION;
    }
    return data[3] == PCP_RESULT_UNSUPP_VERSION;
}

}  // namespace

int PcpBuildMapRequest(const SPcpMapRequest& request, uint8_t* out, size_t size) {
    if (out == nullptr || size < static_cast<size_t>(PCP_MAP_SIZE)) {
        return 0;
    }
    memset(out, 0, PCP_MAP_SIZE);
    out[0] = PCP_VERSION;
    out[1] = PCP_OPCODE_MAP;
    Put32(out + 4, request.lifetime);
    PutMappedIpv4(out + 8, request.clientIp);
    memcpy(out + OFFSET_NONCE, request.nonce, PCP_NONCE_SIZE);
    out[OFFSET_PROTOCOL] = PCP_PROTOCOL_TCP;
    Put16(out + OFFSET_INTERNAL_PORT, request.internalPort);
    Put16(out + OFFSET_EXTERNAL_PORT, request.suggestedPort);
    PutMappedIpv4(out + OFFSET_EXTERNAL_IP, 0);
    return PCP_MAP_SIZE;
}

int PcpParseMapAnswer(const uint8_t* data, size_t length, const SPcpMapRequest& request,
                      SPcpMapAnswer& answer) {
    answer = SPcpMapAnswer();
    if (data == nullptr) {
        return MAP_ANSWER_NOT_OURS;
    }
    if (IsUnsupportedVersion(data, length) &&
        (data[0] != PCP_VERSION || length >= static_cast<size_t>(HEADER_SIZE))) {
        answer.resultCode = PCP_RESULT_UNSUPP_VERSION;
        return MAP_ANSWER_UNSUPP_VERSION;
    }
    if (length < static_cast<size_t>(PCP_MAP_SIZE) || length > static_cast<size_t>(PCP_MAX_MESSAGE) ||
        length % 4 != 0) {
        return MAP_ANSWER_NOT_OURS;
    }
    if (data[0] != PCP_VERSION || data[1] != (PCP_RESPONSE_BIT | PCP_OPCODE_MAP)) {
        return MAP_ANSWER_NOT_OURS;
    }
    if (memcmp(data + OFFSET_NONCE, request.nonce, PCP_NONCE_SIZE) != 0 ||
        data[OFFSET_PROTOCOL] != PCP_PROTOCOL_TCP ||
        Get16(data + OFFSET_INTERNAL_PORT) != request.internalPort) {
        return MAP_ANSWER_NOT_OURS;
    }
    answer.resultCode = data[3];
    answer.lifetime = Get32(data + 4);
    answer.externalPort = Get16(data + OFFSET_EXTERNAL_PORT);
    answer.externalIp = GetMappedIpv4(data + OFFSET_EXTERNAL_IP);
    if (answer.resultCode != PCP_RESULT_SUCCESS) {
        return MAP_ANSWER_FAILED;
    }
    if (request.lifetime != 0 && (answer.lifetime == 0 || answer.externalPort == 0)) {
        return MAP_ANSWER_FAILED;
    }
    return MAP_ANSWER_SUCCESS;
}
