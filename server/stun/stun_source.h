// Whom the STUN service may answer. An answer goes to the request's source,
// which anyone can forge: sources that would turn an answer into a broadcast,
// a multicast or a datagram to the server itself are never answered.
#pragma once

#include <vector>

#include "server/peer_address.h"

// True when source may get an answer: a port other than 0, and an address
// that is none of never (compared without the port) and, for IPv4, not in
// 0.0.0.0/8, not multicast (224.0.0.0/4) and not 255.255.255.255; for IPv6,
// not ::, not multicast (ff00::/8) and not v4-mapped (::ffff:0:0/96).
bool IsAnswerableSource(const SPeerAddress& source, const std::vector<SPeerAddress>& never);

// Adds the broadcast addresses of this host's IPv4 addresses to list (read
// once at start: an address added later is not seen; the kernel refuses to
// send to a broadcast address anyway, since no socket asks for SO_BROADCAST).
// False when the interfaces cannot be read (getifaddrs needs netlink).
bool AddBroadcastAddresses(std::vector<SPeerAddress>& list);
