// The mapping's delete datagram, kept ready for the signal clean-up, which
// may only send it: no allocation, no stdio, no locks there.
#pragma once

#include "pcp/port_map.h"

// Builds and stores the datagram that deletes mapping (none: clears it). Call
// outside the handler, whenever the mapping changes.
void StoreMappingDelete(const SPortMapping& mapping);

// Sends the stored datagram to its gateway once, from a new UDP socket bound
// to the same interface as every socket of the program; waits for nothing.
// Async-signal-safe. Does nothing when none is stored.
void SendMappingDeleteInHandler();
