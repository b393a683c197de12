// Checks the request token "upt" of a service request: 8 characters of
// MD5(key "&" expiry "&" path), characters 12..19 of its lowercase hex text,
// followed by the expiry in decimal Unix seconds.
#pragma once

#include <cstdint>
#include <string>

// Validity the clients give their tokens, in seconds.
const int64_t TOKEN_VALIDITY = 3600;

enum ETokenResult {
    TOKEN_OK = 0,
    TOKEN_MALFORMED = 1,   // missing, wrong length, not hex + decimal, leading zero, beyond 32 bits
    TOKEN_EXPIRED = 2,     // expiry before now
    TOKEN_FUTURE = 3,      // expiry later than now + validity + skew
    TOKEN_BAD_DIGEST = 4,  // the digest does not match key, expiry and path
};

// Checks token for path at Unix time now. A token stays good until it expires,
// however often it is shown. The digest is compared in constant time.
int CheckRequestToken(const std::string& key, const char* path, const char* token, int64_t now, int64_t skew);

// Short name of a result for log lines ("ok", "malformed", ...).
const char* TokenResultText(int result);
