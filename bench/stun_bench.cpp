// How long the NAT type test takes against the loopback fake STUN server, set
// against the floor that its request schedule allows, and how much CPU it uses.
// Reports only; asserts nothing. Run: build/bench/stun_bench [rounds]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "stun/nat_schedule.h"
#include "stun/nat_test.h"
#include "stun/stun_test_util.h"
#include "support/fake_stun_server.h"

namespace {

double CpuMs() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

// Schedule floors (ms): 10 ms after every request, 1 ms before the first
// cycle and again after the first test I answer, and between cycles the waits
// of stunCycleWaitMs: 300 ms while no answer has shown the round trip, then
// scaled to it (on loopback the round trip is about 0 ms). No answer: seven
// cycles of tests I, II and III (21 requests). Answered at once (all tests):
// the first cycle sends tests I, II and III (3 requests), the answer restarts
// the count, cycle one sends test I(2) and the hairpin test (2); with every
// request answered the test ends there. Test III unanswered: after those two
// cycles (test III goes out again in the second), six scaled waits follow,
// each ending in test III.
double ScaledWaitsMs(int rttMs) {
    double sum = 0;
    for (int cycle = 1; cycle < STUN_TEST_CYCLES; ++cycle) {
        sum += stunCycleWaitMs(cycle, rttMs);
    }
    return sum;
}

const double kFloorNoAnswerMs = 1 + ScaledWaitsMs(-1) + 21 * 10;
const double kFloorAnsweredMs = 1 + 3 * 10 + 1 + 2 * 10;
const double kFloorOneUnansweredMs = 1 + 3 * 10 + 1 + 3 * 10 + ScaledWaitsMs(0) + 6 * 10;

void Run(const char* name, const ndtest::SFakeStunConfig& config, double floorMs, int rounds) {
    ndtest::CFakeStunServer server(config);
    if (!server.Start()) {
        printf("%-14s fake server did not start\n", name);
        return;
    }
    StunAddress4 addr = {server.Port(), 0x7F000001};
    for (int i = 0; i < rounds; ++i) {
        double cpu0 = CpuMs();
        auto t0 = std::chrono::steady_clock::now();
        int result = stunNatType(addr, false, nullptr, nullptr, stuntest::FreePortPair(), nullptr);
        double wall =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        double cpu = CpuMs() - cpu0;
        printf("%-14s result %d  wall %7.1f ms  floor %7.1f ms  over %6.1f ms  cpu %6.2f ms (both threads)\n",
               name, result, wall, floorMs, wall - floorMs, cpu);
        fflush(stdout);
    }
    server.Stop();
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 3;
    ndtest::SFakeStunConfig silent;
    for (int k = 0; k < ndtest::kReqKinds; ++k) {
        silent.mode[k] = ndtest::kAnswerDrop;
    }
    Run("no answer", silent, kFloorNoAnswerMs, rounds);
    Run("answered", ndtest::SFakeStunConfig(), kFloorAnsweredMs, rounds);
    ndtest::SFakeStunConfig noChangePort;
    noChangePort.mode[ndtest::kReqChangePort] = ndtest::kAnswerDrop;
    Run("III unanswered", noChangePort, kFloorOneUnansweredMs, rounds);
    return 0;
}
