/*
 * Gives the wait before the next request cycle: 1 ms first, the fixed 300 ms while the round trip
 * is unknown, otherwise B doubled per cycle up to min(16B, 300). Example: rtt 2 gives B 10 and cap
 * 160, so cycles 1 to 5 wait 10, 20, 40, 80 and 160 ms.
 */
#include "stun/nat_schedule.h"

int stunCycleWaitMs(int cycle, int rttMs) {
    if (cycle <= 0) {
        return STUN_FIRST_WAIT_MS;
    }
    if (rttMs < 0) {
        return STUN_CYCLE_WAIT_MS;
    }
    // no overflow: both factors stop growing at the cap
    long wait = static_cast<long>(rttMs < STUN_CYCLE_WAIT_MS ? rttMs : STUN_CYCLE_WAIT_MS) *
                STUN_RETRANSMIT_RTT_MULTIPLE;
    if (wait < STUN_MIN_RETRANSMIT_MS) {
        wait = STUN_MIN_RETRANSMIT_MS;
    }
    long cap = wait * STUN_MAX_RETRANSMIT_MULTIPLE;
    if (cap > STUN_CYCLE_WAIT_MS) {
        cap = STUN_CYCLE_WAIT_MS;
    }
    for (int i = 1; i < cycle && wait < cap; ++i) {
        wait *= 2;
    }
    return static_cast<int>(wait < cap ? wait : cap);
}
