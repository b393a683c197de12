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
