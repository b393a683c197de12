#include "app/firewall_exec.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/firewall.h"
#include "base/command.h"
#include "base/log.h"

int (*g_firewallCommandHook)(const char* command, char* output, int size) = nullptr;
volatile sig_atomic_t g_signalCleanupActive = 0;

namespace {

// Two slots: the handler always reads a complete command, even when the signal
// lands while the other slot is being written.
char s_undoSlots[2][FIREWALL_COMMAND_SIZE];
volatile sig_atomic_t s_undoSlot = -1;
// how many commands were stored, and the count at which the handler ran one
volatile sig_atomic_t s_undoStored = 0;
volatile sig_atomic_t s_undoRunAt = -1;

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
    return RunArgv(argv, nullptr, 0, nullptr, FIREWALL_COMMAND_TIMEOUT_MS);
}

void RunAndLogFirewallCommand(const char* command) {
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
}

void StoreUndoCommand(const char* command) {
    int next = s_undoSlot == 0 ? 1 : 0;
    size_t length = strlen(command);
    if (length >= FIREWALL_COMMAND_SIZE) {
        length = FIREWALL_COMMAND_SIZE - 1;
    }
    memcpy(s_undoSlots[next], command, length);
    s_undoSlots[next][length] = '\0';
    s_undoSlot = next;
    s_undoStored = s_undoStored + 1;
}

void ClearUndoCommand() {
    StoreUndoCommand("");
}

const char* StoredUndoCommand() {
    int slot = s_undoSlot;
    return slot < 0 ? "" : s_undoSlots[slot];
}

bool StoredUndoRanInHandler() {
    return s_undoRunAt == s_undoStored;
}

void DelAllIptablesInHandler() {
    // read before the command: a store the signal interrupted counts as newer
    sig_atomic_t stored = s_undoStored;
    const char* undo = StoredUndoCommand();
    if (undo[0] != '\0') {
        RunAndLogFirewallCommand(undo);
        s_undoRunAt = stored;
    }
    DelExpiredIptables();
}
