// Server settings: an environment variable replaces the built-in default only
// when it is set and not empty.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/settings.h"

namespace {

// For each setting: unset gives a non-empty built-in default, set gives the value verbatim, and
// set to empty or unset again gives the default back.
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
        // Unset first so a value inherited from the test's environment cannot pose as the built-in
        // default.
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

// Unlike the settings above, an empty NAT_STUN_FALLBACK_IP does not fall back to the default. It
// yields an empty address, meaning no fallback.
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

// A caller override beats the environment. Passing nullptr removes it, and the environment value
// shows again.
TEST(Settings, OverrideWinsOverEnvironmentUntilCleared) {
    setenv("NAT_CONNECT_URL", "http://from-env/tcpconn", 1);
    ASSERT_TRUE(SetSettingOverride(SETTING_CONNECT_URL, "http://from-caller/tcpconn"));
    EXPECT_EQ(GetConnectBackUrlSetting(), "http://from-caller/tcpconn");
    // An empty override works like an empty variable here: the fallback address becomes empty.
    ASSERT_TRUE(SetSettingOverride(SETTING_STUN_FALLBACK_IP, ""));
    EXPECT_EQ(GetStunFallbackAddress(), "");
    ASSERT_TRUE(SetSettingOverride(SETTING_CONNECT_URL, nullptr));
    ASSERT_TRUE(SetSettingOverride(SETTING_STUN_FALLBACK_IP, nullptr));
    EXPECT_EQ(GetConnectBackUrlSetting(), "http://from-env/tcpconn");
    EXPECT_FALSE(GetStunFallbackAddress().empty());
    // SETTING_COUNT and negative indices are out of range and are refused with false.
    EXPECT_FALSE(SetSettingOverride(SETTING_COUNT, "x"));
    EXPECT_FALSE(SetSettingOverride(-1, "x"));
    unsetenv("NAT_CONNECT_URL");
}

// A service URL is "not set up" only while it is the built-in placeholder: a
// value from the caller or the environment, even the same text or a name that
// does not resolve, is configured.
TEST(Settings, PlaceholderOnlyWhileTheBuiltInDefault) {
    // SettingName gives the environment variable name of each URL setting, used both for the trace
    // and for setenv.
    for (int setting : {SETTING_ADDR_URL, SETTING_CONNECT_URL}) {
        SCOPED_TRACE(SettingName(setting));
        unsetenv(SettingName(setting));
        std::string builtIn =
            setting == SETTING_ADDR_URL ? GetAddrQueryUrlSetting() : GetConnectBackUrlSetting();
        // the shipped defaults name natdetect-service.invalid; a build with
        // URLs of its own has no placeholder
        std::string host = builtIn.substr(builtIn.find("://") + 3);
        // The host is the text between "://" and the first '/' or ':' after it.
        host = host.substr(0, host.find_first_of("/:"));
        // Only a host longer than 8 characters that ends in ".invalid" counts as the shipped
        // placeholder. "svc.invalid" qualifies; ".invalid" alone does not.
        bool shipped = host.size() > 8 && host.compare(host.size() - 8, 8, ".invalid") == 0;
        std::string placeholder = shipped ? host : "";
        EXPECT_EQ(PlaceholderHost(setting), placeholder);
        // An empty explicit value counts as absent. Passing the built-in text explicitly counts as
        // configured and gives "".
        EXPECT_EQ(PlaceholderHost(setting, ""), placeholder);
        EXPECT_EQ(PlaceholderHost(setting, builtIn.c_str()), "");
        EXPECT_EQ(PlaceholderHost(setting, "http://svc.lab/x"), "");
        // An empty variable means unset, so the placeholder is reported again.
        setenv(SettingName(setting), "", 1);
        EXPECT_EQ(PlaceholderHost(setting), placeholder);
        setenv(SettingName(setting), builtIn.c_str(), 1);
        EXPECT_EQ(PlaceholderHost(setting), "");
        // A name that cannot resolve still counts as configured. Only the built-in default is
        // reported as the placeholder.
        setenv(SettingName(setting), "http://dead.name.invalid/x", 1);
        EXPECT_EQ(PlaceholderHost(setting), "");
        unsetenv(SettingName(setting));
        ASSERT_TRUE(SetSettingOverride(setting, "http://from-caller/x"));
        EXPECT_EQ(PlaceholderHost(setting), "");
        ASSERT_TRUE(SetSettingOverride(setting, nullptr));
    }
    // Settings that are not service URLs never report a placeholder, even for ".invalid" text, and
    // neither does an out-of-range index.
    EXPECT_EQ(PlaceholderHost(SETTING_STUN_SERVER, "stun.example.invalid"), "");
    EXPECT_EQ(PlaceholderHost(SETTING_COUNT), "");
    EXPECT_STREQ(SettingName(SETTING_SIGN_KEY), "NAT_SIGN_KEY");
}

TEST(Settings, FallbackAddressIsADottedAddress) {
    std::string ip = GetStunFallbackAddress();
    unsigned a, b, c, d;
    char tail;
    // %c reads a fifth item only if any character follows the four numbers, so a count of exactly
    // 4 means four dotted numbers and nothing after them.
    EXPECT_EQ(sscanf(ip.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail), 4) << ip;
}

}  // namespace
