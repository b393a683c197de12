// Reading STUN datagrams into a StunMessage.
#include <arpa/inet.h>

#include <cstring>

#include "stun/stun_codec.h"
#include "stun/stun_log.h"

namespace {

// Reads big-endian fields through memcpy because attribute values start at any offset of the
// datagram.
uint16_t Read16(const char* p) {
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return ntohs(v);
}

uint32_t Read32(const char* p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return ntohl(v);
}

// Smallest and largest ERROR-CODE value: 4 fixed bytes, then a reason that must
// fit the 256-byte field together with its terminating zero.
const unsigned int ERROR_VALUE_MIN = 4;
const unsigned int ERROR_VALUE_MAX = 4 + STUN_MAX_STRING - 1;

// Reads one known attribute into msg; false (with its message written) when the
// value is bad. Sets *known to false for a type the codec does not know.
bool ParseKnownAttribute(uint16_t type, const char* body, unsigned int len, StunMessage& msg, bool* known) {
    *known = true;
    // Each case sets its has-flag before parsing, so a rejected attribute still leaves its flag
    // true and whatever fields its reader wrote before failing, such as reserved and family of a
    // bad address.
    switch (type) {
        case MappedAddress:
            msg.hasMappedAddress = true;
            if (!stunParseAtrAddress(body, len, msg.mappedAddress)) {
                stunLog("problem parsing MappedAddress");
                return false;
            }
            return true;
        case ResponseAddress:
            msg.hasResponseAddress = true;
            if (!stunParseAtrAddress(body, len, msg.responseAddress)) {
                stunLog("problem parsing ResponseAddress");
                return false;
            }
            return true;
        case ChangeRequest:
            msg.hasChangeRequest = true;
            if (!stunParseAtrChangeRequest(body, len, msg.changeRequest)) {
                stunLog("problem parsing ChangeRequest");
                return false;
            }
            return true;
        case SourceAddress:
            msg.hasSourceAddress = true;
            if (!stunParseAtrAddress(body, len, msg.sourceAddress)) {
                stunLog("problem parsing SourceAddress");
                return false;
            }
            return true;
        case ChangedAddress:
            msg.hasChangedAddress = true;
            if (!stunParseAtrAddress(body, len, msg.changedAddress)) {
                stunLog("problem parsing ChangedAddress");
                return false;
            }
            return true;
        case Username:
            msg.hasUsername = true;
            if (!stunParseAtrString(body, len, msg.username)) {
                stunLog("problem parsing Username");
                return false;
            }
            return true;
        case Password:
            msg.hasPassword = true;
            if (!stunParseAtrString(body, len, msg.password)) {
                stunLog("problem parsing Password");
                return false;
            }
            return true;
        case MessageIntegrity:
            msg.hasMessageIntegrity = true;
            if (!stunParseAtrIntegrity(body, len, msg.messageIntegrity)) {
                stunLog("problem parsing MessageIntegrity");
                return false;
            }
            return true;
        case ErrorCode:
            msg.hasErrorCode = true;
            if (!stunParseAtrError(body, len, msg.errorCode)) {
                stunLog("problem parsing ErrorCode");
                return false;
            }
            return true;
        case UnknownAttribute:
            msg.hasUnknownAttributes = true;
            // a bad list is rejected silently
            return stunParseAtrUnknown(body, len, msg.unknownAttributes);
        case ReflectedFrom:
            msg.hasReflectedFrom = true;
            if (!stunParseAtrAddress(body, len, msg.reflectedFrom)) {
                stunLog("problem parsing ReflectedFrom");
                return false;
            }
            return true;
        case XorMappedAddress:
            msg.hasXorMappedAddress = true;
            if (!stunParseAtrAddress(body, len, msg.xorMappedAddress)) {
                stunLog("problem parsing XorMappedAddress");
                return false;
            }
            return true;
        // XOR-ONLY is taken from its type alone; its value and length are not checked.
        case XorOnly:
            msg.xorOnly = true;
            return true;
        case ServerName:
            msg.hasServerName = true;
            if (!stunParseAtrString(body, len, msg.serverName)) {
                stunLog("problem parsing ServerName");
                return false;
            }
            return true;
        case SecondaryAddress:
            msg.hasSecondaryAddress = true;
            if (!stunParseAtrAddress(body, len, msg.secondaryAddress)) {
                stunLog("problem parsing secondaryAddress");
                return false;
            }
            return true;
        // Types outside this switch, including the RFC 5389 and 5780 ones declared in the header
        // such as FINGERPRINT and OTHER-ADDRESS, are left for the caller to judge by their range.
        default:
            *known = false;
            return true;
    }
}

}  // namespace

// Only an 8-byte IPv4 value is accepted; reserved and family are stored before the family check,
// so a rejected record still shows what was received.
bool stunParseAtrAddress(const char* body, unsigned int hdrLen, StunAtrAddress4& result) {
    if (hdrLen != 8) {
        stunLog("hdrLen wrong for Address");
        return false;
    }
    result.reserved = static_cast<uint8_t>(body[0]);
    result.family = static_cast<uint8_t>(body[1]);
    if (result.family == IPv4Family) {
        result.address.port = Read16(body + 2);
        result.address.ip = Read32(body + 4);
        return true;
    }
    if (result.family == IPv6Family) {
        stunLog("ipv6 not supported");
    } else {
        stunLog("bad address family: %c", static_cast<char>(result.family));
    }
    return false;
}

// The flags are stored as read, with any bits set; only the length of exactly 4 is checked.
bool stunParseAtrChangeRequest(const char* body, unsigned int hdrLen, StunAtrChangeRequest& result) {
    if (hdrLen != 4) {
        stunLog("hdr length = %u expecting %d", hdrLen, 4);
        stunLog("Incorrect size for ChangeRequest");
        return false;
    }
    result.flags = Read32(body);
    return true;
}

// Values of 4 to 259 bytes pass: a 259-byte value gives a 255-byte reason whose zero lands in the
// last byte of the field.
bool stunParseAtrError(const char* body, unsigned int hdrLen, StunAtrError& result) {
    if (hdrLen > ERROR_VALUE_MAX) {
        // also 260 and 261: their reason would not fit the field with its zero
        stunLog("head on Error too large");
        return false;
    }
    if (hdrLen < ERROR_VALUE_MIN) {
        stunLog("head on Error too small");
        return false;
    }
    result.reserved = Read16(body);
    result.errorClass = static_cast<uint8_t>(body[2]);
    result.errorNumber = static_cast<uint8_t>(body[3]);
    // After the checks above this is at most 255, so both the copy and the zero stay inside
    // reason.
    result.reasonLength = static_cast<uint16_t>(hdrLen - 4);
    memcpy(result.reason, body + 4, result.reasonLength);
    result.reason[result.reasonLength] = '\0';
    return true;
}

// Lengths 0, 4, 8, 12 and 16 pass, giving counts of 0, 2, 4, 6 and 8 types; the 16-byte cap keeps
// the count within types.
bool stunParseAtrUnknown(const char* body, unsigned int hdrLen, StunAtrUnknown& result) {
    if (hdrLen > 2 * STUN_MAX_UNKNOWN || hdrLen % 4 != 0) {
        return false;
    }
    result.count = static_cast<uint16_t>(hdrLen / 2);
    for (unsigned int i = 0; i < result.count; ++i) {
        result.types[i] = Read16(body + 2 * i);
    }
    return true;
}

// Accepts multiples of 4 up to 252, which leaves room for the terminating zero in the 256-byte
// text: 20 bytes pass, 10 or 256 bytes fail.
bool stunParseAtrString(const char* body, unsigned int hdrLen, StunAtrString& result) {
    if (hdrLen >= STUN_MAX_STRING) {
        stunLog("String is too large");
        return false;
    }
    if (hdrLen % 4 != 0) {
        stunLog("Bad length string %u", hdrLen);
        return false;
    }
    result.length = static_cast<uint16_t>(hdrLen);
    memcpy(result.text, body, hdrLen);
    result.text[hdrLen] = '\0';
    return true;
}

// Exactly 20 bytes are copied; the digest is only stored, never compared here.
bool stunParseAtrIntegrity(const char* body, unsigned int hdrLen, StunAtrIntegrity& result) {
    if (hdrLen != sizeof(result.digest)) {
        stunLog("MessageIntegrity must be 20 bytes");
        return false;
    }
    memcpy(result.digest, body, sizeof(result.digest));
    return true;
}

// The walk advances only when an attribute is returned; on the three other results pos and left
// stay unchanged, so the caller can still report left.
int stunWalkAttribute(StunAttrWalk& walk, uint16_t& type, const char*& value, unsigned int& len) {
    if (walk.left == 0) {
        return StunWalkEnd;
    }
    if (walk.left < 4) {
        return StunWalkShortHeader;
    }
    type = Read16(walk.pos);
    len = Read16(walk.pos + 2);
    // len is at most 65535 and left is an unsigned int, so len + 4 cannot wrap.
    if (len + 4 > walk.left) {
        return StunWalkTooLong;
    }
    value = walk.pos + 4;
    walk.pos += 4;
    walk.left -= 4;
    // Servers that speak RFC 5389 pad every value to a multiple of 4 bytes,
    // also in answers to classic requests; every classic attribute already
    // has such a length, so classic messages step exactly as before.
    const unsigned int padded = (len + 3u) & ~3u;
    // With len 5: if 8 bytes remain after the header the step is 8 and the area ends; if 5 remain
    // the step is 5; if 7 remain the step is 5 and the next call sees 2 bytes and reports
    // StunWalkShortHeader.
    const unsigned int step = padded <= walk.left ? padded : len;
    walk.pos += step;
    walk.left -= step;
    return StunWalkAttribute;
}

bool stunParseMessage(char* buf, unsigned int bufLen, StunMessage& msg, bool verbose) {
    (void)verbose;
    // Clearing first means every attribute absent from the datagram reads as false and zero, even
    // when the parse fails later.
    memset(&msg, 0, sizeof(msg));
    if (buf == nullptr || bufLen < STUN_HEADER_SIZE) {
        stunLog("Bad message");
        return false;
    }
    msg.messageType = Read16(buf);
    msg.messageLength = Read16(buf + 2);
    memcpy(msg.transactionId.bytes, buf + 4, sizeof(msg.transactionId.bytes));
    // The declared length must match the datagram exactly: a 48-byte datagram needs length 28; a
    // truncated datagram or one with trailing bytes is rejected with the header already filled in.
    if (static_cast<unsigned int>(msg.messageLength) + STUN_HEADER_SIZE != bufLen) {
        stunLog("Message header length doesn't match message size: %u - %u", msg.messageLength, bufLen);
        return false;
    }
    // The walk is bounded by messageLength, which the check above tied to bufLen, so no value
    // pointer reaches past buf.
    StunAttrWalk walk = {buf + STUN_HEADER_SIZE, msg.messageLength};
    for (;;) {
        uint16_t type = 0;
        const char* value = nullptr;
        unsigned int len = 0;
        // type, value and len are reset each round; on StunWalkTooLong only type is meaningful,
        // which the log line below uses.
        const int step = stunWalkAttribute(walk, type, value, len);
        if (step == StunWalkEnd) {
            break;
        }
        if (step == StunWalkShortHeader) {
            stunLog("attribute area ends in %u bytes, too few for an attribute header", walk.left);
            return false;
        }
        if (step == StunWalkTooLong) {
            stunLog("claims attribute is larger than size of message (attribute type=%u)", type);
            return false;
        }
        bool known = true;
        if (!ParseKnownAttribute(type, value, len, msg, &known)) {
            return false;
        }
        // Unknown types up to 0x7FFF fail the whole message with no log line; 0x8000 and above are
        // skipped, which lets answers carrying FINGERPRINT from RFC 5389 servers parse.
        if (!known && type <= 0x7FFF) {
            return false;
        }
    }
    return true;
}
