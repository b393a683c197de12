// How the firewall code runs its commands and writes its log lines, both in the
// normal run and inside the signal clean-up (async-signal-safe there).
#pragma once

#include <csignal>

#include "app/signal_log.h"

// Longest wait for one iptables command.
const int FIREWALL_COMMAND_TIMEOUT_MS = 10000;
// Room for one firewall command text.
const int FIREWALL_COMMAND_SIZE = 1024;

// Set by the signal handler: from then on the firewall code logs with write(2)
// and uses no allocation, stdio or shell.
extern volatile sig_atomic_t g_signalCleanupActive;

// One log line at level 0: through _OUTPUT, or SafeLogWrite in the clean-up.
void FwLog(const CSafeText& message);

// Runs a firewall command text without a shell (split at spaces); the wait
// status, -1 when it could not be started.
int RunFirewallCommand(const char* command);

// Runs command and logs "[%s] result = %d,error = %d\n"; returns the wait
// status (0: the command succeeded).
int RunAndLogFirewallCommand(const char* command);

// The undo commands of the rules in place, kept in static storage for the
// signal handler: one slot for the listen port's TCP rule (the rule inserted
// last, replaced by the next one) and one for each of the NAT type test's two
// UDP rules (emptied once the rule is removed). A command is stored before its
// rule is inserted.
enum EUndoSlot {
    UNDO_TCP_RULE = 0,
    UNDO_UDP_FIRST = 1,
    UNDO_UDP_SECOND = 2,
    UNDO_SLOT_COUNT = 3,
};
void StoreUndoCommand(int slot, const char* command);
void ClearUndoCommand(int slot);
// Empty text when the slot holds none.
const char* StoredUndoCommand(int slot);

// The clean-up of DelAllIptables for the signal handler: every stored undo
// command, then the expiry pass. Async-signal-safe.
void DelAllIptablesInHandler();
