// Server settings: an environment variable replaces the built-in default only
// when it is set and not empty.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/settings.h"

namespace {

TEST(Settings, EnvironmentReplacesDefaultWhenSetAndNotEmpty) {
    struct Case {
        const char* env;
        std::string (*get)();
    };
    const Case cases[] = {
        {"NAT_STUN_SERVER", GetStunServerSetting}, {"NAT_STUN_FALLBACK", GetStunFallbackSetting},
        {"NAT_ADDR_URL", GetAddrQueryUrlSetting},  {"NAT_CONNECT_URL", GetConnectBackUrlSetting},
        {"NAT_SIGN_KEY", GetSignKeySetting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        unsetenv(c.env);
        std::string builtIn = c.get();
        EXPECT_FALSE(builtIn.empty());

        setenv(c.env, "nd-test-value:1234", 1);
        EXPECT_EQ(c.get(), "nd-test-value:1234");

        setenv(c.env, "", 1);
        EXPECT_EQ(c.get(), builtIn);

        unsetenv(c.env);
        EXPECT_EQ(c.get(), builtIn);
    }
}

TEST(Settings, FallbackAddressSetAndEmptyMeansNone) {
    unsetenv("NAT_STUN_FALLBACK_IP");
    std::string builtIn = GetStunFallbackAddress();
    setenv("NAT_STUN_FALLBACK_IP", "10.9.8.7", 1);
    EXPECT_EQ(GetStunFallbackAddress(), "10.9.8.7");
    setenv("NAT_STUN_FALLBACK_IP", "", 1);
    EXPECT_EQ(GetStunFallbackAddress(), "");
    unsetenv("NAT_STUN_FALLBACK_IP");
    EXPECT_EQ(GetStunFallbackAddress(), builtIn);
}

TEST(Settings, OverrideWinsOverEnvironmentUntilCleared) {
    setenv("NAT_CONNECT_URL", "http://from-env/tcpconn", 1);
    ASSERT_TRUE(SetSettingOverride(SETTING_CONNECT_URL, "http://from-caller/tcpconn"));
    EXPECT_EQ(GetConnectBackUrlSetting(), "http://from-caller/tcpconn");
    ASSERT_TRUE(SetSettingOverride(SETTING_STUN_FALLBACK_IP, ""));
    EXPECT_EQ(GetStunFallbackAddress(), "");
    ASSERT_TRUE(SetSettingOverride(SETTING_CONNECT_URL, nullptr));
    ASSERT_TRUE(SetSettingOverride(SETTING_STUN_FALLBACK_IP, nullptr));
    EXPECT_EQ(GetConnectBackUrlSetting(), "http://from-env/tcpconn");
    EXPECT_FALSE(GetStunFallbackAddress().empty());
    EXPECT_FALSE(SetSettingOverride(SETTING_COUNT, "x"));
    EXPECT_FALSE(SetSettingOverride(-1, "x"));
    unsetenv("NAT_CONNECT_URL");
}

TEST(Settings, FallbackAddressIsADottedAddress) {
    std::string ip = GetStunFallbackAddress();
    unsigned a, b, c, d;
    char tail;
    EXPECT_EQ(sscanf(ip.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail), 4) << ip;
}

}  // namespace
