// Whether this process may change the host's own packet filter: iptables and
// ip6tables need CAP_NET_ADMIN (root has it). Without it natdetect inserts no
// rule, removes none and lists none; everything else of a run works as an
// ordinary user.
#pragma once

// true when the process has CAP_NET_ADMIN in its effective set, or when the
// firewall commands go to g_firewallCommandHook (tests), or when the
// capabilities cannot be read (the commands are tried as before).
// Async-signal-safe.
bool FirewallCommandsPermitted();
