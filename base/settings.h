// Server settings. Each has a built-in default (a build setting, see the
// README) and is replaced by its environment variable when that is set and not
// empty. They are read afresh on every call, so callers read them at the start
// of each run or classification; nothing caches them.
#pragma once

#include <string>

// Primary classic STUN server, "host[:port]"; NAT_STUN_SERVER.
std::string GetStunServerSetting();
// Fallback classic STUN server, "host[:port]"; NAT_STUN_FALLBACK.
std::string GetStunFallbackSetting();
// Dotted IPv4 address used when a STUN server name does not resolve (built in only).
std::string GetStunFallbackAddress();
// Address query URL (only host and path are used; port 80 always); NAT_ADDR_URL.
std::string GetAddrQueryUrlSetting();
// Connect-back URL; NAT_CONNECT_URL.
std::string GetConnectBackUrlSetting();
// Service signing key, a secret: never log it; NAT_SIGN_KEY.
std::string GetSignKeySetting();
