// Closing a port that MapPortByPcp (port_map.h) opened on the gateway, by the
// protocol that opened it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pcp/port_map.h"

// The datagram that deletes the mapping: PCP with the same nonce and lifetime
// 0, NAT-PMP with lifetime 0. Its length, 0 when there is no mapping or no room.
int BuildDeleteRequest(const SPortMapping& mapping, uint8_t* out, size_t size);

// Asks the gateway to delete the mapping (bounded by PCP_ANSWERED_LIMIT_MS);
// true when it confirmed. The mapping is cleared either way: one the gateway
// did not delete lapses with its lifetime.
bool DeletePortMapping(SPortMapping& mapping);
