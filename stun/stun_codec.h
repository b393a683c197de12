// Classic STUN messages (RFC 3489 layout: 20-byte header, 128-bit transaction
// identifier, no magic cookie, type-length-value attributes) and their
// conversion to and from bytes. Requests are written unpadded; the parser also
// steps over the padding that RFC 5389 servers put after odd-length values.
// Ports and IPv4 addresses are held in host byte order; identifiers and texts
// as their bytes.
#pragma once

#include <cstdint>

// message types (carried as numbers, never judged by the codec)
const uint16_t BindRequestMsg = 0x0001;
const uint16_t BindResponseMsg = 0x0101;
const uint16_t BindErrorResponseMsg = 0x0111;
const uint16_t SharedSecretRequestMsg = 0x0002;
const uint16_t SharedSecretResponseMsg = 0x0102;
const uint16_t SharedSecretErrorResponseMsg = 0x0112;

// attribute types
const uint16_t MappedAddress = 0x0001;
const uint16_t ResponseAddress = 0x0002;
const uint16_t ChangeRequest = 0x0003;
const uint16_t SourceAddress = 0x0004;
const uint16_t ChangedAddress = 0x0005;
const uint16_t Username = 0x0006;
const uint16_t Password = 0x0007;
const uint16_t MessageIntegrity = 0x0008;
const uint16_t ErrorCode = 0x0009;
const uint16_t UnknownAttribute = 0x000A;
const uint16_t ReflectedFrom = 0x000B;
const uint16_t XorMappedAddress = 0x0020;
const uint16_t XorOnly = 0x0021;
const uint16_t ServerName = 0x0022;
const uint16_t SecondaryAddress = 0x0050;
// attributes of RFC 5389 and RFC 5780 that servers write
const uint16_t Fingerprint = 0x8028;
const uint16_t ResponseOrigin = 0x802B;
const uint16_t OtherAddress = 0x802C;

const uint8_t IPv4Family = 0x01;
const uint8_t IPv6Family = 0x02;

// CHANGE-REQUEST flags
const uint32_t ChangeIpFlag = 0x04;
const uint32_t ChangePortFlag = 0x02;

const unsigned int STUN_HEADER_SIZE = 20;
const unsigned int STUN_MAX_STRING = 256;
const unsigned int STUN_MAX_UNKNOWN = 8;
// Largest encoding of any record (every attribute at its field's size, plus
// MESSAGE-INTEGRITY); stunEncodeMessage needs a buffer at least this large.
const unsigned int STUN_MAX_ENCODED_SIZE = 1204;

struct UInt128 {
    unsigned char bytes[16];
};

struct StunAddress4 {
    uint16_t port;
    uint32_t ip;
};

struct StunAtrAddress4 {
    uint8_t reserved;
    uint8_t family;
    StunAddress4 address;
};

struct StunAtrChangeRequest {
    uint32_t flags;
};

struct StunAtrString {
    char text[STUN_MAX_STRING];
    uint16_t length;
};

struct StunAtrIntegrity {
    char digest[20];
};

struct StunAtrError {
    uint16_t reserved;
    uint8_t errorClass;
    uint8_t errorNumber;
    char reason[STUN_MAX_STRING];
    uint16_t reasonLength;
};

struct StunAtrUnknown {
    uint16_t types[STUN_MAX_UNKNOWN];
    uint16_t count;
};

// A plain value of fixed size; clear it to zeros before filling it, so that
// absent attributes read as zero.
struct StunMessage {
    uint16_t messageType;
    uint16_t messageLength;
    UInt128 transactionId;

    bool hasMappedAddress;
    StunAtrAddress4 mappedAddress;
    bool hasResponseAddress;
    StunAtrAddress4 responseAddress;
    bool hasChangeRequest;
    StunAtrChangeRequest changeRequest;
    bool hasSourceAddress;
    StunAtrAddress4 sourceAddress;
    bool hasChangedAddress;
    StunAtrAddress4 changedAddress;
    bool hasUsername;
    StunAtrString username;
    bool hasPassword;
    StunAtrString password;
    bool hasMessageIntegrity;
    StunAtrIntegrity messageIntegrity;
    bool hasErrorCode;
    StunAtrError errorCode;
    bool hasUnknownAttributes;
    StunAtrUnknown unknownAttributes;
    bool hasReflectedFrom;
    StunAtrAddress4 reflectedFrom;
    bool hasXorMappedAddress;
    StunAtrAddress4 xorMappedAddress;
    bool xorOnly;
    bool hasServerName;
    StunAtrString serverName;
    bool hasSecondaryAddress;
    StunAtrAddress4 secondaryAddress;
};

// Parses bufLen bytes into msg (cleared first). True when the whole message was
// accepted. On false the header (when at least 20 bytes came) and every
// attribute read before the bad one stay in msg. Diagnostics go to stderr.
// A value whose length is not a multiple of 4 is followed by padding up to the
// next multiple when that still fits the message, else by nothing.
bool stunParseMessage(char* buf, unsigned int bufLen, StunMessage& msg, bool verbose);

// Writes msg into buf and returns its size. A nonzero password.length appends
// MESSAGE-INTEGRITY. Text, reason and unknown-type counts beyond their fields
// are cut to the field. Returns 0 (nothing written) when bufLen is below
// STUN_MAX_ENCODED_SIZE.
unsigned int stunEncodeMessage(const StunMessage& msg, char* buf, unsigned int bufLen,
                               const StunAtrString& password, bool verbose);

// One step of a walk over an attribute area: start it as {first attribute,
// bytes in the area}. Each attribute's value is followed by padding up to a
// multiple of 4 bytes when that still fits the area, else by nothing (classic
// messages are unpadded; all their values have such lengths anyway).
struct StunAttrWalk {
    const char* pos;
    unsigned int left;
};
enum StunWalkStep {
    StunWalkAttribute = 0,    // type, value and len are set; the walk stands after the attribute
    StunWalkEnd = 1,          // no bytes left
    StunWalkShortHeader = 2,  // 1 to 3 bytes left, too few for an attribute header
    StunWalkTooLong = 3       // the value would end beyond the area (type is set)
};
int stunWalkAttribute(StunAttrWalk& walk, uint16_t& type, const char*& value, unsigned int& len);

// Big-endian writers: each writes at ptr and returns the position after it.
char* encode16(char* ptr, uint16_t value);
char* encode32(char* ptr, uint32_t value);

// Attribute value readers: value bytes, value length, target record.
bool stunParseAtrAddress(const char* body, unsigned int hdrLen, StunAtrAddress4& result);
bool stunParseAtrChangeRequest(const char* body, unsigned int hdrLen, StunAtrChangeRequest& result);
bool stunParseAtrError(const char* body, unsigned int hdrLen, StunAtrError& result);
bool stunParseAtrUnknown(const char* body, unsigned int hdrLen, StunAtrUnknown& result);
bool stunParseAtrString(const char* body, unsigned int hdrLen, StunAtrString& result);
bool stunParseAtrIntegrity(const char* body, unsigned int hdrLen, StunAtrIntegrity& result);

// Attribute writers: each writes one whole attribute at ptr and returns the
// position after it.
char* encodeAtrAddress4(char* ptr, uint16_t type, const StunAtrAddress4& atr);
char* encodeAtrChangeRequest(char* ptr, const StunAtrChangeRequest& atr);
char* encodeAtrError(char* ptr, const StunAtrError& atr);
char* encodeAtrUnknown(char* ptr, const StunAtrUnknown& atr);
char* encodeXorOnly(char* ptr);
char* encodeAtrString(char* ptr, uint16_t type, const StunAtrString& atr);
char* encodeAtrIntegrity(char* ptr, const StunAtrIntegrity& atr);

// Fills the 20 integrity bytes. No digest is computed: the result is always the
// ASCII text "hmac-not-implemented", whatever the input and key.
void computeHmac(char* hmac, const char* input, int length, const char* key, int keySize);
