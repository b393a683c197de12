#include "app/signal_cleanup.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "app/firewall_exec.h"
#include "app/signal_log.h"
#include "base/command.h"
#include "base/detect_state.h"
#include "base/log.h"

// The handler may run while the process is inside malloc, stdio or any other
// non-reentrant code. It therefore never calls them: it logs with write(2)
// (SafeLogWrite), runs iptables with _Fork and execve (RunArgv), reads the
// listing into static storage, uses the undo command stored before the rule
// was inserted, and ends with _exit or returns. _OUTPUT flushes every line, so
// nothing logged earlier is lost. Its large buffers are static, so it fits
// into a host's alternate signal stack (Go gives each thread 32 KiB).
//
// A termination request (SIGINT, SIGTERM, SIGQUIT) ends the process with
// status 0. A crash signal must not look like success to whoever waits for the
// process: after the clean-up it is raised again with its default action, so
// the process ends by that signal (and may leave a core file).
//
// Inside a signal scope the process is not ours to end: the program that
// embeds the detector gets its own actions back and the signal with them.
// Only one clean-up runs: a signal that another thread receives meanwhile
// waits for it to end.

namespace {

const int HANDLED_SIGNALS[] = {SIGINT, SIGTERM, SIGQUIT, SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};
const int HANDLED_COUNT = sizeof(HANDLED_SIGNALS) / sizeof(HANDLED_SIGNALS[0]);
// a second signal's wait for the clean-up, per look
const long CLEANUP_POLL_NS = 10 * 1000 * 1000;

// What a scope found, in the order of HANDLED_SIGNALS, then SIGPIPE's.
struct SSignalScope {
    struct sigaction actions[HANDLED_COUNT + 1];
    bool oursBefore[HANDLED_COUNT];  // the found action was sig_int_handler
    sigset_t mask;
};

SSignalScope s_scope;
std::atomic<int> s_scopeActive{0};
std::atomic<int> s_scopeRestored{0};
std::atomic<int> s_cleanupClaimed{0};
std::atomic<int> s_cleanupDone{0};

void (*volatile g_mappingCleanup)() = nullptr;

bool IsTerminationRequest(int signal) {
    return signal == SIGINT || signal == SIGTERM || signal == SIGQUIT;
}

int HandledIndex(int signal) {
    for (int i = 0; i < HANDLED_COUNT; ++i) {
        if (HANDLED_SIGNALS[i] == signal) {
            return i;
        }
    }
    return -1;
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
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // not reached; a status that is not success all the same
    _exit(128 + signal);
}

// The ending outside a scope: status 0 for a termination request, else death
// by the signal.
[[noreturn]] void EndProcess(int signal) {
    if (!IsTerminationRequest(signal)) {
        DieBySignal(signal);
    }
    _exit(0);
}

// Puts back the program's actions, once; async-signal-safe.
void RestoreScopeActions() {
    if (s_scopeRestored.exchange(1) != 0) {
        return;
    }
    for (int i = 0; i < HANDLED_COUNT; ++i) {
        sigaction(HANDLED_SIGNALS[i], &s_scope.actions[i], nullptr);
    }
    sigaction(SIGPIPE, &s_scope.actions[HANDLED_COUNT], nullptr);
}

bool IsIgnored(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// Hands signal to the program's action, which is in place again. A fault the
// kernel raised (si_code > 0) recurs when the handler returns and the faulting
// instruction runs again: the program's handler then sees the real fault (Go
// turns it into a panic). Anything else is raised again; it stays pending
// while the handler blocks it and is delivered as the handler returns.
void HandOn(int signal, const siginfo_t* info) {
    bool fault = signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
    if (fault && info != nullptr && info->si_code > 0) {
        return;
    }
    raise(signal);
}

// Another thread's clean-up is in progress: wait until it has ended. Outside
// a scope that thread ends the process, so this never returns there.
void WaitForCleanup() {
    struct timespec pause = {0, CLEANUP_POLL_NS};
    while (s_cleanupDone.load() == 0) {
        nanosleep(&pause, nullptr);
    }
}

void CleanUp(int signal, const siginfo_t* info) {
    g_signalCleanupActive = static_cast<sig_atomic_t>(syscall(SYS_gettid));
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
    g_signalCleanupActive = 0;
}

}  // namespace

void SetSignalMappingCleanup(void (*step)()) {
    g_mappingCleanup = step;
}

void BeginSignalScope() {
    for (int i = 0; i < HANDLED_COUNT; ++i) {
        sigaction(HANDLED_SIGNALS[i], nullptr, &s_scope.actions[i]);
        s_scope.oursBefore[i] = (s_scope.actions[i].sa_flags & SA_SIGINFO) != 0 &&
                                s_scope.actions[i].sa_sigaction == sig_int_handler;
    }
    sigaction(SIGPIPE, nullptr, &s_scope.actions[HANDLED_COUNT]);
    pthread_sigmask(SIG_BLOCK, nullptr, &s_scope.mask);
    ForgetHandlerLog();
    g_runStopSignal.store(0);
    s_cleanupDone.store(0);
    s_cleanupClaimed.store(0);
    s_scopeRestored.store(0);
    s_scopeActive.store(1);
}

void EndSignalScope() {
    RestoreScopeActions();
    s_scopeActive.store(0);
    pthread_sigmask(SIG_SETMASK, &s_scope.mask, nullptr);
}

void RegisterSignals() {
    _OUTPUT(LOG_TRACE, "RegisterSignals");
    CacheLocalTimeOffset();
    bool scope = s_scopeActive.load() != 0;
    if (!scope) {
        // no clean-up of an earlier scope is in progress: the handler may claim it
        s_cleanupDone.store(0);
        s_cleanupClaimed.store(0);
    }
    struct sigaction ignore;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    for (int i = 0; i < HANDLED_COUNT; ++i) {
        if (scope && IsIgnored(s_scope.actions[i])) {
            continue;  // the program would not end by it: nothing to clean up for
        }
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_sigaction = sig_int_handler;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(HANDLED_SIGNALS[i], &action, nullptr);
    }
}

void sig_int_handler(int signal, siginfo_t* info, void* context) {
    (void)context;
    // No other signal interrupts the clean-up on this thread. Returning
    // restores the mask of the interrupted code.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    bool scope = s_scopeActive.load() != 0;
    int index = HandledIndex(signal);
    bool endsProcess = !scope || (index >= 0 && s_scope.oursBefore[index]);
    if (s_cleanupClaimed.exchange(1) != 0) {
        WaitForCleanup();
    } else {
        CleanUp(signal, info);
        if (scope) {
            RestoreScopeActions();
            g_runStopSignal.store(signal);
        }
        s_cleanupDone.store(1);
    }
    if (endsProcess) {
        EndProcess(signal);
    }
    HandOn(signal, info);
}
