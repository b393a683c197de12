// What a detection run proved about answers that do not come, so that a run
// that repeats it (the command's second run, a moment later) need not sit
// through the same silence again. Kept narrow: a fact holds only for the same
// kind of wait, the same interface (g_specialNetcard), the same local address
// and the same targets, for a minute, and only in a run marked as a repeat; a
// run that is not marked forgets every fact and starts afresh. A repeat still
// sends its requests and hears answers that come at once.
#pragma once

#include <cstdint>
#include <string>

// The waits a repeat may shorten.
enum ENoAnswerWait {
    NO_ANSWER_SSDP = 0,  // the SSDP search of one mapping pass
    NO_ANSWER_PCP = 1,   // the PCP / NAT-PMP attempt
};

// How old a fact may be, in milliseconds.
const int RUN_MEMORY_MAX_AGE_MS = 60000;
// That age, RUN_MEMORY_MAX_AGE_MS; tests shorten it.
extern int g_runMemoryMaxAgeMs;
// What a repeat waits where the last run proved that no answer comes: long
// enough for a gateway that answers at once (one switched on meanwhile).
const int RUN_REPEAT_WAIT_MS = 250;

// Called by each entry of the interface before its run. repeat: the run
// repeats the previous one (the command's second run); otherwise every fact
// is forgotten and the run starts afresh.
void BeginRunMemory(bool repeat);

// true when the current run repeats the previous one and a wait of kind for
// targets, from localIp (network order) on the current interface, ended
// without an answer less than g_runMemoryMaxAgeMs ago; ageMs is then its age.
bool NoAnswerProven(int kind, uint32_t localIp, const std::string& targets, int64_t& ageMs);

// Notes how a wait of kind for targets from localIp ended. An answer,
// whatever it says, forgets what an earlier run proved; a wait that ended
// without one is noted, unless it was shortened by NoAnswerProven (a short
// wait proves less: the older fact stays as it was).
void NoteWaitOutcome(int kind, uint32_t localIp, const std::string& targets, bool answered, bool shortened);
