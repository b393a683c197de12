// Writing a StunMessage as bytes.
#include <arpa/inet.h>

#include <cstring>

#include "stun/stun_codec.h"

// Converts to network byte order and copies through memcpy, so ptr may sit at any alignment; every
// writer below moves on by the returned pointer, never by a computed offset.
char* encode16(char* ptr, uint16_t value) {
    uint16_t v = htons(value);
    memcpy(ptr, &v, sizeof(v));
    return ptr + sizeof(v);
}

// Same as encode16 for four bytes; addresses and CHANGE-REQUEST flags go out through it.
char* encode32(char* ptr, uint32_t value) {
    uint32_t v = htonl(value);
    memcpy(ptr, &v, sizeof(v));
    return ptr + sizeof(v);
}

namespace {

// A raw byte copy with no length field and no padding; callers pass lengths already clamped to the
// source field.
char* Encode(char* ptr, const char* data, unsigned int length) {
    memcpy(ptr, data, length);
    return ptr + length;
}

unsigned int Clamp(unsigned int value, unsigned int limit) {
    return value < limit ? value : limit;
}

// Exactly 20 characters, so copying sizeof(digest) bytes takes the text without its terminating
// zero.
const char HMAC_PLACEHOLDER[] = "hmac-not-implemented";

}  // namespace

// Always 12 bytes: 4 of header, then reserved, a family byte that is IPv4Family whatever
// atr.family holds, the port and the IPv4 address.
char* encodeAtrAddress4(char* ptr, uint16_t type, const StunAtrAddress4& atr) {
    ptr = encode16(ptr, type);
    ptr = encode16(ptr, 8);
    *ptr++ = static_cast<char>(atr.reserved);
    *ptr++ = static_cast<char>(IPv4Family);
    ptr = encode16(ptr, atr.address.port);
    return encode32(ptr, atr.address.ip);
}

char* encodeAtrChangeRequest(char* ptr, const StunAtrChangeRequest& atr) {
    ptr = encode16(ptr, ChangeRequest);
    ptr = encode16(ptr, 4);
    return encode32(ptr, atr.flags);
}

// The value length is 4 plus the clamped reason: a reasonLength of 300 writes 256 reason bytes and
// a length field of 260. No padding follows.
char* encodeAtrError(char* ptr, const StunAtrError& atr) {
    unsigned int reasonLength = Clamp(atr.reasonLength, sizeof(atr.reason));
    ptr = encode16(ptr, ErrorCode);
    ptr = encode16(ptr, static_cast<uint16_t>(4 + reasonLength));
    ptr = encode16(ptr, atr.reserved);
    *ptr++ = static_cast<char>(atr.errorClass);
    *ptr++ = static_cast<char>(atr.errorNumber);
    return Encode(ptr, atr.reason, reasonLength);
}

// Writes at most eight types; with three types the value is 6 bytes and nothing pads it to 8.
char* encodeAtrUnknown(char* ptr, const StunAtrUnknown& atr) {
    unsigned int count = Clamp(atr.count, STUN_MAX_UNKNOWN);
    ptr = encode16(ptr, UnknownAttribute);
    ptr = encode16(ptr, static_cast<uint16_t>(2 * count));
    for (unsigned int i = 0; i < count; ++i) {
        ptr = encode16(ptr, atr.types[i]);
    }
    return ptr;
}

char* encodeXorOnly(char* ptr) {
    ptr = encode16(ptr, XorOnly);
    return encode16(ptr, 0);
}

// The length is clamped to the 256-byte text field, so a string of length 256 gives a 260-byte
// attribute.
char* encodeAtrString(char* ptr, uint16_t type, const StunAtrString& atr) {
    unsigned int length = Clamp(atr.length, sizeof(atr.text));
    ptr = encode16(ptr, type);
    ptr = encode16(ptr, static_cast<uint16_t>(length));
    return Encode(ptr, atr.text, length);
}

char* encodeAtrIntegrity(char* ptr, const StunAtrIntegrity& atr) {
    ptr = encode16(ptr, MessageIntegrity);
    ptr = encode16(ptr, sizeof(atr.digest));
    return Encode(ptr, atr.digest, sizeof(atr.digest));
}

void computeHmac(char* hmac, const char* input, int length, const char* key, int keySize) {
    (void)input;
    (void)length;
    (void)key;
    (void)keySize;
    memcpy(hmac, HMAC_PLACEHOLDER, sizeof(StunAtrIntegrity::digest));
}

// Every attribute is clamped to its field, so no message can exceed STUN_MAX_ENCODED_SIZE bytes;
// refusing smaller buffers is what keeps all the writers below inside buf.
unsigned int stunEncodeMessage(const StunMessage& msg, char* buf, unsigned int bufLen,
                               const StunAtrString& password, bool verbose) {
    (void)verbose;
    if (buf == nullptr || bufLen < STUN_MAX_ENCODED_SIZE) {
        return 0;
    }
    char* ptr = buf;
    ptr = encode16(ptr, msg.messageType);
    // The length is unknown until all attributes are written, so a zero is written here and
    // overwritten at the end.
    char* lengthField = ptr;
    ptr = encode16(ptr, 0);
    ptr =
        Encode(ptr, reinterpret_cast<const char*>(msg.transactionId.bytes), sizeof(msg.transactionId.bytes));

    if (msg.hasMappedAddress) {
        ptr = encodeAtrAddress4(ptr, MappedAddress, msg.mappedAddress);
    }
    if (msg.hasResponseAddress) {
        ptr = encodeAtrAddress4(ptr, ResponseAddress, msg.responseAddress);
    }
    if (msg.hasChangeRequest) {
        ptr = encodeAtrChangeRequest(ptr, msg.changeRequest);
    }
    if (msg.hasSourceAddress) {
        ptr = encodeAtrAddress4(ptr, SourceAddress, msg.sourceAddress);
    }
    if (msg.hasChangedAddress) {
        ptr = encodeAtrAddress4(ptr, ChangedAddress, msg.changedAddress);
    }
    if (msg.hasUsername) {
        ptr = encodeAtrString(ptr, Username, msg.username);
    }
    if (msg.hasPassword) {
        ptr = encodeAtrString(ptr, Password, msg.password);
    }
    if (msg.hasErrorCode) {
        ptr = encodeAtrError(ptr, msg.errorCode);
    }
    if (msg.hasUnknownAttributes) {
        ptr = encodeAtrUnknown(ptr, msg.unknownAttributes);
    }
    if (msg.hasReflectedFrom) {
        ptr = encodeAtrAddress4(ptr, ReflectedFrom, msg.reflectedFrom);
    }
    if (msg.hasXorMappedAddress) {
        ptr = encodeAtrAddress4(ptr, XorMappedAddress, msg.xorMappedAddress);
    }
    if (msg.xorOnly) {
        ptr = encodeXorOnly(ptr);
    }
    if (msg.hasServerName) {
        ptr = encodeAtrString(ptr, ServerName, msg.serverName);
    }
    if (msg.hasSecondaryAddress) {
        ptr = encodeAtrAddress4(ptr, SecondaryAddress, msg.secondaryAddress);
    }

    // Integrity is appended last and is computed over everything written so far, while the header
    // length field still holds zero.
    if (password.length > 0) {
        StunAtrIntegrity integrity;
        unsigned int keySize = Clamp(password.length, sizeof(password.text));
        computeHmac(integrity.digest, buf, static_cast<int>(ptr - buf), password.text,
                    static_cast<int>(keySize));
        ptr = encodeAtrIntegrity(ptr, integrity);
    }

    unsigned int size = static_cast<unsigned int>(ptr - buf);
    // The length excludes the 20-byte header: a request with only CHANGE-REQUEST is 28 bytes and
    // carries 8.
    encode16(lengthField, static_cast<uint16_t>(size - STUN_HEADER_SIZE));
    return size;
}
