// Firewall clean-up when the process is interrupted or crashes.
#pragma once

#include <csignal>

// Ignores SIGPIPE; installs sig_int_handler for SIGINT, SIGTERM, SIGQUIT, SIGSEGV,
// SIGABRT, SIGBUS, SIGILL and SIGFPE.
void RegisterSignals();
// Logs the signal, removes the current and the expired rules, exits with status 0.
void sig_int_handler(int signal, siginfo_t* info, void* context);
