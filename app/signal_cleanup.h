// Firewall clean-up when the process is interrupted or crashes.
#pragma once

#include <csignal>

// Ignores SIGPIPE; installs sig_int_handler for SIGINT, SIGTERM, SIGQUIT, SIGSEGV,
// SIGABRT, SIGBUS, SIGILL and SIGFPE.
void RegisterSignals();
// A step the handler runs before the firewall clean-up (deleting the router's
// port mapping); it must be async-signal-safe. Null: none.
void SetSignalMappingCleanup(void (*step)());
// Logs the signal, removes the router's mapping (see above), the current and
// the expired rules. Then exits with status 0 (SIGINT, SIGTERM, SIGQUIT) or, for
// a crash signal, ends the process by the same signal with its default action.
void sig_int_handler(int signal, siginfo_t* info, void* context);
