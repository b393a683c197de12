// NAT-PMP (RFC 6886) messages: the TCP mapping request, the external address
// request, and the checks their answers must pass. Addresses in network byte
// order, ports and lifetimes in host order. The parsers read only within length.
#pragma once

#include <cstddef>
#include <cstdint>

const uint8_t NATPMP_VERSION = 0;
const uint8_t NATPMP_OPCODE_ADDRESS = 0;
const uint8_t NATPMP_OPCODE_MAP_TCP = 2;
const uint8_t NATPMP_RESPONSE_BIT = 0x80;
const int NATPMP_MAP_REQUEST_SIZE = 12;
const int NATPMP_MAP_ANSWER_SIZE = 16;
const int NATPMP_ADDRESS_REQUEST_SIZE = 2;
const int NATPMP_ADDRESS_ANSWER_SIZE = 12;
const int NATPMP_ERROR_ANSWER_SIZE = 8;  // version, opcode, result code, epoch
const int NATPMP_RESULT_SUCCESS = 0;

struct SNatpmpMapRequest {
    uint16_t internalPort = 0;
    uint16_t suggestedPort = 0;  // 0 with lifetime 0: delete
    uint32_t lifetime = 0;
};

struct SNatpmpMapAnswer {
    int resultCode = -1;
    uint16_t externalPort = 0;
    uint32_t lifetime = 0;
};

// Writes the TCP mapping request; returns NATPMP_MAP_REQUEST_SIZE, or 0 when
// size is too small.
int NatpmpBuildMapRequest(const SNatpmpMapRequest& request, uint8_t* out, size_t size);
// Writes the external address request; returns NATPMP_ADDRESS_REQUEST_SIZE or 0.
int NatpmpBuildAddressRequest(uint8_t* out, size_t size);

// Checks a datagram from the server against request. Returns an EMapVerdict:
// SUCCESS (a creating request also needs a lifetime and an external port),
// FAILED (answer.resultCode holds the server's code; an error answer may stop
// after the epoch), NOT_OURS (too short, wrong version, opcode or internal port).
int NatpmpParseMapAnswer(const uint8_t* data, size_t length, const SNatpmpMapRequest& request,
                         SNatpmpMapAnswer& answer);
// The answer to the external address request: SUCCESS with externalIp set,
// FAILED, or NOT_OURS.
int NatpmpParseAddressAnswer(const uint8_t* data, size_t length, uint32_t& externalIp);
