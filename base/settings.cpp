#include "base/settings.h"

#include <cstdlib>

namespace {

std::string FromEnv(const char* name, const char* fallback) {
    const char* value = getenv(name);
    if (value != nullptr && value[0] != '\0') {
        return value;
    }
    return fallback;
}

}  // namespace

std::string GetStunServerSetting() { return FromEnv("NAT_STUN_SERVER", NATDETECT_STUN_SERVER_DEFAULT); }

std::string GetStunFallbackSetting() { return FromEnv("NAT_STUN_FALLBACK", NATDETECT_STUN_FALLBACK_DEFAULT); }

std::string GetStunFallbackAddress() { return NATDETECT_STUN_FALLBACK_IP_DEFAULT; }

std::string GetAddrQueryUrlSetting() { return FromEnv("NAT_ADDR_URL", NATDETECT_ADDR_URL_DEFAULT); }

std::string GetConnectBackUrlSetting() { return FromEnv("NAT_CONNECT_URL", NATDETECT_CONNECT_URL_DEFAULT); }

std::string GetSignKeySetting() { return FromEnv("NAT_SIGN_KEY", NATDETECT_SIGN_KEY_DEFAULT); }
