// Firewall clean-up when the process is interrupted or crashes.
#pragma once

#include <csignal>

// Ignores SIGPIPE; installs sig_int_handler for SIGINT, SIGTERM, SIGQUIT, SIGSEGV,
// SIGABRT, SIGBUS, SIGILL and SIGFPE, with SA_ONSTACK (a thread with an
// alternate signal stack handles them there). Outside a signal scope they stay
// installed, and the handler ends the process after the clean-up (see
// sig_int_handler). Inside one, a signal the program ignores is left ignored.
void RegisterSignals();

// A run that an embedding program makes (the C interface) happens inside a
// signal scope: Begin remembers the program's actions for the signals above
// and SIGPIPE and the calling thread's signal mask; End puts them back. A
// signal during the scope gets the clean-up, then the program's own handling:
// the handler puts back the program's actions and hands the signal on (raised
// again; a fault recurs by itself when the faulting instruction runs again),
// and the run is asked to stop (g_runStopSignal). A program whose action is
// the clean-up handler itself (left by a run of the C++ entries) gets that
// handler's ending.
void BeginSignalScope();
void EndSignalScope();

// A step the handler runs before the firewall clean-up (deleting the router's
// port mapping); it must be async-signal-safe. Null: none.
void SetSignalMappingCleanup(void (*step)());
// Logs the signal, removes the router's mapping (see above), the current and
// the expired rules. Outside a scope it then exits with status 0 (SIGINT,
// SIGTERM, SIGQUIT) or, for a crash signal, ends the process by the same
// signal with its default action; inside one it hands the signal on (above).
void sig_int_handler(int signal, siginfo_t* info, void* context);
