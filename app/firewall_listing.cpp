/*
 * Reads one line of an iptables listing without allocating. FindInLine locates the tag and the
 * first "-A", and ParseListingLine fills an SListingRule whose stamp and rule point into the
 * caller's line, so the result is valid only while those bytes live. IsListingExpired compares a
 * parsed stamp with the current time. FormatDeleteCommand builds a delete command only from a rule
 * whose every character passed IsRuleChar.
 */
#include "app/firewall_listing.h"

#include <cstring>

#include "base/bounded_number.h"

const char* const LISTING_MARKER = "--comment zel_nat_";

namespace {

// The characters iptables -S prints in a plain rule: names, numbers,
// addresses, options, negation and interface wildcards. No quotes, no shell
// syntax, no control characters.
bool IsRuleChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // strchr also matches the string's terminator, so a NUL byte would pass as allowed without the
    // second test.
    return strchr(" -_./:,!=+", c) != nullptr && c != '\0';
}

}  // namespace

const char* FindInLine(const char* text, size_t length, const char* what) {
    size_t n = strlen(what);
    // An empty pattern finds nothing instead of matching at offset 0, and a line shorter than the
    // pattern is rejected before the loop.
    if (n == 0 || length < n) {
        return nullptr;
    }
    for (size_t i = 0; i + n <= length; ++i) {
        if (text[i] == what[0] && memcmp(text + i, what, n) == 0) {
            return text + i;
        }
    }
    return nullptr;
}

void ParseListingLine(const char* line, size_t length, SListingRule* out) {
    memset(out, 0, sizeof(*out));
    if (line == nullptr) {
        return;
    }
    const char* marker = FindInLine(line, length, LISTING_MARKER);
    if (marker != nullptr) {
        out->hasMarker = true;
        // For a line holding "--comment zel_nat_1234 -j ACCEPT" the stamp is "1234", its length 4
        // and its value 1234; a marker at the very end of the line gives length 0.
        out->stamp = marker + strlen(LISTING_MARKER);
        const char* end = line + length;
        const char* space =
            static_cast<const char*>(memchr(out->stamp, ' ', static_cast<size_t>(end - out->stamp)));
        out->stampLength = static_cast<size_t>((space != nullptr ? space : end) - out->stamp);
        out->stampValue = BoundedStrtoll(out->stamp, out->stamp + out->stampLength, 10, nullptr);
    }
    const char* append = FindInLine(line, length, "-A");
    if (append != nullptr) {
        // The rule keeps the space that follows "-A", so " -D" plus " INPUT -p tcp" later gives
        // "tool -D INPUT -p tcp".
        out->rule = append + 2;
        out->ruleLength = length - static_cast<size_t>(out->rule - line);
        out->ruleSafe = true;
        for (size_t i = 0; i < out->ruleLength; ++i) {
            if (!IsRuleChar(out->rule[i])) {
                out->ruleSafe = false;
                break;
            }
        }
    }
}

bool IsListingExpired(long long stampValue, long long now, int limit) {
    // now - stampValue > limit, written so that no value can overflow
    return stampValue < now - limit;
}

bool FormatDeleteCommand(const char* tool, const SListingRule& rule, char* buffer, size_t size) {
    if (size == 0) {
        return false;
    }
    buffer[0] = '\0';
    if (rule.rule == nullptr || !rule.ruleSafe || tool == nullptr) {
        return false;
    }
    size_t toolLength = strlen(tool);
    // tool, " -D", rule, terminator
    if (toolLength + 3 + rule.ruleLength + 1 > size) {
        // With tool "iptables" (8 bytes) and a 20-byte rule the buffer needs 8 + 3 + 20 + 1 = 32
        // bytes; on every false return after the size check the buffer holds an empty string.
        return false;
    }
    memcpy(buffer, tool, toolLength);
    memcpy(buffer + toolLength, " -D", 3);
    memcpy(buffer + toolLength + 3, rule.rule, rule.ruleLength);
    buffer[toolLength + 3 + rule.ruleLength] = '\0';
    return true;
}
