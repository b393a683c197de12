// Address attributes of either family as a server writes them: plain
// (MAPPED-ADDRESS, SOURCE-ADDRESS, CHANGED-ADDRESS, RESPONSE-ORIGIN,
// OTHER-ADDRESS) and exclusive-or'd (XOR-MAPPED-ADDRESS). The client's
// IPv4-only records (StunAtrAddress4) keep their own writer.
#pragma once

#include <cstdint>

// Bytes of an address attribute with its header: 12 for IPv4, 24 for IPv6.
unsigned int stunAddressAttrSize(uint8_t family);

// Writes type, value length, a zero byte, family (IPv4Family or IPv6Family),
// port and the 4 or 16 address bytes (network order); returns the position
// after it.
char* encodeAtrAddress(char* ptr, uint16_t type, uint8_t family, uint16_t port, const unsigned char* addr);

// The same with port and address exclusive-or'd as RFC 5389 asks: the port
// with the first two bytes of cookieAndId, the address with its first 4 (IPv4)
// or all 16 (IPv6) bytes. cookieAndId: the 16 header bytes after the length
// (the magic cookie and the 96-bit transaction identifier).
char* encodeAtrXorAddress(char* ptr, uint16_t type, uint8_t family, uint16_t port, const unsigned char* addr,
                          const unsigned char* cookieAndId);
