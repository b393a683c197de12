// Address ranges in CIDR notation ("192.0.2.0/24", "2001:db8::/32", or a
// single address), and whether a requester's address lies in one. They name
// the load balancers trusted to send a PROXY protocol header (--proxy-from).
#pragma once

#include <string>

#include "server/peer_address.h"

struct SAddressRange {
    int m_family = 0;               // AF_INET or AF_INET6
    unsigned char m_addr[16] = {};  // the network, bits beyond the prefix cleared
    unsigned m_prefixBits = 0;      // 0..32 or 0..128
};

// Reads "ADDR" or "ADDR/BITS" (numeric; a v4-mapped IPv6 range counts as the
// IPv4 one). Bits beyond the prefix are cleared. False for anything else.
bool ParseAddressRange(const std::string& text, SAddressRange& range);

// True when peer's address (v4-mapped already read as IPv4) lies in range.
bool InAddressRange(const SAddressRange& range, const SPeerAddress& peer);

// "192.0.2.0/24"
std::string AddressRangeText(const SAddressRange& range);
