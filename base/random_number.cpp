/*
 * Wraps srand and rand behind one mutex, so threads that seed or draw take turns on the process's
 * single generator.
 */
#include "base/random_number.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {
std::mutex s_randomMutex;
}  // namespace

void SeedRandom(unsigned seed) {
    std::lock_guard<std::mutex> lock(s_randomMutex);
    srand(seed);
}

int NextRandom() {
    std::lock_guard<std::mutex> lock(s_randomMutex);
    return rand();
}

int TimeSeededRandom() {
    std::lock_guard<std::mutex> lock(s_randomMutex);
    srand(static_cast<unsigned>(time(nullptr)));
    return rand();
}
