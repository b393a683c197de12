#include "app/firewall_exec.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "app/firewall.h"
#include "base/command.h"
#include "base/log.h"

int (*g_firewallCommandHook)(const char* command, char* output, int size) = nullptr;
volatile sig_atomic_t g_signalCleanupActive = 0;

namespace {

// A slot is marked ready only once its command is complete, and unmarked
// before it is written again: the handler never reads half a command. (A
// signal while a slot is rewritten finds it empty; its new rule is not in
// place yet, as the command is stored before the insert runs.)
struct SUndoSlot {
    char command[FIREWALL_COMMAND_SIZE];
    volatile sig_atomic_t ready;
};
SUndoSlot s_undoSlots[UNDO_SLOT_COUNT];

bool ValidSlot(int slot) {
    return slot >= 0 && slot < UNDO_SLOT_COUNT;
}

}  // namespace

void FwLog(const CSafeText& message) {
    if (g_signalCleanupActive) {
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
    return RunArgv(argv, nullptr, 0, nullptr, FIREWALL_COMMAND_TIMEOUT_MS);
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
    s.ready = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    size_t length = strlen(command);
    if (length >= FIREWALL_COMMAND_SIZE) {
        length = FIREWALL_COMMAND_SIZE - 1;
    }
    memcpy(s.command, command, length);
    s.command[length] = '\0';
    std::atomic_signal_fence(std::memory_order_seq_cst);
    s.ready = 1;
}

void ClearUndoCommand(int slot) {
    if (ValidSlot(slot)) {
        s_undoSlots[slot].ready = 0;
    }
}

const char* StoredUndoCommand(int slot) {
    if (!ValidSlot(slot) || s_undoSlots[slot].ready == 0) {
        return "";
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return s_undoSlots[slot].command;
}
