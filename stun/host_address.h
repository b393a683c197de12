// Whether an IPv4 address is one of this host's own: the NAT test's way to
// tell "no NAT" from "behind NAT" by the mapped address a server reports.
#pragma once

// True when ip (host byte order) is assigned to one of the host's interfaces
// (only the interface named by g_specialNetcard when that is set). Read from
// the interface list, never by binding: a host that may bind any address
// (net.ipv4.ip_nonlocal_bind=1) must not look as if it owned every address.
bool stunIsHostAddress(unsigned int ip);
