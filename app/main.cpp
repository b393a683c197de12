// natdetect: the command-line driver, a thin caller of the exported interface.
//   TIME  server time in Unix seconds (corrects the clock)
//   NIC   interface every socket is bound to; required, empty means none
//   PORT  fixed listen port; unset or 0 means a random one per attempt
//   -6    IPv6 mode
// Prints {"nat":N}{"raw_nat":M} last, with nothing after it.
//   -i IF, -p PORT  the same as NIC and PORT
//   --json     the same runs; only one JSON object with the findings is printed
//              (and, without -6, an IPv6 run's findings beside them in "v6")
//   --every S  watch mode: a --json detection every S seconds, one line each
//   --summary  the same as --json, in a few lines for a person
//   --help     usage, settings, codes and exit statuses; runs nothing
//   --version  "natdetect VERSION"; runs nothing
// Anything else gets a warning on standard error that names it.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/cli_args.h"
#include "app/cli_dual_stack.h"
#include "app/cli_help.h"
#include "app/cli_summary.h"
#include "app/cli_watch.h"
#include "app/report_json.h"
#include "natdetect.h"
#include "natdetect_c.h"

namespace {

const char* const version = NATDETECT_VERSION;
const int maxCount = 2;  // most detection runs per program start
// Longest wait for the IPv6 side once the IPv4 runs are over: one run's own
// limits end it well before (its accept wait is 5 s, its requests are timed).
const int V6_SIDE_WAIT_MS = 60000;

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

// How many runs a detection makes: one when the connect-back service is not
// set up (reachability cannot be tested, so a second run could not change the
// answer), else up to maxCount.
int RunsWanted(const natdetect_options* options) {
    int unset = natdetect_unset_services(options);
    return unset > 0 && (unset & NATDETECT_SERVICE_CONNECT_BACK) != 0 ? 1 : maxCount;
}

// One detection of --json and --summary: the runs of the default mode through
// the C interface, which writes no log line to standard output, and beside
// them (an IPv4 run on an interface with a global IPv6 address) one IPv6 run
// in a child process. Its findings in result, v6Result and runs (whose v6
// points to v6Result when the IPv6 side ran). Each detection starts afresh:
// only its own second run repeats its first.
void Detect(natdetect_options& options, const char* nic, natdetect_result& result, natdetect_result& v6Result,
            SReportRuns& runs) {
    bool ipv6 = options.ipv6 != 0;
    SV6Side v6Side;
    bool v6Started = !ipv6 && HasGlobalIpv6(nic) && StartV6Side(options, v6Side);
    natdetect_result_init(&result);
    int wanted = RunsWanted(&options);
    for (int i = 0; i < wanted; ++i) {
        natdetect_result_init(&result);
        // the second run repeats the first a moment later: waits for answers
        // the first proved will not come end early. A detection's first run
        // is never a repeat, so each detection of a watch starts afresh.
        options.repeat_run = i > 0 ? 1 : 0;
        if (natdetect_run(&options, &result) < 0) {
            break;
        }
        // the clock follows TIME from the first run of the command on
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
    if (v6Started) {
        FinishV6Side(v6Side, V6_SIDE_WAIT_MS, v6Result);
        runs.v6 = &v6Result;
    }
    runs.nat = runs.nat < 0 ? 6 : runs.nat;
    runs.rawNat = runs.rawNat < 0 ? 6 : runs.rawNat;
}

// Watch mode: a detection every everySeconds (from the start of one to the
// start of the next; one that took longer is followed at once), one JSON line
// each. Ends only by a termination signal (status 0, ExitQuietly).
[[noreturn]] void Watch(natdetect_options& options, const char* nic, int fixedPort, int everySeconds) {
    std::string previous;
    for (bool first = true;; first = false) {
        int64_t start = WatchClockMs();
        natdetect_result result;
        natdetect_result v6Result;
        SReportRuns runs;
        runs.fixedPort = fixedPort;
        Detect(options, nic, result, v6Result, runs);
        std::string answer = WatchAnswer(result, runs);
        runs.changed = first || answer != previous ? 1 : 0;
        previous = answer;
        WatchPrintLine(ResultJson(result, runs));
        WatchSleepUntil(start + static_cast<int64_t>(everySeconds) * 1000);
    }
}

// --json and --summary (and watch mode): prints one JSON object and a newline
// per detection, or the summary.
int RunViews(ECliMode mode, const char* nic, int port, long long serverTime, bool ipv6, int everySeconds) {
    if (nic == nullptr) {
        printf(mode == CLI_JSON ? "{\"error\":\"env NIC notfound\"}\n" : "env NIC notfound\n");
        fflush(stdout);
        fputs(NIC_ADVICE, stderr);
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
    int fixedPort = port > 0 ? (port & 0xFFFF) : 0;
    if (everySeconds > 0) {
        Watch(options, nic, fixedPort, everySeconds);
    }
    natdetect_result result;
    natdetect_result v6Result;
    SReportRuns runs;
    runs.fixedPort = fixedPort;
    Detect(options, nic, result, v6Result, runs);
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
    SCliArgs args = ReadCliArgs(argc, argv, stderr);
    if (args.mode == CLI_HELP) {
        fputs(CliHelpText().c_str(), stdout);
        return 0;
    }
    if (args.mode == CLI_VERSION) {
        printf("natdetect %s\n", version);
        return 0;
    }
    // -i and -p are the same settings as NIC and PORT, and win over them
    const char* nic = args.interface != nullptr ? args.interface : getenv("NIC");
    const char* portText = args.port != nullptr ? args.port : getenv("PORT");
    int port = portText != nullptr ? atoi(portText) : 0;
    if (args.mode == CLI_JSON || args.mode == CLI_SUMMARY) {
        return RunViews(args.mode, nic, port, ServerTimeSetting(), args.ipv6, args.everySeconds);
    }
    // every line is flushed at once: the signal clean-up ends the process with
    // _exit, which would drop what stdio still holds
    printf("version: %s\n", version);
    fflush(stdout);
    if (nic == nullptr) {
        printf("env NIC notfound");
        fflush(stdout);
        fputs(NIC_ADVICE, stderr);
        return 1;
    }
    long long serverTime = ServerTimeSetting();
    if (serverTime > 0) {
        InitServerMsTime(serverTime);
    }
    bool ipv6 = args.ipv6;
    printf("param TIME=%llu, PORT=%d, NIC=%s, ipv6=%d\n", static_cast<unsigned long long>(serverTime), port,
           nic, ipv6 ? 1 : 0);
    fflush(stdout);

    int nat = 6;
    int rawNat = 6;
    int wanted = RunsWanted(nullptr);
    for (int i = 0; i < wanted; ++i) {
        // the second run repeats the first a moment later: waits for answers
        // the first proved will not come end early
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
