// Mapping request: version, opcode, reserved (2), internal port, suggested
// external port, requested lifetime (4). Its answer: version, opcode with the
// response bit, result code (2), seconds since the epoch (4), internal port,
// mapped external port, lifetime (4). Address answer: version, opcode, result
// code (2), epoch (4), external IPv4 address (4).
#include "pcp/natpmp_codec.h"

#include <cstring>

#include "pcp/map_verdict.h"
#include "pcp/wire_order.h"

namespace {

// true when data starts like an answer to opcode: at least the error size,
// version 0, the opcode with the response bit; resultCode then holds its code
bool AnswerHeader(const uint8_t* data, size_t length, uint8_t opcode, int& resultCode) {
    if (data == nullptr || length < static_cast<size_t>(NATPMP_ERROR_ANSWER_SIZE) ||
        data[0] != NATPMP_VERSION || data[1] != (NATPMP_RESPONSE_BIT | opcode)) {
        return false;
    }
    resultCode = Get16(data + 2);
    return true;
}

}  // namespace

int NatpmpBuildMapRequest(const SNatpmpMapRequest& request, uint8_t* out, size_t size) {
    if (out == nullptr || size < static_cast<size_t>(NATPMP_MAP_REQUEST_SIZE)) {
        return 0;
    }
    memset(out, 0, NATPMP_MAP_REQUEST_SIZE);
    out[0] = NATPMP_VERSION;
    out[1] = NATPMP_OPCODE_MAP_TCP;
    Put16(out + 4, request.internalPort);
    Put16(out + 6, request.suggestedPort);
    Put32(out + 8, request.lifetime);
    return NATPMP_MAP_REQUEST_SIZE;
}

int NatpmpBuildAddressRequest(uint8_t* out, size_t size) {
    if (out == nullptr || size < static_cast<size_t>(NATPMP_ADDRESS_REQUEST_SIZE)) {
        return 0;
    }
    out[0] = NATPMP_VERSION;
    out[1] = NATPMP_OPCODE_ADDRESS;
    return NATPMP_ADDRESS_REQUEST_SIZE;
}

int NatpmpParseMapAnswer(const uint8_t* data, size_t length, const SNatpmpMapRequest& request,
                         SNatpmpMapAnswer& answer) {
    answer = SNatpmpMapAnswer();
    int resultCode = -1;
    if (!AnswerHeader(data, length, NATPMP_OPCODE_MAP_TCP, resultCode)) {
        return MAP_ANSWER_NOT_OURS;
    }
    if (resultCode != NATPMP_RESULT_SUCCESS) {
        if (length >= static_cast<size_t>(NATPMP_MAP_ANSWER_SIZE) &&
            Get16(data + 8) != request.internalPort) {
            return MAP_ANSWER_NOT_OURS;
        }
        answer.resultCode = resultCode;
        return MAP_ANSWER_FAILED;
    }
    if (length < static_cast<size_t>(NATPMP_MAP_ANSWER_SIZE) || Get16(data + 8) != request.internalPort) {
        return MAP_ANSWER_NOT_OURS;
    }
    answer.resultCode = resultCode;
    answer.externalPort = Get16(data + 10);
    answer.lifetime = Get32(data + 12);
    if (request.lifetime != 0 && (answer.lifetime == 0 || answer.externalPort == 0)) {
        return MAP_ANSWER_FAILED;
    }
    return MAP_ANSWER_SUCCESS;
}

int NatpmpParseAddressAnswer(const uint8_t* data, size_t length, uint32_t& externalIp) {
    externalIp = 0;
    int resultCode = -1;
    if (!AnswerHeader(data, length, NATPMP_OPCODE_ADDRESS, resultCode)) {
        return MAP_ANSWER_NOT_OURS;
    }
    if (resultCode != NATPMP_RESULT_SUCCESS) {
        return MAP_ANSWER_FAILED;
    }
    if (length < static_cast<size_t>(NATPMP_ADDRESS_ANSWER_SIZE)) {
        return MAP_ANSWER_NOT_OURS;
    }
    memcpy(&externalIp, data + 8, 4);
    return MAP_ANSWER_SUCCESS;
}
