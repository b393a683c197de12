// natdetect: the command-line driver, a thin caller of the exported interface.
//   TIME  server time in Unix seconds (corrects the clock)
//   NIC   interface every socket is bound to; required, empty means none
//   PORT  fixed listen port; unset or 0 means a random one per attempt
//   -6    IPv6 mode
// Prints {"nat":N}{"raw_nat":M} last, with nothing after it.
//   --json     the same runs; only one JSON object with the findings is printed
//              (and, without -6, an IPv6 run's findings beside them in "v6")
//   --summary  the same as --json, in a few lines for a person
//   --help     usage, settings, codes and exit statuses; runs nothing
//   --version  "natdetect VERSION"; runs nothing
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/cli_dual_stack.h"
#include "app/cli_help.h"
#include "app/cli_summary.h"
#include "app/report_json.h"
#include "natdetect.h"
#include "natdetect_c.h"

namespace {

const char* const version = NATDETECT_VERSION;
const int maxCount = 2;  // most detection runs per program start
// Longest wait for the IPv6 side once the IPv4 runs are over: one run's own
// limits end it well before (its accept wait is 5 s, its requests are timed).
const int V6_SIDE_WAIT_MS = 60000;

// What the command line asks for; --help wins over --version, both over
// --json, which wins over --summary.
enum ECliMode { CLI_DETECT, CLI_JSON, CLI_SUMMARY, CLI_HELP, CLI_VERSION };

bool HasArg(int argc, char** argv, const char* arg, int first) {
    for (int i = first; i < argc; ++i) {
        if (argv[i] != nullptr && strcmp(argv[i], arg) == 0) {
            return true;
        }
    }
    return false;
}

bool HasIpv6Flag(int argc, char** argv) {
    return HasArg(argc, argv, "-6", 0);
}

ECliMode ReadMode(int argc, char** argv) {
    if (HasArg(argc, argv, "--help", 1)) {
        return CLI_HELP;
    }
    if (HasArg(argc, argv, "--version", 1)) {
        return CLI_VERSION;
    }
    if (HasArg(argc, argv, "--json", 1)) {
        return CLI_JSON;
    }
    return HasArg(argc, argv, "--summary", 1) ? CLI_SUMMARY : CLI_DETECT;
}

// TIME, the server's clock in Unix seconds; 0 when unset. strtoll, not atoll:
// a value beyond 64 bits is clamped, never undefined.
long long ServerTimeSetting() {
    const char* text = getenv("TIME");
    return text != nullptr ? strtoll(text, nullptr, 10) : 0;
}

// Ends the command at once with status 0: its action for a termination
// request in --json mode. The library removes a run's rules and mapping
// before it hands the signal on to this.
void ExitQuietly(int signal) {
    (void)signal;
    _exit(0);
}

// A termination request ends --json and --summary runs with status 0 and no
// output, as it ends the default mode's runs (crash signals keep their default
// action). The IPv6 side, forked after this, inherits it.
void ExitQuietlyOnTermination() {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = ExitQuietly;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGQUIT}) {
        sigaction(signal, &action, nullptr);
    }
}

// The runs of the default mode through the C interface, which writes no log
// line to standard output, and beside them (an IPv4 run on an interface with
// a global IPv6 address) one IPv6 run in a child process; prints one JSON
// object and a newline, or the summary.
int RunViews(ECliMode mode, const char* nic, int port, long long serverTime, bool ipv6) {
    if (nic == nullptr) {
        printf(mode == CLI_JSON ? "{\"error\":\"env NIC notfound\"}\n" : "env NIC notfound\n");
        return 1;
    }
    ExitQuietlyOnTermination();
    natdetect_options options;
    natdetect_options_init(&options);
    options.interface_name = nic;
    options.port = port;
    options.ipv6 = ipv6 ? 1 : 0;
    // the clock follows TIME from the first run on (so its "Init server
    // time" line is not written to standard output either)
    options.server_time = serverTime;
    SV6Side v6Side;
    bool v6Started = !ipv6 && HasGlobalIpv6(nic) && StartV6Side(options, v6Side);
    natdetect_result result;
    natdetect_result_init(&result);
    SReportRuns runs;
    runs.fixedPort = port > 0 ? (port & 0xFFFF) : 0;
    for (int i = 0; i < maxCount; ++i) {
        natdetect_result_init(&result);
        // the second run repeats the first a moment later: waits for answers
        // the first proved will not come end early
        options.repeat_run = i > 0 ? 1 : 0;
        if (natdetect_run(&options, &result) < 0) {
            break;
        }
        options.server_time = 0;
        ++runs.runs;
        runs.nat = result.nat;
        if (!ipv6) {
            runs.rawNat = result.raw_nat;
        }
        if (runs.nat == 0) {
            break;
        }
    }
    natdetect_result v6Result;
    if (v6Started) {
        FinishV6Side(v6Side, V6_SIDE_WAIT_MS, v6Result);
        runs.v6 = &v6Result;
    }
    runs.nat = runs.nat < 0 ? 6 : runs.nat;
    runs.rawNat = runs.rawNat < 0 ? 6 : runs.rawNat;
    if (mode == CLI_JSON) {
        printf("%s\n", ResultJson(result, runs).c_str());
    } else {
        fputs(ResultSummary(result, runs).c_str(), stdout);
    }
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ECliMode mode = ReadMode(argc, argv);
    if (mode == CLI_HELP) {
        fputs(CliHelpText().c_str(), stdout);
        return 0;
    }
    if (mode == CLI_VERSION) {
        printf("natdetect %s\n", version);
        return 0;
    }
    if (mode == CLI_JSON || mode == CLI_SUMMARY) {
        const char* viewPort = getenv("PORT");
        return RunViews(mode, getenv("NIC"), viewPort != nullptr ? atoi(viewPort) : 0, ServerTimeSetting(),
                        HasIpv6Flag(argc, argv));
    }
    // every line is flushed at once: the signal clean-up ends the process with
    // _exit, which would drop what stdio still holds
    printf("version: %s\n", version);
    fflush(stdout);
    const char* nic = getenv("NIC");
    const char* portText = getenv("PORT");
    if (nic == nullptr) {
        printf("env NIC notfound");
        fflush(stdout);
        return 1;
    }
    int port = portText != nullptr ? atoi(portText) : 0;
    long long serverTime = ServerTimeSetting();
    if (serverTime > 0) {
        InitServerMsTime(serverTime);
    }
    bool ipv6 = HasIpv6Flag(argc, argv);
    printf("param TIME=%llu, PORT=%d, NIC=%s, ipv6=%d\n", static_cast<unsigned long long>(serverTime), port,
           nic, ipv6 ? 1 : 0);
    fflush(stdout);

    int nat = 6;
    int rawNat = 6;
    for (int i = 0; i < maxCount; ++i) {
        SetRepeatRun(i > 0 ? 1 : 0);
        if (ipv6) {
            std::string detail;
            int result = DetectNatIpv6(nic, port, &nat, detail);
            printf("ipv6 nat, result: %d, i = %d, nat: %d \n", result, i, nat);
        } else {
            int result = DetectNat3(nic, port, &nat, &rawNat);
            printf("ipv4 nat, result: %d, i = %d, nat: %d, raw_nat: %d \n", result, i, nat, rawNat);
        }
        fflush(stdout);
        if (nat == 0) {
            break;
        }
    }
    if (nat < 0) {
        nat = 6;
    }
    if (rawNat < 0) {
        rawNat = 6;
    }
    printf("{\"nat\":%d}", nat);
    printf("{\"raw_nat\":%d}", rawNat);
    fflush(stdout);
    return 0;
}
