// Both address families in one command: natdetect --json and --summary (in an
// IPv4 run) also make one IPv6 reachability run, side by side in a child
// process of the command, when the interface has a global IPv6 address.
#pragma once

#include <sys/types.h>

#include "natdetect_c.h"

// A global unicast IPv6 address on the interface named nic (any interface but
// loopback when nic is empty): not link-local, site-local, unique-local,
// loopback, multicast, unspecified or IPv4-mapped.
bool HasGlobalIpv6(const char* nic);

// The IPv6 side while it runs.
struct SV6Side {
    pid_t pid = -1;
    int fd = -1;  // the read end of the pipe its result comes through
};

// Starts the IPv6 run with options (ipv6 set here) in a child process that
// hands its natdetect_result back through a pipe. The child ends by SIGTERM
// when the command ends first (its signal clean-up then removes its firewall
// rule). false when it could not be started.
bool StartV6Side(const natdetect_options& options, SV6Side& side);

// Waits for the IPv6 side (at most waitMs) and reads its result into result;
// false when none came (result then says not reachable, firewall unchanged).
// The child is reaped either way.
bool FinishV6Side(SV6Side& side, int waitMs, natdetect_result& result);
