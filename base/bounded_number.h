// Reading a number from a text that need not be terminated.
#pragma once

// Reads a number from [p, end) as strtoll(p, &after, base) reads it from a
// terminated text: leading white space, an optional sign, for base 16 an
// optional "0x" or "0X" (only when a hexadecimal digit follows), then the
// digits of the base in either letter case. Saturates at LLONG_MIN and
// LLONG_MAX. *after (when after is not null) points behind the last digit, or
// at p when there is none; then the result is 0. Never reads at or beyond end.
// base: 2 to 36 (any other base reads nothing). Async-signal-safe.
long long BoundedStrtoll(const char* p, const char* end, int base, const char** after);
