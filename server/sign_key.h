// The signing key the tokens are checked with. Never logged.
#pragma once

#include <string>

// From keyFile (its first line, trailing blanks dropped) when keyFile is not
// empty, else from NAT_SIGN_KEY, else the key built in. source names where it
// came from (for the log); error explains a failure (missing, unreadable or
// empty file, or an empty key).
bool LoadSignKey(const std::string& keyFile, std::string& key, std::string& source, std::string& error);
