// Tagged ACCEPT rules in the host's own packet filter (iptables, or ip6tables
// in IPv6 mode) for the listen port and for the NAT type test's two UDP
// ports, and the deletion of expired ones.
#pragma once

#include <string>

// None of these runs a command when the process may not change the packet
// filter (FirewallCommandsPermitted): they insert, list and delete nothing.

// Inserts the TCP rule for port, tagged with the corrected time; stores the
// command that removes it in undo (before the insert runs; empty when no
// command may run). true when the insert command succeeded.
bool AddIptables(int port, std::string& undo);
// Inserts a rule like AddIptables's, for UDP, for each of the NAT type test's
// two ports, so that answers from another address or port than the request
// went to reach the test through a stateful host filter. Their undo commands
// are kept for CloseUdpTestPorts and the signal clean-up. true when both went
// in.
bool OpenUdpTestPorts(int firstPort, int secondPort);
// Removes the rules of OpenUdpTestPorts (nothing when there are none).
void CloseUdpTestPorts();
// Deletes tagged rules older than g_iptablesExpiredTime, with iptables and ip6tables.
void DelExpiredIptables();
// Runs undo (when not empty), then DelExpiredIptables.
void DelAllIptables(const std::string& undo);

// Test seam (null in production): when set, every firewall command is handed
// to it as text instead of being run: the insert, undo and delete commands with
// output null, the listing "%s -S INPUT | grep zel_nat_" with a buffer of size
// bytes that it fills with a zero-terminated listing. Returns what system()
// would (the wait status; below 0 when the command could not be started).
extern int (*g_firewallCommandHook)(const char* command, char* output, int size);
