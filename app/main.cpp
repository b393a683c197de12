// natdetect: the command-line driver, a thin caller of the exported interface.
//   TIME  server time in Unix seconds (corrects the clock)
//   NIC   interface every socket is bound to; required, empty means none
//   PORT  fixed listen port; unset or 0 means a random one per attempt
//   -6    IPv6 mode
// Prints {"nat":N}{"raw_nat":M} last, with nothing after it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "natdetect.h"

namespace {

const char* const version = "1.5.1";
const int maxCount = 2;  // most detection runs per program start

bool HasIpv6Flag(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != nullptr && strcmp(argv[i], "-6") == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // every line is flushed at once: the signal clean-up ends the process with
    // _exit, which would drop what stdio still holds
    printf("version: %s\n", version);
    fflush(stdout);
    const char* timeText = getenv("TIME");
    const char* nic = getenv("NIC");
    const char* portText = getenv("PORT");
    if (nic == nullptr) {
        printf("env NIC notfound");
        fflush(stdout);
        return 1;
    }
    int port = portText != nullptr ? atoi(portText) : 0;
    // strtoll, not atoll: a value beyond 64 bits is clamped, never undefined
    long long serverTime = timeText != nullptr ? strtoll(timeText, nullptr, 10) : 0;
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
