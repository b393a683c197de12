// Name resolution.
#pragma once

#include <string>

// The first address of name (cut at its first ":") as numeric text, for IPv6
// when ipv6 is true, else IPv4; a numeric address is returned unchanged. Empty
// on failure.
std::string GetHostByName(const char* name, bool ipv6);
