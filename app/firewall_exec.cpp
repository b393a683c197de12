#include "app/firewall_exec.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "app/firewall.h"
#include "app/firewall_lock.h"
#include "base/command.h"
#include "base/log.h"

int (*g_firewallCommandHook)(const char* command, char* output, int size) = nullptr;
volatile sig_atomic_t g_signalCleanupActive = 0;

namespace {

// A slot is marked ready only once its command is complete, and unmarked
// before it is written again: the handler (on this thread or, for a fault,
// on another) never reads half a command. A signal while a slot is written
// finds it empty; its rule is not in place yet, as the command is stored
// before the insert runs. Lock-free atomics: safe in a signal handler.
struct SUndoSlot {
    char command[FIREWALL_COMMAND_SIZE];
    std::atomic<int> ready;
    std::atomic<int> ranInHandler;  // the handler ran the command stored last
};
SUndoSlot s_undoSlots[UNDO_SLOT_COUNT];
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the signal handler reads the slots");

bool ValidSlot(int slot) {
    return slot >= 0 && slot < UNDO_SLOT_COUNT;
}

}  // namespace

bool InSignalCleanup() {
    sig_atomic_t thread = g_signalCleanupActive;
    return thread != 0 && thread == static_cast<sig_atomic_t>(syscall(SYS_gettid));
}

void FwLog(const CSafeText& message) {
    if (InSignalCleanup()) {
        SafeLogWrite(message);
    } else {
        _OUTPUT(LOG_TRACE, "%s", message.Text());
    }
}

int RunFirewallCommand(const char* command) {
    if (g_firewallCommandHook != nullptr) {
        return g_firewallCommandHook(command, nullptr, 0);
    }
    char words[FIREWALL_COMMAND_SIZE];
    size_t length = strlen(command);
    if (length >= sizeof(words)) {
        return -1;
    }
    memcpy(words, command, length + 1);
    const char* argv[COMMAND_MAX_WORDS + 1];
    if (SplitCommandWords(words, argv, COMMAND_MAX_WORDS) <= 0) {
        return -1;
    }
    CFirewallTurn turn;
    int status = RunArgv(argv, nullptr, 0, nullptr, FIREWALL_COMMAND_TIMEOUT_MS);
    for (int waited = 0; XtablesLockBusy(status) && waited < XTABLES_RETRY_MS;
         waited += XTABLES_RETRY_PAUSE_MS) {
        if (waited == 0) {
            FwLog(CSafeText().Add("[").Add(command).Add(
                "] xtables lock held by another program, trying again\n"));
        }
        FirewallPause(XTABLES_RETRY_PAUSE_MS);
        status = RunArgv(argv, nullptr, 0, nullptr, FIREWALL_COMMAND_TIMEOUT_MS);
    }
    return status;
}

int RunAndLogFirewallCommand(const char* command) {
    errno = 0;
    int status = RunFirewallCommand(command);
    int err = errno;
    FwLog(CSafeText()
              .Add("[")
              .Add(command)
              .Add("] result = ")
              .AddInt(status)
              .Add(",error = ")
              .AddInt(err)
              .Add("\n"));
    return status;
}

void StoreUndoCommand(int slot, const char* command) {
    if (!ValidSlot(slot)) {
        return;
    }
    SUndoSlot& s = s_undoSlots[slot];
    s.ready.store(0);
    s.ranInHandler.store(0);
    size_t length = strlen(command);
    if (length >= FIREWALL_COMMAND_SIZE) {
        length = FIREWALL_COMMAND_SIZE - 1;
    }
    memcpy(s.command, command, length);
    s.command[length] = '\0';
    s.ready.store(length > 0 ? 1 : 0);
}

void ClearUndoCommand(int slot) {
    if (ValidSlot(slot)) {
        s_undoSlots[slot].ready.store(0);
    }
}

const char* StoredUndoCommand(int slot) {
    if (!ValidSlot(slot) || s_undoSlots[slot].ready.load() == 0) {
        return "";
    }
    return s_undoSlots[slot].command;
}

bool StoredUndoRanInHandler(int slot) {
    return ValidSlot(slot) && s_undoSlots[slot].ranInHandler.load() != 0;
}

void DelAllIptablesInHandler() {
    for (SUndoSlot& s : s_undoSlots) {
        if (s.ready.exchange(0) != 0) {
            RunAndLogFirewallCommand(s.command);
            s.ranInHandler.store(1);
        }
    }
    DelExpiredIptables();
}
