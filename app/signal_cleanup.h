// Firewall clean-up when the process is interrupted or crashes.
#pragma once

#include <csignal>

// Ignores SIGPIPE; installs sig_int_handler for SIGINT, SIGTERM, SIGQUIT, SIGSEGV,
// SIGABRT, SIGBUS, SIGILL and SIGFPE.
void RegisterSignals();
// Logs the signal and removes the current and the expired rules. Then exits
// with status 0 (SIGINT, SIGTERM, SIGQUIT) or, for a crash signal, ends the
// process by the same signal with its default action.
void sig_int_handler(int signal, siginfo_t* info, void* context);
