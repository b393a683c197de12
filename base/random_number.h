// The process's pseudo-random numbers (srand and rand) for the run's ports,
// transaction identifiers and nonces. The STUN classification runs on a thread
// of its own beside the run's gateway mapping: both take their numbers here,
// in turn.
#pragma once

// srand(seed).
void SeedRandom(unsigned seed);
// rand().
int NextRandom();
// srand with the current time in seconds, then rand(), as one step.
int TimeSeededRandom();
