#include "app/signal_cleanup.h"

#include <unistd.h>

#include <cstring>

#include "app/firewall_exec.h"
#include "app/signal_log.h"
#include "base/command.h"
#include "base/log.h"

// The handler may run while the process is inside malloc, stdio or any other
// non-reentrant code. It therefore never calls them: it logs with write(2)
// (SafeLogWrite), runs iptables with _Fork and execve (RunArgv), reads the
// listing into static storage, uses the undo command stored before the rule
// was inserted, and ends with _exit. _OUTPUT flushes every line, so nothing
// logged earlier is lost.
//
// A termination request (SIGINT, SIGTERM, SIGQUIT) ends the process with
// status 0. A crash signal must not look like success to whoever waits for the
// process: after the clean-up it is raised again with its default action, so
// the process ends by that signal (and may leave a core file).

namespace {

const int HANDLED_SIGNALS[] = {SIGINT, SIGTERM, SIGQUIT, SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};

bool IsTerminationRequest(int signal) {
    return signal == SIGINT || signal == SIGTERM || signal == SIGQUIT;
}

// Ends the process by signal with its default action; async-signal-safe.
[[noreturn]] void DieBySignal(int signal) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    raise(signal);
    // the signal is pending while blocked: unblocking delivers it
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    // not reached; a status that is not success all the same
    _exit(128 + signal);
}

void (*volatile g_mappingCleanup)() = nullptr;

}  // namespace

void SetSignalMappingCleanup(void (*step)()) {
    g_mappingCleanup = step;
}

void RegisterSignals() {
    _OUTPUT(LOG_TRACE, "RegisterSignals");
    CacheLocalTimeOffset();
    struct sigaction ignore;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    for (int sig : HANDLED_SIGNALS) {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_sigaction = sig_int_handler;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

void sig_int_handler(int signal, siginfo_t* info, void* context) {
    (void)context;
    // A second signal waits until the clean-up has ended the process.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    g_signalCleanupActive = 1;
    SafeLogWrite(CSafeText().Add("receive SIG ").AddInt(signal));
    if (info != nullptr && info->si_pid >= 0) {
        SafeLogWrite(CSafeText().Add("PID of sender: ").AddInt(info->si_pid));
    }
    void (*mappingCleanup)() = g_mappingCleanup;
    if (mappingCleanup != nullptr) {
        mappingCleanup();
    }
    // an insert that was running when the signal came must end before its undo
    WaitRunningCommand(FIREWALL_COMMAND_TIMEOUT_MS);
    DelAllIptablesInHandler();
    if (!IsTerminationRequest(signal)) {
        DieBySignal(signal);
    }
    _exit(0);
}
