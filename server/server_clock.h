// Clocks of the server: monotonic milliseconds for deadlines and rate buckets
// (immune to the wall clock being set), wall-clock seconds for token expiry.
#pragma once

#include <cstdint>
#include <ctime>

inline int64_t MonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline int64_t WallSeconds() {
    return static_cast<int64_t>(time(nullptr));
}
