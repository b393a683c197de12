/*
 * Parses CIDR text into an SAddressRange and tests peer addresses against it. ParseAddressRange
 * tries IPv4, then IPv6, on the text before '/', and defaults the prefix to the full length. It
 * then validates the bit count, folds v4-mapped IPv6 ranges of /96 or longer into IPv4, and zeros
 * the host bits. InAddressRange compares only the prefix bits, and only with a peer of the same
 * family.
 */
#include "server/address_range.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

// The prefix length after the '/': plain decimal digits up to limit.
bool ParseBits(const std::string& text, unsigned limit, unsigned& bits) {
    // Rejects empty text, more than three digits, non-digits and leading zeros such as "08", while
    // "0" alone passes. So stoul never sees text it would throw on.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos ||
        (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    bits = static_cast<unsigned>(std::stoul(text));
    return bits <= limit;
}

void ClearHostBits(unsigned char* addr, unsigned bytes, unsigned bits) {
    for (unsigned i = 0; i < bytes; ++i) {
        // kept is the number of prefix bits that fall in byte i. For bits 20: byte 0 keeps 20
        // (untouched), byte 1 keeps 12 (untouched), byte 2 keeps 4, giving mask 0xf0, and byte 3
        // keeps 0, giving mask 0x00.
        const unsigned kept = bits > i * 8 ? bits - i * 8 : 0;
        if (kept < 8) {
            addr[i] &= static_cast<unsigned char>(0xff00u >> kept);
        }
    }
}

bool PrefixMatches(const unsigned char* a, const unsigned char* b, unsigned bits) {
    // For bits 20, two whole bytes are compared, then byte 2 under mask 0xf0. For bits 32, rest is
    // 0, so no byte past the address is read.
    const unsigned whole = bits / 8;
    if (memcmp(a, b, whole) != 0) {
        return false;
    }
    const unsigned rest = bits % 8;
    if (rest == 0) {
        return true;
    }
    const unsigned char mask = static_cast<unsigned char>(0xff00u >> rest);
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool ParseAddressRange(const std::string& text, SAddressRange& range) {
    range = SAddressRange();
    const size_t slash = text.find('/');
    // Without a slash, find returns npos and substr takes the whole text.
    const std::string address = text.substr(0, slash);
    unsigned char bytes[16] = {};
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
        range.m_family = AF_INET;
        range.m_prefixBits = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
        range.m_family = AF_INET6;
        range.m_prefixBits = 128;
    } else {
        return false;
    }
    if (slash != std::string::npos &&
        !ParseBits(text.substr(slash + 1), range.m_prefixBits, range.m_prefixBits)) {
        return false;
    }
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (range.m_family == AF_INET6 && memcmp(bytes, mapped, sizeof(mapped)) == 0 &&
        range.m_prefixBits >= 96) {
        // requesters' v4-mapped addresses are read as IPv4: so is this range
        range.m_family = AF_INET;
        range.m_prefixBits -= 96;
        // The IPv4 bytes move to the front and the rest are zeroed, so m_addr has the same layout
        // as a parsed IPv4 range.
        memmove(bytes, bytes + 12, 4);
        memset(bytes + 4, 0, 12);
    }
    const unsigned size = range.m_family == AF_INET ? 4 : 16;
    memcpy(range.m_addr, bytes, size);
    ClearHostBits(range.m_addr, size, range.m_prefixBits);
    return true;
}

bool InAddressRange(const SAddressRange& range, const SPeerAddress& peer) {
    // A default or failed range has family 0 and matches no peer.
    return range.m_family != 0 && peer.m_family == range.m_family &&
           PrefixMatches(range.m_addr, peer.m_addr, range.m_prefixBits);
}

std::string AddressRangeText(const SAddressRange& range) {
    char text[INET6_ADDRSTRLEN] = {};
    // A range with family 0 fails here and prints as "?".
    if (inet_ntop(range.m_family, range.m_addr, text, sizeof(text)) == nullptr) {
        return "?";
    }
    return std::string(text) + "/" + std::to_string(range.m_prefixBits);
}
