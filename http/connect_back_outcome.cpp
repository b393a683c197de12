/*
 * Turns dial outcome codes into the names used in the connect-back answer body, and back again.
 * FormatDialOutcome writes the body from a code, and ReadDialOutcome matches the first outcome
 * field of a received body against the same name table.
 */
#include "http/connect_back_outcome.h"

#include <cstdio>
#include <cstring>

const char* const DIAL_OUTCOME_NAME = "outcome";
const char* const DIAL_OUTCOME_ASK = "1";

namespace {

// Index i holds outcome i's name, so this order must follow EDialOutcome.
const char* const g_dialNames[DIAL_KINDS] = {"connected", "refused", "timed_out", "failed"};
const char OUTCOME_FIELD[] = "\"outcome\":\"";

}  // namespace

const char* DialOutcomeName(int outcome) {
    return outcome >= 0 && outcome < DIAL_KINDS ? g_dialNames[outcome] : "not_reported";
}

size_t FormatDialOutcome(int outcome, long long ms, char* text, size_t size) {
    if (size == 0) {
        return 0;
    }
    // Example: outcome 0 after 15 ms gives a 32-character body ending in a newline; with size 16
    // the text is cut and 15 is returned.
    int n = snprintf(text, size, "{%s%s\",\"ms\":%lld}\n", OUTCOME_FIELD, DialOutcomeName(outcome), ms);
    if (n < 0) {
        text[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

int ReadDialOutcome(const char* body, size_t length) {
    if (body == nullptr) {
        return DIAL_NOT_REPORTED;
    }
    const size_t fieldLength = sizeof(OUTCOME_FIELD) - 1;
    // Only the first outcome field is examined; a value that matches no name returns
    // DIAL_NOT_REPORTED at once.
    for (size_t at = 0; at + fieldLength <= length; ++at) {
        if (memcmp(body + at, OUTCOME_FIELD, fieldLength) != 0) {
            continue;
        }
        const char* value = body + at + fieldLength;
        const size_t left = length - at - fieldLength;
        for (int outcome = 0; outcome < DIAL_KINDS; ++outcome) {
            const size_t nameLength = strlen(g_dialNames[outcome]);
            // The test nameLength < left keeps the closing quote inside the body, and requiring
            // that quote stops a longer value from matching a name it merely starts with.
            if (nameLength < left && memcmp(value, g_dialNames[outcome], nameLength) == 0 &&
                value[nameLength] == '"') {
                return outcome;
            }
        }
        return DIAL_NOT_REPORTED;
    }
    return DIAL_NOT_REPORTED;
}

bool DialEndedWithout(int outcome) {
    return outcome == DIAL_REFUSED || outcome == DIAL_TIMED_OUT;
}
