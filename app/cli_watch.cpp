/*
 * Helpers for the watch loop. WatchAnswer builds the key a line is compared by, WatchClockMs and
 * WatchSleepUntil time the detections on the monotonic clock, and WatchPrintLine writes each line
 * whole.
 */
#include "app/cli_watch.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

std::string WatchAnswer(const natdetect_result& result, const SReportRuns& runs) {
    std::string answer = std::to_string(runs.nat) + " " + std::to_string(runs.rawNat) + " " +
                         std::to_string(result.hint) + " " + std::to_string(JsonReachable(result)) + " " +
                         JsonString(result.public_ip);
    if (runs.v6 == nullptr) {
        return answer + " v6 none";
    }
    // public_ip goes through JsonString, so quotes delimit it and a space inside it cannot merge
    // with the next field.
    return answer + " v6 " + std::to_string(JsonReachable(*runs.v6)) + " " + JsonString(runs.v6->public_ip);
}

int64_t WatchClockMs() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void WatchSleepUntil(int64_t untilMs) {
    // nanosleep may return early, so the remainder is taken from the clock again. A left of 1500
    // gives a pause of 1 s and 500000000 ns.
    for (int64_t left = untilMs - WatchClockMs(); left > 0; left = untilMs - WatchClockMs()) {
        timespec pause = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

void WatchPrintLine(const std::string& line) {
    sigset_t held;
    sigset_t old;
    sigemptyset(&held);
    for (int signal : {SIGINT, SIGTERM, SIGQUIT}) {
        sigaddset(&held, signal);
    }
    sigprocmask(SIG_BLOCK, &held, &old);
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
    // The caller's old mask comes back, so a signal held during the write is delivered only once
    // the line is complete.
    sigprocmask(SIG_SETMASK, &old, nullptr);
}
