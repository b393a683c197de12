/*
 * Checks a request token against a key, a path and the current time. CheckRequestToken first
 * checks the token's shape: eight lowercase hex characters, then an expiry read by ParseExpiry. It
 * then checks the expiry window, and only after that builds the signed text, computes its MD5 and
 * compares eight characters of the hex digest with SameDigest.
 */
#include "server/token_check.h"

#include <cstring>

#include "http/md5.h"

namespace {

const size_t DIGEST_CHARS = 8;
const size_t DIGEST_OFFSET = 12;
const size_t MAX_EXPIRY_DIGITS = 10;

bool IsLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The expiry part: decimal without a leading zero, at most 32 bits.
bool ParseExpiry(const char* text, size_t length, int64_t& expiry) {
    if (length == 0 || length > MAX_EXPIRY_DIGITS || text[0] == '0') {
        return false;
    }
    int64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    // Ten digits allow values up to 9999999999, which fit in int64_t; anything above 0xffffffff is
    // refused here.
    if (value > 0xffffffffLL) {
        return false;
    }
    expiry = value;
    return true;
}

bool SameDigest(const char* a, const char* b) {
    // Differences are OR-ed over all eight characters with no early exit, so the time taken does
    // not depend on where they differ.
    unsigned char diff = 0;
    for (size_t i = 0; i < DIGEST_CHARS; ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

}  // namespace

int CheckRequestToken(const std::string& key, const char* path, const char* token, int64_t now,
                      int64_t skew) {
    if (token == nullptr || path == nullptr) {
        return TOKEN_MALFORMED;
    }
    // strnlen reads at most 19 characters, so any longer token shows as 19 and fails the next
    // test; valid lengths are 9 to 18.
    size_t length = strnlen(token, DIGEST_CHARS + MAX_EXPIRY_DIGITS + 1);
    if (length <= DIGEST_CHARS || length > DIGEST_CHARS + MAX_EXPIRY_DIGITS) {
        return TOKEN_MALFORMED;
    }
    for (size_t i = 0; i < DIGEST_CHARS; ++i) {
        if (!IsLowerHex(token[i])) {
            return TOKEN_MALFORMED;
        }
    }
    const char* expiryText = token + DIGEST_CHARS;
    int64_t expiry = 0;
    if (!ParseExpiry(expiryText, length - DIGEST_CHARS, expiry)) {
        return TOKEN_MALFORMED;
    }
    // With now 1000 and skew 60, expiries from 1000 to 4660 pass both this test and the next.
    if (expiry < now) {
        return TOKEN_EXPIRED;
    }
    if (expiry > now + TOKEN_VALIDITY + skew) {
        return TOKEN_FUTURE;
    }
    std::string signedText = key;
    signedText += '&';
    // The expiry is signed as the token spells it; the leading-zero rule allows only one spelling
    // per value.
    signedText.append(expiryText, length - DIGEST_CHARS);
    signedText += '&';
    signedText += path;
    std::string digest = CMD5Checksum::GetMD5(reinterpret_cast<unsigned char*>(&signedText[0]),
                                              static_cast<unsigned int>(signedText.size()));
    // Guards the read at DIGEST_OFFSET below when the digest text is shorter than 20 characters.
    if (digest.size() < DIGEST_OFFSET + DIGEST_CHARS) {
        return TOKEN_BAD_DIGEST;
    }
    return SameDigest(digest.c_str() + DIGEST_OFFSET, token) ? TOKEN_OK : TOKEN_BAD_DIGEST;
}

const char* TokenResultText(int result) {
    switch (result) {
        case TOKEN_OK:
            return "ok";
        case TOKEN_MALFORMED:
            return "malformed";
        case TOKEN_EXPIRED:
            return "expired";
        case TOKEN_FUTURE:
            return "too far in the future";
        case TOKEN_BAD_DIGEST:
            return "wrong digest";
        default:
            // Any value outside ETokenResult gets this text.
            return "unknown";
    }
}
