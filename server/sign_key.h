// The signing key the tokens are checked with. Never logged.
#pragma once

#include <string>

// Length of a key: 14 lower-case hexadecimal characters.
const size_t SIGN_KEY_CHARS = 14;

// True when text is exactly 14 lower-case hexadecimal characters.
bool IsWellFormedSignKey(const std::string& text);

// From keyFile when it is not empty (the key, optionally followed by one
// newline, and nothing else), else from NAT_SIGN_KEY when it is set and not
// empty. Without either, the development key built into the program is taken
// only when allowDevKey is true: it is public, so anyone could sign tokens.
// source names where the key came from (for the log); error explains a refusal
// (no key, unreadable file, malformed key).
bool LoadSignKey(const std::string& keyFile, bool allowDevKey, std::string& key, std::string& source,
                 std::string& error);
