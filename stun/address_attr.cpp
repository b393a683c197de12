/*
 * Writes STUN address attributes into a caller's buffer. stunAddressAttrSize gives the room one
 * needs. encodeAtrAddress writes the plain form, and encodeAtrXorAddress masks port and address
 * before handing them to it. Any family other than IPv6Family is written as IPv4 with 4 address
 * bytes.
 */
#include "stun/address_attr.h"

#include <cstring>

#include "stun/stun_codec.h"

namespace {

const unsigned int IPV4_BYTES = 4;
const unsigned int IPV6_BYTES = 16;

unsigned int AddressBytes(uint8_t family) {
    return family == IPv6Family ? IPV6_BYTES : IPV4_BYTES;
}

}  // namespace

unsigned int stunAddressAttrSize(uint8_t family) {
    // 4 bytes of type and length, then 4 of zero byte, family and port, then the address: 12 in
    // all for IPv4, 24 for IPv6.
    return 4 + 4 + AddressBytes(family);
}

char* encodeAtrAddress(char* ptr, uint16_t type, uint8_t family, uint16_t port, const unsigned char* addr) {
    const unsigned int bytes = AddressBytes(family);
    ptr = encode16(ptr, type);
    ptr = encode16(ptr, static_cast<uint16_t>(4 + bytes));
    *ptr++ = 0;
    *ptr++ = static_cast<char>(family == IPv6Family ? IPv6Family : IPv4Family);
    ptr = encode16(ptr, port);
    memcpy(ptr, addr, bytes);
    return ptr + bytes;
}

char* encodeAtrXorAddress(char* ptr, uint16_t type, uint8_t family, uint16_t port, const unsigned char* addr,
                          const unsigned char* cookieAndId) {
    // Sized for the larger family, so either one fits.
    unsigned char masked[IPV6_BYTES];
    const unsigned int bytes = AddressBytes(family);
    for (unsigned int i = 0; i < bytes; ++i) {
        masked[i] = static_cast<unsigned char>(addr[i] ^ cookieAndId[i]);
    }
    // The first two cookieAndId bytes, read in network order.
    const uint16_t portMask = static_cast<uint16_t>((cookieAndId[0] << 8) | cookieAndId[1]);
    return encodeAtrAddress(ptr, type, family, static_cast<uint16_t>(port ^ portMask), masked);
}
