// Reading one line of an "iptables -S INPUT" listing: the tag's time stamp and
// the rule text that a delete command is made from. Allocation-free, so the
// signal clean-up uses it too.
#pragma once

#include <cstddef>

// What a tagged rule's comment starts with in a listing.
extern const char* const LISTING_MARKER;  // "--comment zel_nat_"

struct SListingRule {
    bool hasMarker;     // the line holds LISTING_MARKER
    const char* stamp;  // the text behind the marker, up to the next space
    size_t stampLength;
    long long stampValue;  // its decimal value with atoll semantics (0 without digits)
    const char* rule;      // the text behind the first "-A"; null when there is none
    size_t ruleLength;
    bool ruleSafe;  // every character of rule is one iptables prints in a plain rule
};

// The first occurrence of what (not empty) in the length bytes at text (no
// terminator needed); null when there is none.
const char* FindInLine(const char* text, size_t length, const char* what);

// Parses length bytes at line (no terminator needed).
void ParseListingLine(const char* line, size_t length, SListingRule* out);

// A tagged rule has expired when now - stampValue > limit (no overflow).
bool IsListingExpired(long long stampValue, long long now, int limit);

// Writes "%s -D%s" with tool and the rule text into buffer. false when there
// is no rule text, when it holds a character outside the set iptables prints
// (so no shell syntax can reach a command) or when the result does not fit.
bool FormatDeleteCommand(const char* tool, const SListingRule& rule, char* buffer, size_t size);
