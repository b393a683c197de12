#include "base/settings.h"

#include <cstdlib>
#include <cstring>

namespace {

struct SSettingSlot {
    bool set = false;
    std::string value;
};

SSettingSlot g_overrides[SETTING_COUNT];

// Each setting's variable and built-in default, in ESetting order.
struct SSettingSpec {
    const char* name;
    const char* builtIn;
    bool emptyMeansNone;  // set and empty: none (else: the built-in default)
};
const SSettingSpec SPECS[SETTING_COUNT] = {
    {"NAT_STUN_SERVER", NATDETECT_STUN_SERVER_DEFAULT, false},
    {"NAT_STUN_FALLBACK", NATDETECT_STUN_FALLBACK_DEFAULT, false},
    {"NAT_STUN_FALLBACK_IP", NATDETECT_STUN_FALLBACK_IP_DEFAULT, true},
    {"NAT_ADDR_URL", NATDETECT_ADDR_URL_DEFAULT, false},
    {"NAT_CONNECT_URL", NATDETECT_CONNECT_URL_DEFAULT, false},
    {"NAT_SIGN_KEY", NATDETECT_SIGN_KEY_DEFAULT, false},
};

// The top-level domain that never resolves (RFC 2606).
const char* const PLACEHOLDER_DOMAIN = ".invalid";

// The given value when there is one (a caller's, as an override), else the
// override in place, else the environment variable when it is set (and,
// unless the setting counts an empty value as none, not empty), else the
// built-in default; builtIn tells whether the value is the built-in default.
std::string Read(int setting, const char* given, bool* builtIn) {
    const SSettingSpec& spec = SPECS[setting];
    const char* value = given;
    if (value == nullptr && g_overrides[setting].set) {
        value = g_overrides[setting].value.c_str();
    }
    if (value == nullptr) {
        value = getenv(spec.name);
    }
    bool useBuiltIn = value == nullptr || (value[0] == '\0' && !spec.emptyMeansNone);
    if (builtIn != nullptr) {
        *builtIn = useBuiltIn;
    }
    return useBuiltIn ? spec.builtIn : value;
}

std::string Read(int setting) {
    return Read(setting, nullptr, nullptr);
}

// The host part of an absolute URL ("" without "://"): up to the next "/" or ":".
std::string UrlHost(const std::string& url) {
    size_t start = url.find("://");
    if (start == std::string::npos) {
        return "";
    }
    start += 3;
    size_t end = url.find_first_of("/:", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

bool SetSettingOverride(int setting, const char* value) {
    if (setting < 0 || setting >= SETTING_COUNT) {
        return false;
    }
    g_overrides[setting].set = value != nullptr;
    g_overrides[setting].value = value != nullptr ? value : "";
    return true;
}

std::string GetStunServerSetting() {
    return Read(SETTING_STUN_SERVER);
}

std::string GetStunFallbackSetting() {
    return Read(SETTING_STUN_FALLBACK);
}

std::string GetStunFallbackAddress() {
    return Read(SETTING_STUN_FALLBACK_IP);
}

std::string GetAddrQueryUrlSetting() {
    return Read(SETTING_ADDR_URL);
}

std::string GetConnectBackUrlSetting() {
    return Read(SETTING_CONNECT_URL);
}

std::string GetSignKeySetting() {
    return Read(SETTING_SIGN_KEY);
}

const char* SettingName(int setting) {
    return setting >= 0 && setting < SETTING_COUNT ? SPECS[setting].name : "";
}

std::string PlaceholderHost(int setting, const char* given) {
    if (setting < 0 || setting >= SETTING_COUNT) {
        return "";
    }
    bool builtIn = false;
    std::string host = UrlHost(Read(setting, given, &builtIn));
    size_t suffix = strlen(PLACEHOLDER_DOMAIN);
    bool placeholder =
        host.size() > suffix && host.compare(host.size() - suffix, suffix, PLACEHOLDER_DOMAIN) == 0;
    return builtIn && placeholder ? host : "";
}
