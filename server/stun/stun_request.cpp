/*
 * Reads one received datagram as a STUN Binding Request into an SStunRequest. ReadStunRequest
 * checks the fixed header first (size, leading bits, length field, message type) and copies the 16
 * bytes after the type and length. It then walks the attributes with stunWalkAttribute and hands
 * each one to ReadAttribute, which records CHANGE-REQUEST, verifies FINGERPRINT and lists unknown
 * comprehension-required types. The only state kept between attributes is request itself; its
 * m_fingerprint flag makes any attribute that follows a FINGERPRINT malformed.
 */
#include "server/stun/stun_request.h"

#include <cstring>

#include "stun/fingerprint.h"
#include "stun/mapped_address.h"
#include "stun/stun_codec.h"

namespace {

// Big-endian: the bytes 0x01 0x02 give 0x0102.
uint16_t Read16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Two big-endian halves, the high one first.
uint32_t Read32(const unsigned char* p) {
    return (static_cast<uint32_t>(Read16(p)) << 16) | Read16(p + 2);
}

// Types a request may carry that the service understands without acting on
// them beyond what ReadStunRequest says.
bool IsIgnoredKnown(uint16_t type) {
    return type == ResponseAddress || type == Username || type == MessageIntegrity;
}

// One attribute at value (len bytes, offset its header's offset in data);
// false when the message is malformed.
bool ReadAttribute(const unsigned char* data, size_t offset, uint16_t type, const unsigned char* value,
                   unsigned int len, SStunRequest& request) {
    if (type == ChangeRequest) {
        // A CHANGE-REQUEST of any other length makes the whole message malformed, even when it is
        // a repeated one.
        if (len != 4) {
            return false;
        }
        // only the first one counts
        if (!request.m_hasChangeRequest) {
            request.m_hasChangeRequest = true;
            request.m_changeFlags = Read32(value);
        }
        return true;
    }
    if (type == Fingerprint) {
        // The CRC covers the message bytes before this attribute's header, which is offset bytes
        // from the start; a wrong length or a wrong value rejects the message.
        return len == 4 && Read32(value) == stunFingerprint(reinterpret_cast<const char*>(data),
                                                            static_cast<unsigned int>(offset));
    }
    // Types up to 0x7FFF are comprehension-required; once STUN_UNKNOWN_LISTED of them are listed,
    // further ones are still accepted but not recorded.
    if (type <= 0x7FFF && !IsIgnoredKnown(type) && request.m_unknownCount < STUN_UNKNOWN_LISTED) {
        request.m_unknown[request.m_unknownCount++] = type;
    }
    return true;
}

}  // namespace

int ReadStunRequest(const unsigned char* data, size_t size, SStunRequest& request) {
    request = SStunRequest();
    // The two top bits of the first byte must be zero in a STUN message.
    if (data == nullptr || size < STUN_HEADER_SIZE || (data[0] & 0xC0) != 0) {
        return STUN_REQUEST_MALFORMED;
    }
    const unsigned int length = Read16(data + 2);
    // The length field counts the attributes only, so a 28-byte datagram must say 8.
    if (length + STUN_HEADER_SIZE != size || length % 4 != 0) {
        return STUN_REQUEST_MALFORMED;
    }
    // This is checked after the framing, so a badly framed response counts as malformed rather
    // than as another kind of message.
    if (Read16(data) != BindRequestMsg) {
        return STUN_REQUEST_OTHER;
    }
    // Copied in both cases; only m_cookie tells a classic request from an RFC 5389 one.
    memcpy(request.m_cookieAndId, data + 4, sizeof(request.m_cookieAndId));
    request.m_cookie = Read32(data + 4) == StunMagicCookie;
    const char* const start = reinterpret_cast<const char*>(data);
    StunAttrWalk walk = {start + STUN_HEADER_SIZE, length};
    for (;;) {
        uint16_t type = 0;
        const char* value = nullptr;
        unsigned int len = 0;
        // Taken before the walk advances, so that ReadAttribute gets this attribute's header
        // offset for the FINGERPRINT CRC.
        const char* const header = walk.pos;
        const int step = stunWalkAttribute(walk, type, value, len);
        if (step == StunWalkEnd) {
            return STUN_REQUEST_BINDING;
        }
        // nothing may follow FINGERPRINT
        if (step != StunWalkAttribute || request.m_fingerprint) {
            return STUN_REQUEST_MALFORMED;
        }
        if (!ReadAttribute(data, static_cast<size_t>(header - start), type,
                           reinterpret_cast<const unsigned char*>(value), len, request)) {
            return STUN_REQUEST_MALFORMED;
        }
        // Set after every attribute, so it is true only when the last attribute read was a
        // FINGERPRINT; the next iteration then rejects anything more.
        request.m_fingerprint = type == Fingerprint;
    }
}
