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

// Runs command and logs "[%s] result = %d,error = %d\n"; returns the wait
// status (0: the command succeeded).
int RunAndLogFirewallCommand(const char* command);

// The undo commands of the rules in place, kept in static storage for the
// signal handler: one slot for the listen port's TCP rule (the rule inserted
// last) and one for each of the NAT type test's two UDP rules. Store is called
// before the rule is inserted, Clear once the rule is removed (the handler
// never runs an undo twice, nor one of an earlier run).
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
// true when the signal clean-up ran the command stored last in slot (a run
// that goes on after it need not run it again).
bool StoredUndoRanInHandler(int slot);

// The clean-up of DelAllIptables for the signal handler: every stored undo
// command, then the expiry pass. Async-signal-safe.
void DelAllIptablesInHandler();
