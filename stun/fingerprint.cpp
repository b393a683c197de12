/*
 * Computes the FINGERPRINT value with a table-driven CRC-32 whose 256-entry table is built at
 * compile time. It appends the attribute only after patching the header length, so the CRC covers
 * the final length.
 */
#include "stun/fingerprint.h"

#include "stun/stun_codec.h"

namespace {

const uint32_t FINGERPRINT_XOR = 0x5354554e;
// CRC-32 of ISO 3309 / ITU-T V.42 (the one of zlib), reflected polynomial.
const uint32_t CRC32_POLYNOMIAL = 0xEDB88320;

struct SCrcTable {
    uint32_t m_entries[256] = {};
    constexpr SCrcTable() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit) {
                // Each step shifts one bit out, and the reflected polynomial is xor'd in when that
                // bit was set.
                c = (c & 1) ? (CRC32_POLYNOMIAL ^ (c >> 1)) : (c >> 1);
            }
            m_entries[i] = c;
        }
    }
};

constexpr SCrcTable g_crcTable;

}  // namespace

uint32_t stunFingerprint(const char* msg, unsigned int length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned int i = 0; i < length; ++i) {
        // One byte per step: the low byte of crc xor'd with the input byte picks the entry, and
        // crc shifts right by 8.
        crc = g_crcTable.m_entries[(crc ^ static_cast<unsigned char>(msg[i])) & 0xFF] ^ (crc >> 8);
    }
    return (crc ^ 0xFFFFFFFFu) ^ FINGERPRINT_XOR;
}

char* encodeAtrFingerprint(char* msg, char* ptr) {
    const unsigned int before = static_cast<unsigned int>(ptr - msg);
    // The length field at msg + 2 must already count these 8 bytes before the CRC is taken over
    // it; it is the message size after the header.
    encode16(msg + 2, static_cast<uint16_t>(before + STUN_FINGERPRINT_ATTR_SIZE - STUN_HEADER_SIZE));
    const uint32_t value = stunFingerprint(msg, before);
    ptr = encode16(ptr, Fingerprint);
    ptr = encode16(ptr, 4);
    return encode32(ptr, value);
}
