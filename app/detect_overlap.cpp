#include "app/detect_overlap.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>

#include "base/base_time.h"
#include "base/log.h"
#include "stun/nat_test.h"
#include "upnp/upnp.h"

// Thread-safety: only the run's thread calls StartBeside and FinishBeside. The
// hooks are set before the thread starts and cleared after it was joined, so
// the step sees them set for its whole life. The step and the run's thread
// share only the hold's two atomics, the log (whose lines take turns), the
// process's random numbers (base/random_number) and the signal clean-up's undo
// slots (atomic, written before each insert); each writes fields of the run's
// report the other does not touch.

namespace {

pthread_t s_thread;
bool s_joinable = false;
void (*s_step)() = nullptr;
std::atomic<int> s_searchSent{1};
std::atomic<int64_t> s_holdEndMs{0};

void* RunStep(void* unused) {
    (void)unused;
    s_step();
    return nullptr;
}

void NoteSearchSent() {
    s_searchSent.store(1);
}

// Starts RunStep on s_thread; the error number of pthread_create. The thread
// takes no signal sent to the process: those go to the caller's threads, as
// when the run had one thread (the caller's handlers may expect its own
// threads). Only a fault of its own code reaches it, which cannot be blocked.
int StartThread() {
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) {
        sigdelset(&all, fault);
    }
    pthread_sigmask(SIG_BLOCK, &all, &old);
    int error = pthread_create(&s_thread, nullptr, RunStep, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return error;
}

bool HairpinHeld() {
    return s_searchSent.load() == 0 && GetTickCount() < s_holdEndMs.load();
}

}  // namespace

void StartBeside(void (*step)()) {
    s_step = step;
    s_searchSent.store(0);
    s_holdEndMs.store(GetTickCount() + DETECT_HAIRPIN_HOLD_MS);
    g_stunHairpinHeldHook = HairpinHeld;
    g_ssdpSearchSentHook = NoteSearchSent;
    int error = StartThread();
    s_joinable = error == 0;
    if (!s_joinable) {
        _OUTPUT(LOG_TRACE, "no thread for the STUN classification (%s): it runs before the gateway mapping",
                strerror(error));
        NoteSearchSent();
        step();
    }
}

void FinishBeside() {
    NoteSearchSent();
    if (s_joinable) {
        pthread_join(s_thread, nullptr);
        s_joinable = false;
    }
    g_stunHairpinHeldHook = nullptr;
    g_ssdpSearchSentHook = nullptr;
    s_step = nullptr;
}
