// The steps of a detection run that need nothing from each other, side by
// side: the STUN classification runs on a thread of its own while the run's
// thread maps the listen port on the gateway (route probe, SSDP search, then
// PCP / NAT-PMP). The run joins the classification before anything that needs
// its result. Each step sends the requests it sent alone; only their order
// across the two steps changes.
//
// One order is kept between them: the classification's hairpin request goes
// to the router's public address, and the router may answer it with an ICMP
// error taken from the same rate-limited budget (Linux: six at once, then one
// a second) as the port unreachable that ends the search of a router without
// UPnP. The hairpin request therefore waits until the search's first requests
// are out, or until the mapping step is over, at most DETECT_HAIRPIN_HOLD_MS.
#pragma once

#include <cstdint>

// The longest the hairpin request waits for the gateway search.
const int64_t DETECT_HAIRPIN_HOLD_MS = 300;

// Starts step on a thread of its own, with the hairpin hold in place; when no
// thread can be started, runs it at once on the calling thread (the run's
// steps then follow each other as they did alone).
void StartBeside(void (*step)());

// Ends the hairpin hold, then waits for the step StartBeside started; returns
// at once when it has been joined already or none was started.
void FinishBeside();
