// The run's PCP / NAT-PMP mapping: asked for when UPnP mapped nothing, used
// like a UPnP mapping, and deleted when the run ends or is interrupted.
#pragma once

#include <cstdint>

// Lifetime asked for, in seconds: the same as the UPnP lease.
const uint32_t RUN_MAPPING_LIFETIME = 60;

// Deletes a mapping left from an earlier attempt, then asks the gateways
// (g_specialGatewayIp, or the list GetGatewayList gives) for a mapping of the
// TCP port; in a repeat of a run in which they answered nothing, the attempt
// waits only briefly (base/run_memory.h). On success sets
// g_runReport.mapMethod and mappedPort and g_finalRouterWanIp (when the
// gateway told its external address), prepares the delete for the signal
// clean-up and returns true.
bool MapPortThroughPcp(uint16_t port);

// Deletes the run's mapping, if any (the gateway's confirmation is awaited a
// bounded time; an unconfirmed mapping lapses with its lifetime).
void DeleteRunMapping();
