// Tagged ACCEPT rules for the listen port in the host's own packet filter
// (iptables, or ip6tables in IPv6 mode), and the deletion of expired ones.
#pragma once

#include <string>

// Inserts the rule for port, tagged with the corrected time; stores the command
// that removes it in undo (before the insert runs).
void AddIptables(int port, std::string& undo);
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
