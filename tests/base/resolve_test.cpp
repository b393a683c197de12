// Name resolution paths that never reach a resolver: empty names and numeric
// addresses (with a port suffix cut off). Lookups of real names run in the
// namespace test.
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "http/resolve.h"

namespace {

TEST(GetHostByName, EmptyNameIsAPlainPrint) {
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        g_detailLog.clear();
        testing::internal::CaptureStdout();
        std::string ip = GetHostByName(name, false);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ip, "");
        EXPECT_EQ(out, "GetHostByName domain empty");
        EXPECT_EQ(g_detailLog, "");
    }
}

TEST(GetHostByName, NumericAddressPassesThroughWithoutLog) {
    struct Case {
        const char* name;
        bool ipv6;
        const char* ip;
    };
    const Case cases[] = {
        {"192.0.2.7", false, "192.0.2.7"},
        {"192.0.2.7:3478", false, "192.0.2.7"},
        {"192.0.2.7:x:y", true, "192.0.2.7"},  // the family asked for does not matter
        {"10.0.0.1:", false, "10.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_detailLog.clear();
        testing::internal::CaptureStdout();
        std::string ip = GetHostByName(c.name, c.ipv6);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ip, c.ip);
        EXPECT_EQ(out, "");
        EXPECT_EQ(g_detailLog, "");
    }
}

}  // namespace
