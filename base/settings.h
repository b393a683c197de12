// Server settings. Each has a built-in default (a build setting, see the
// README) and is replaced by its environment variable when that is set and not
// empty. An embedding program may instead give a value of its own through
// SetSettingOverride, which wins over the environment. They are read afresh on
// every call, so callers read them at the start of each run or classification;
// nothing caches them.
#pragma once

#include <string>

// Which setting an override replaces.
enum ESetting {
    SETTING_STUN_SERVER = 0,    // NAT_STUN_SERVER
    SETTING_STUN_FALLBACK,      // NAT_STUN_FALLBACK
    SETTING_STUN_FALLBACK_IP,   // NAT_STUN_FALLBACK_IP
    SETTING_ADDR_URL,           // NAT_ADDR_URL
    SETTING_CONNECT_URL,        // NAT_CONNECT_URL
    SETTING_SIGN_KEY,           // NAT_SIGN_KEY
    SETTING_COUNT
};

// Replaces a setting for the rest of the process (value null: back to the
// environment and the built-in default). An empty value counts as the
// variable set and empty. Returns false for an unknown setting.
bool SetSettingOverride(int setting, const char* value);

// Primary classic STUN server, "host[:port]"; NAT_STUN_SERVER.
std::string GetStunServerSetting();
// Fallback classic STUN server, "host[:port]"; NAT_STUN_FALLBACK.
std::string GetStunFallbackSetting();
// Dotted IPv4 address used when a STUN server name does not resolve;
// NAT_STUN_FALLBACK_IP. Set and empty: there is none (an empty string).
std::string GetStunFallbackAddress();
// Address query URL (only host and path are used; port 80 always); NAT_ADDR_URL.
std::string GetAddrQueryUrlSetting();
// Connect-back URL; NAT_CONNECT_URL.
std::string GetConnectBackUrlSetting();
// Service signing key, a secret: never log it; NAT_SIGN_KEY.
std::string GetSignKeySetting();

// The variable that names a setting ("NAT_ADDR_URL"); "" for an unknown one.
const char* SettingName(int setting);

// The host of a URL setting that is still the built-in placeholder, "" when it
// is not one: its value is the built-in default (no override, the variable
// unset or empty) and names a host under ".invalid", which never resolves (the
// service URLs are built in that way until a self-hoster builds in their own).
// A value given or set in the environment never counts, even one that does
// not resolve. given: a value a caller gives for the setting, taken as an
// override would be (null: the override in place, else the environment).
std::string PlaceholderHost(int setting, const char* given = nullptr);
