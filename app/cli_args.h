// The command line of natdetect: its options, and a warning on standard error
// for anything it does not know (the run goes on).
#pragma once

#include <cstdio>

// What the command line asks for; --help wins over --version, both over
// --json (and --every, which implies it), which wins over --summary.
enum ECliMode { CLI_DETECT, CLI_JSON, CLI_SUMMARY, CLI_HELP, CLI_VERSION };

// The shortest interval of watch mode, in seconds: a smaller one is raised to it.
const int WATCH_MIN_SECONDS = 30;

struct SCliArgs {
    ECliMode mode = CLI_DETECT;
    bool ipv6 = false;                // -6 (any entry of argv, the program name included)
    const char* interface = nullptr;  // -i IF; null: NIC from the environment
    const char* port = nullptr;       // -p PORT; null: PORT from the environment
    int everySeconds = 0;             // --every SECONDS (at least WATCH_MIN_SECONDS); 0: no watch
};

// Reads argv. Writes to warnings (standard error) one line for each argument
// it does not know, naming it, for an option without its value, and for an
// interval of --every that is not a number or is raised to the minimum.
SCliArgs ReadCliArgs(int argc, char** argv, FILE* warnings);

// What to set when neither NIC nor -i gives the interface, for standard error.
const char* const NIC_ADVICE =
    "natdetect: set NIC to the interface to test from (NIC=eth0 natdetect, or -i eth0), or NIC= for no "
    "binding\n";
