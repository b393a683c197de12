/*
 * Parses a number from a bounded range the way strtoll does: digits build an unsigned magnitude
 * that saturates at the limit for the sign, and the sign is applied at the end.
 */
#include "base/bounded_number.h"

#include <climits>

namespace {

bool IsSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The value of c as a digit of base, or -1.
int DigitValue(char c, int base) {
    int value = -1;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (c >= 'a' && c <= 'z') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
        value = c - 'A' + 10;
    }
    return value < base ? value : -1;
}

}  // namespace

long long BoundedStrtoll(const char* p, const char* end, int base, const char** after) {
    const char* start = p;
    if (after != nullptr) {
        *after = start;
    }
    if (p == nullptr || end == nullptr || base < 2 || base > 36) {
        return 0;
    }
    while (p < end && IsSpace(*p)) {
        ++p;
    }
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // The prefix is skipped only when a hexadecimal digit follows, so "0x" alone reads as the
    // digit 0 with *after left at the 'x'.
    if (base == 16 && end - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        DigitValue(p[2], 16) >= 0) {
        p += 2;
    }
    // the magnitude allowed for the sign; beyond it the result saturates
    const unsigned long long limit = negative ? static_cast<unsigned long long>(LLONG_MAX) + 1
                                              : static_cast<unsigned long long>(LLONG_MAX);
    const unsigned long long ubase = static_cast<unsigned long long>(base);
    unsigned long long value = 0;
    const char* digits = p;
    for (int d; p < end && (d = DigitValue(*p, base)) >= 0; ++p) {
        unsigned long long digit = static_cast<unsigned long long>(d);
        // The test keeps value * base + digit from going over limit. Once value has saturated at
        // limit, the test stays true, so every further digit keeps it at limit.
        value = (value > (limit - digit) / ubase) ? limit : value * ubase + digit;
    }
    if (p == digits) {
        return 0;
    }
    if (after != nullptr) {
        *after = p;
    }
    if (!negative) {
        return static_cast<long long>(value);
    }
    // A negative magnitude of LLONG_MAX + 1 cannot be negated as a long long, so it maps straight
    // to LLONG_MIN.
    return value == limit ? LLONG_MIN : -static_cast<long long>(value);
}
