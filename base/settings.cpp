#include "base/settings.h"

#include <cstdlib>

namespace {

struct SSettingSlot {
    bool set = false;
    std::string value;
};

SSettingSlot g_overrides[SETTING_COUNT];

// The override when one is given, else the environment variable when it is set
// (and, unless emptyMeansNone, not empty), else the built-in default.
std::string Read(int setting, const char* name, const char* fallback, bool emptyMeansNone = false) {
    if (g_overrides[setting].set) {
        const std::string& value = g_overrides[setting].value;
        return (value.empty() && !emptyMeansNone) ? std::string(fallback) : value;
    }
    const char* value = getenv(name);
    if (value != nullptr && (value[0] != '\0' || emptyMeansNone)) {
        return value;
    }
    return fallback;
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
    return Read(SETTING_STUN_SERVER, "NAT_STUN_SERVER", NATDETECT_STUN_SERVER_DEFAULT);
}

std::string GetStunFallbackSetting() {
    return Read(SETTING_STUN_FALLBACK, "NAT_STUN_FALLBACK", NATDETECT_STUN_FALLBACK_DEFAULT);
}

std::string GetStunFallbackAddress() {
    return Read(SETTING_STUN_FALLBACK_IP, "NAT_STUN_FALLBACK_IP", NATDETECT_STUN_FALLBACK_IP_DEFAULT, true);
}

std::string GetAddrQueryUrlSetting() {
    return Read(SETTING_ADDR_URL, "NAT_ADDR_URL", NATDETECT_ADDR_URL_DEFAULT);
}

std::string GetConnectBackUrlSetting() {
    return Read(SETTING_CONNECT_URL, "NAT_CONNECT_URL", NATDETECT_CONNECT_URL_DEFAULT);
}

std::string GetSignKeySetting() {
    return Read(SETTING_SIGN_KEY, "NAT_SIGN_KEY", NATDETECT_SIGN_KEY_DEFAULT);
}
