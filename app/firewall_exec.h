// How the firewall code runs its commands and writes its log lines, both in the
// normal run and inside the signal clean-up (async-signal-safe there).
#pragma once

#include <csignal>

#include "app/signal_log.h"

// Longest wait for one iptables command.
const int FIREWALL_COMMAND_TIMEOUT_MS = 10000;
// Room for one firewall command text.
const int FIREWALL_COMMAND_SIZE = 1024;

// The thread id of the signal clean-up in progress (0: none), set and cleared
// by the signal handler. On that thread the firewall code logs with write(2)
// and uses no allocation, stdio or shell; another thread of the process (an
// embedding program's) that runs the firewall code meanwhile goes on as usual.
extern volatile sig_atomic_t g_signalCleanupActive;
// true on the thread of the signal clean-up in progress. Async-signal-safe.
bool InSignalCleanup();

// One log line at level 0: through _OUTPUT, or SafeLogWrite in the clean-up.
void FwLog(const CSafeText& message);

// Runs a firewall command text without a shell (split at spaces); the wait
// status, -1 when it could not be started.
int RunFirewallCommand(const char* command);

// Runs command and logs "[%s] result = %d,error = %d\n".
void RunAndLogFirewallCommand(const char* command);

// The undo command of the rule inserted last, kept in static storage for the
// signal handler. Store is called before the rule is inserted, Clear once the
// rule is removed (the handler never runs an undo twice, nor one of an earlier
// run).
void StoreUndoCommand(const char* command);
void ClearUndoCommand();
// Empty text when none is stored.
const char* StoredUndoCommand();
// true when the signal clean-up ran the command stored last (a run that goes
// on after it need not run it again).
bool StoredUndoRanInHandler();

// The clean-up of DelAllIptables for the signal handler: the stored undo
// command, then the expiry pass. Async-signal-safe.
void DelAllIptablesInHandler();
