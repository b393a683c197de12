// The eventfd a server thread polls besides its sockets, so that another
// thread can wake it (new work, or the stop).
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

// Wakes the thread polling fd.
inline void WakeEvent(int fd) {
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof(one));
    (void)ignored;
}

// Takes the wake-ups fd holds, so that it polls quiet again.
inline void TakeWakeEvents(int fd) {
    uint64_t count = 0;
    ssize_t ignored = read(fd, &count, sizeof(count));
    (void)ignored;
}
