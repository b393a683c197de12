// The JSON object of "natdetect --json" and natdetect_run_json: string
// escaping and the field names and order, which callers parse and the README
// documents.
#include <gtest/gtest.h>

#include <string>

#include "app/report_json.h"

namespace {

TEST(ReportJson, StringsAreEscapedToPlainAscii) {
    struct SCase {
        const char* name;
        const char* text;
        const char* json;
    } cases[] = {
        {"plain address", "203.0.113.7", "\"203.0.113.7\""},
        {"empty", "", "\"\""},
        {"null", nullptr, "\"\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"control bytes", "a\nb\tc\x01", "\"a\\u000ab\\u0009c\\u0001\""},
        {"DEL and bytes above 0x7f", "\x7f\xc3\xa9\xff", "\"\\u007f\\u00c3\\u00a9\\u00ff\""},
        {"an answer that tries to close the object", "1.2.3.4\",\"nat\":0,\"x\":\"",
         "\"1.2.3.4\\\",\\\"nat\\\":0,\\\"x\\\":\\\"\""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonString(c.text), c.json);
    }
}

TEST(ReportJson, FieldsOfTheAnsweringRun) {
    natdetect_result r;
    natdetect_result_init(&r);
    r.hint = 1;
    r.nat = 0;
    r.raw_nat = 3;
    snprintf(r.local_ip, sizeof(r.local_ip), "192.168.1.20");
    snprintf(r.public_ip, sizeof(r.public_ip), "5.6.7.2");
    r.external_port = 2345;
    r.listen_port = 2345;
    r.map_method = NATDETECT_MAP_UPNP;
    r.upnp_levels = 2;
    r.mapped_port = 2345;
    r.connection_arrived = 1;
    r.connection_public = 1;
    snprintf(r.connection_from, sizeof(r.connection_from), "5.6.9.1");
    r.connection_from_port = 40001;
    r.duration_ms = 2640;
    EXPECT_EQ(ResultJson(r, 0, 3, 1),
              "{\"version\":\"" NATDETECT_VERSION
              "\",\"nat\":0,\"raw_nat\":3,\"nat_type\":\"port-restricted cone NAT\","
              "\"reachable\":true,\"hint\":1,\"hint_text\":\"no UPnP gateway took the port mapping\","
              "\"ipv6\":false,\"runs\":1,\"local_ip\":\"192.168.1.20\",\"public_ip\":\"5.6.7.2\","
              "\"external_port\":2345,\"listen_port\":2345,\"map_method\":\"upnp\",\"upnp_levels\":2,"
              "\"mapped_port\":2345,\"connection_arrived\":true,\"connection_public\":true,"
              "\"connection_from\":\"5.6.9.1\",\"connection_from_port\":40001,\"duration_ms\":2640}");

    // an IPv6 run: no classification; the codes as the default output prints them
    natdetect_result v6;
    natdetect_result_init(&v6);
    v6.nat = -1;
    v6.raw_nat = -1;
    v6.ipv6 = 1;
    std::string json = ResultJson(v6, 6, 6, 2);
    EXPECT_NE(json.find("\"nat\":6,\"raw_nat\":6,\"nat_type\":\"not classified\",\"reachable\":false"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"ipv6\":true,\"runs\":2,\"local_ip\":\"\""), std::string::npos) << json;
}

}  // namespace
