// FINGERPRINT (RFC 5389): the CRC-32 of the message before the attribute,
// exclusive-or'd with 0x5354554e, in an attribute that is always the last.
#pragma once

#include <cstdint>

// Bytes of the attribute with its header.
const unsigned int STUN_FINGERPRINT_ATTR_SIZE = 8;

// The fingerprint value of the length bytes at msg (the message up to the
// attribute, its header length already counting the attribute).
uint32_t stunFingerprint(const char* msg, unsigned int length);

// Appends FINGERPRINT at ptr to the message that starts at msg: sets the
// header's length to include it, computes the value and returns the position
// after the attribute.
char* encodeAtrFingerprint(char* msg, char* ptr);
