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

// Runs command and logs "[%s] result = %d,error = %d\n".
void RunAndLogFirewallCommand(const char* command);

// The undo command of the rule inserted last, kept in static storage for the
// signal handler. Store is called before the rule is inserted.
void StoreUndoCommand(const char* command);
// Empty text when none was stored.
const char* StoredUndoCommand();

// The clean-up of DelAllIptables for the signal handler: the stored undo
// command, then the expiry pass. Async-signal-safe.
void DelAllIptablesInHandler();
