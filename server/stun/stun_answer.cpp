/*
 * Encodes the STUN Binding Response or the 420 error for one request into a fixed buffer, with no
 * socket I/O. BuildStunAnswer first writes the header with the request's cookie and transaction
 * ID. Then it writes the attributes for the answer kind. Last it writes either FINGERPRINT or the
 * header's length. Each helper writes one piece and returns the position after it. The chosen
 * sending socket goes back in answer.m_socket.
 */
#include "server/stun/stun_answer.h"

#include <cstring>

#include "stun/address_attr.h"
#include "stun/fingerprint.h"
#include "stun/stun_codec.h"

namespace {

// ERROR-CODE 420; its reason is padded with spaces to a multiple of 4 bytes,
// as RFC 3489 asks (RFC 5389 clients read the spaces as part of the text).
const uint8_t ERROR_CLASS_4 = 4;
const uint8_t ERROR_NUMBER_20 = 20;
const char UNKNOWN_ATTRIBUTE_REASON[] = "Unknown Attribute   ";

uint8_t FamilyOf(const SPeerAddress& address) {
    return address.m_family == AF_INET6 ? IPv6Family : IPv4Family;
}

char* WriteAddress(char* ptr, uint16_t type, const SPeerAddress& address) {
    return encodeAtrAddress(ptr, type, FamilyOf(address), address.m_port, address.m_addr);
}

// Copies the request's cookie and transaction ID unchanged, so the client can match the answer to
// its request.
char* WriteHeader(char* ptr, uint16_t type, const SStunRequest& request) {
    ptr = encode16(ptr, type);
    ptr = encode16(ptr, 0);  // set at the end
    memcpy(ptr, request.m_cookieAndId, sizeof(request.m_cookieAndId));
    return ptr + sizeof(request.m_cookieAndId);
}

char* WriteUnknownAttributes(char* ptr, const SStunRequest& request) {
    StunAtrError error;
    memset(&error, 0, sizeof(error));
    error.errorClass = ERROR_CLASS_4;
    error.errorNumber = ERROR_NUMBER_20;
    // The reason length leaves out the array's terminating NUL.
    error.reasonLength = static_cast<uint16_t>(sizeof(UNKNOWN_ATTRIBUTE_REASON) - 1);
    memcpy(error.reason, UNKNOWN_ATTRIBUTE_REASON, error.reasonLength);
    ptr = encodeAtrError(ptr, error);
    StunAtrUnknown unknown;
    memset(&unknown, 0, sizeof(unknown));
    // Every unknown type the request listed is echoed back, in order.
    for (unsigned int i = 0; i < request.m_unknownCount; ++i) {
        unknown.types[unknown.count++] = request.m_unknown[i];
    }
    // Example: three unknown types A, B, C are sent as A, B, C, C.
    if (unknown.count % 2 != 0) {
        unknown.types[unknown.count] = unknown.types[unknown.count - 1];
        ++unknown.count;
    }
    return encodeAtrUnknown(ptr, unknown);
}

}  // namespace

void BuildStunAnswer(const SStunRequest& request, const SStunSockets& sockets, int receivedOn,
                     const SPeerAddress& source, SStunAnswer& answer) {
    char* const start = answer.m_bytes;
    char* ptr = start;
    // other flips both bits of the arrival index: arrival 0 gives 3, arrival 2 gives 1.
    // CHANGED-ADDRESS and OTHER-ADDRESS always come from it, whichever socket sends.
    const int other = receivedOn ^ (STUN_OTHER_ADDRESS | STUN_OTHER_PORT);
    // An unknown attribute takes precedence over CHANGE-REQUEST: the error leaves from the arrival
    // socket.
    if (request.m_unknownCount > 0) {
        answer.m_kind = STUN_ANSWER_UNKNOWN_ATTRIBUTE;
        answer.m_socket = receivedOn;
        ptr = WriteHeader(ptr, BindErrorResponseMsg, request);
        ptr = WriteUnknownAttributes(ptr, request);
    } else {
        int sender = receivedOn;
        // Each change flag flips one bit of the arrival index. Example: arrival 1 with both flags
        // gives sender 2.
        if ((request.m_changeFlags & ChangeIpFlag) != 0) {
            sender ^= STUN_OTHER_ADDRESS;
        }
        if ((request.m_changeFlags & ChangePortFlag) != 0) {
            sender ^= STUN_OTHER_PORT;
        }
        answer.m_socket = sender;
        ptr = WriteHeader(ptr, BindResponseMsg, request);
        // With the cookie, XOR-MAPPED-ADDRESS is encoded against the cookie and transaction ID,
        // and a plain MAPPED-ADDRESS follows for older clients.
        if (request.m_cookie) {
            answer.m_kind = STUN_ANSWER_RFC5389;
            ptr = encodeAtrXorAddress(ptr, XorMappedAddress, FamilyOf(source), source.m_port, source.m_addr,
                                      request.m_cookieAndId);
            ptr = WriteAddress(ptr, MappedAddress, source);
            ptr = WriteAddress(ptr, ResponseOrigin, sockets.m_local[sender]);
            ptr = WriteAddress(ptr, OtherAddress, sockets.m_local[other]);
        } else {
            answer.m_kind = STUN_ANSWER_CLASSIC;
            ptr = WriteAddress(ptr, MappedAddress, source);
            ptr = WriteAddress(ptr, SourceAddress, sockets.m_local[sender]);
            ptr = WriteAddress(ptr, ChangedAddress, sockets.m_local[other]);
        }
    }
    // With FINGERPRINT, the header length is not written here: encodeAtrFingerprint gets the
    // message start as well as the end. Otherwise the length is the number of bytes after the
    // header.
    if (request.m_fingerprint) {
        ptr = encodeAtrFingerprint(start, ptr);
    } else {
        encode16(start + 2, static_cast<uint16_t>(ptr - start - STUN_HEADER_SIZE));
    }
    answer.m_size = static_cast<unsigned int>(ptr - start);
}
