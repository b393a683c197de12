// PCP (RFC 6887) MAP messages for an IPv4 client: the request this host sends
// and the checks its answer must pass. Addresses are in network byte order,
// ports and lifetimes in host order. The parser reads only within length.
#pragma once

#include <cstddef>
#include <cstdint>

const uint16_t PCP_SERVER_PORT = 5351;  // PCP and NAT-PMP servers listen here
const uint8_t PCP_VERSION = 2;
const uint8_t PCP_OPCODE_MAP = 1;
const uint8_t PCP_RESPONSE_BIT = 0x80;
const uint8_t PCP_PROTOCOL_TCP = 6;
const int PCP_NONCE_SIZE = 12;
const int PCP_MAP_SIZE = 60;       // common header (24) and MAP body (36)
const int PCP_MAX_MESSAGE = 1100;  // longest message a server may send
const int PCP_RESULT_SUCCESS = 0;
const int PCP_RESULT_UNSUPP_VERSION = 1;

struct SPcpMapRequest {
    uint32_t clientIp = 0;  // the address the server sees the request come from
    uint16_t internalPort = 0;
    uint16_t suggestedPort = 0;
    uint32_t lifetime = 0;  // seconds; 0 deletes the mapping
    uint8_t nonce[PCP_NONCE_SIZE] = {};
};

struct SPcpMapAnswer {
    int resultCode = -1;
    uint32_t lifetime = 0;
    uint16_t externalPort = 0;
    uint32_t externalIp = 0;  // 0 when the server named no IPv4 address
};

// Writes the MAP request for TCP into out; returns PCP_MAP_SIZE, or 0 when size
// is too small.
int PcpBuildMapRequest(const SPcpMapRequest& request, uint8_t* out, size_t size);

// Checks a datagram from the server against request and fills answer. Returns
// an EMapVerdict: SUCCESS (a creating request also needs a lifetime and an
// external port), FAILED (answer.resultCode holds the server's code),
// UNSUPP_VERSION (also a NAT-PMP server's "unsupported version"), NOT_OURS
// (wrong size, version, opcode, nonce, protocol or internal port).
int PcpParseMapAnswer(const uint8_t* data, size_t length, const SPcpMapRequest& request,
                      SPcpMapAnswer& answer);
