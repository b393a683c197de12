// A small program for the signal clean-up tests: it installs the handlers,
// logs, inserts its TCP rule for PORT and the UDP rules for PORT+1 and PORT+2
// (as a NAT type test does) and then waits, works the allocator and stdio, or
// crashes, until a signal ends it; or removes its rules again first, as a run
// does when it ends, and then waits.
//   nd_fw_signal_child wait|busy|crash|removed PORT [-6]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/firewall.h"
#include "app/signal_cleanup.h"
#include "base/detect_state.h"
#include "base/log.h"

namespace {

// Allocations and formatted output without end: a signal lands inside malloc
// or stdio most of the time.
[[noreturn]] void Busy() {
    FILE* sink = fopen("/dev/null", "w");
    std::vector<std::string> keep;
    for (unsigned i = 0;; ++i) {
        if (keep.size() >= 64) {
            keep.clear();
        }
        keep.emplace_back(static_cast<size_t>(i % 4096 + 1), 'x');
        char* p = static_cast<char*>(malloc(i % 8192 + 16));
        snprintf(p, 16, "%u", i);
        fprintf(sink, "%s %s\n", p, keep.back().c_str());
        free(p);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s wait|busy|crash|removed PORT [-6]\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    int port = atoi(argv[2]);
    g_useIpv6 = argc > 3 && strcmp(argv[3], "-6") == 0;
    RegisterSignals();
    _OUTPUT(LOG_TRACE, "child %d inserts its rule", static_cast<int>(getpid()));
    AddIptables(port, g_iptablesUndoCommand);
    OpenUdpTestPorts(port + 1, port + 2);
    if (mode == "removed") {
        CloseUdpTestPorts();
        DelAllIptables(g_iptablesUndoCommand);
    }
    _OUTPUT(LOG_TRACE, "child ready");
    if (mode == "busy") {
        Busy();
    }
    if (mode == "crash") {
        // the parent writes a line when it wants the fault
        char line[16];
        if (read(STDIN_FILENO, line, sizeof(line)) >= 0) {
            volatile int* nowhere = nullptr;
            *nowhere = 1;
        }
    }
    while (true) {
        pause();
    }
}
