// The JSON object of "natdetect --json" and natdetect_run_json, and the lines
// of --summary: string escaping, the field names and order, which callers
// parse and the README documents, and the findings in words.
#include <gtest/gtest.h>

#include <string>

#include "app/cli_summary.h"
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
    r.mapping = NATDETECT_MAPPING_ENDPOINT_INDEPENDENT;
    r.filtering = NATDETECT_FILTERING_ADDRESS_AND_PORT_DEPENDENT;
    r.port_preserved = 1;
    r.hairpin = -1;
    r.cgnat = 0;
    r.double_nat = 1;
    r.host_firewall = NATDETECT_FIREWALL_OPENED;
    r.udp_blocked = -1;
    r.p2p = NATDETECT_P2P_INBOUND;
    r.advice = 0;
    SReportRuns runs;
    runs.nat = 0;
    runs.rawNat = 3;
    runs.runs = 1;
    EXPECT_EQ(
        ResultJson(r, runs),
        "{\"version\":\"" NATDETECT_VERSION
        "\",\"nat\":0,\"raw_nat\":3,\"nat_type\":\"port-restricted cone NAT\","
        "\"reachable\":true,\"hint\":1,\"hint_text\":\"no UPnP gateway took the port mapping\","
        "\"ipv6\":false,\"runs\":1,\"local_ip\":\"192.168.1.20\",\"public_ip\":\"5.6.7.2\","
        "\"external_port\":2345,\"listen_port\":2345,\"map_method\":\"upnp\",\"upnp_levels\":2,"
        "\"mapped_port\":2345,\"connection_arrived\":true,\"connection_public\":true,"
        "\"connection_from\":\"5.6.9.1\",\"connection_from_port\":40001,\"duration_ms\":2640,"
        "\"mapping\":\"endpoint-independent\",\"filtering\":\"address-and-port-dependent\","
        "\"port_preserved\":true,\"hairpin\":null,\"cgnat\":false,\"double_nat\":true,"
        "\"host_firewall\":\"opened\",\"udp_blocked\":null,\"p2p\":\"inbound\",\"advice\":[],\"v6\":null}");

    // an IPv6 run: no classification; the codes as the default output prints them
    natdetect_result v6;
    natdetect_result_init(&v6);
    v6.nat = -1;
    v6.raw_nat = -1;
    v6.ipv6 = 1;
    SReportRuns v6Runs;
    v6Runs.runs = 2;
    std::string json = ResultJson(v6, v6Runs);
    EXPECT_NE(json.find("\"nat\":6,\"raw_nat\":6,\"nat_type\":\"not classified\",\"reachable\":false"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"ipv6\":true,\"runs\":2,\"local_ip\":\"\""), std::string::npos) << json;
}

// The IPv6 side in exactly six fields; text from the network escaped there as
// everywhere; the advice in the table's order, naming the port only when the
// user fixed it.
TEST(CliJson, V6SideAndAdvice) {
    natdetect_result r;
    natdetect_result_init(&r);
    r.advice = NATDETECT_ADVICE_SECOND_NAT | NATDETECT_ADVICE_CGNAT | NATDETECT_ADVICE_NO_MAPPING;
    natdetect_result v6;
    natdetect_result_init(&v6);
    v6.connection_public = 1;
    v6.hint = 0;
    v6.listen_port = 3000;
    v6.host_firewall = NATDETECT_FIREWALL_UNCHANGED;
    snprintf(v6.public_ip, sizeof(v6.public_ip), "2001:db8::\"1");
    snprintf(v6.connection_from, sizeof(v6.connection_from), "2001:db8:9::1");
    SReportRuns runs;
    runs.v6 = &v6;
    std::string json = ResultJson(r, runs);
    EXPECT_NE(
        json.find(
            ",\"v6\":{\"reachable\":true,\"public_ip\":\"2001:db8::\\\"1\",\"hint\":0,"
            "\"listen_port\":3000,\"connection_from\":\"2001:db8:9::1\",\"host_firewall\":\"unchanged\"}}"),
        std::string::npos)
        << json;
    size_t advice = json.find("\"advice\":[\"A carrier-grade NAT");
    ASSERT_NE(advice, std::string::npos) << json;
    size_t mapping = json.find(
        "\",\"No port mapping protocol answered: enable UPnP or PCP on your router.\",\"A second NAT",
        advice);
    EXPECT_NE(mapping, std::string::npos) << json;
    EXPECT_EQ(json.find("port 4000"), std::string::npos);

    runs.fixedPort = 4000;
    json = ResultJson(r, runs);
    EXPECT_NE(json.find("or forward TCP port 4000 to this host by hand.\""), std::string::npos) << json;
    EXPECT_NE(json.find("or forward TCP port 4000 on it as well.\""), std::string::npos) << json;
}

TEST(CliSummary, FindingsInWordsAndOnlyPrintableText) {
    natdetect_result r;
    natdetect_result_init(&r);
    r.raw_nat = 3;
    r.hint = 1;
    r.mapping = NATDETECT_MAPPING_ADDRESS_DEPENDENT;
    r.filtering = NATDETECT_FILTERING_ADDRESS_DEPENDENT;
    r.port_preserved = 0;
    r.hairpin = -1;
    r.cgnat = 1;
    r.udp_blocked = 0;
    r.p2p = NATDETECT_P2P_RELAY;
    r.advice = NATDETECT_ADVICE_CGNAT;
    snprintf(r.public_ip, sizeof(r.public_ip), "100.64.0.2\x1b[2J");
    SReportRuns runs;
    runs.nat = 3;
    runs.rawNat = 3;
    std::string text = ResultSummary(r, runs);
    for (const char* line :
         {"NAT type:       port-restricted cone NAT (nat 3, raw_nat 3)\n",
          "Mapping:        address-dependent\n", "Filtering:      address-dependent\n",
          "Port preserved: no; hairpin: not measured\n",
          "Reachable:      no (hint 1: no UPnP gateway took the port mapping)\n",
          "Public address: 100.64.0.2?[2J\n", "Carrier NAT:    yes; double NAT: no; UDP blocked: no\n",
          "Host firewall:  unchanged\n", "Peer-to-peer:   relay\n",
          "IPv6:           no global IPv6 address\n", "Advice: A carrier-grade NAT (100.64.0.0/10)"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

}  // namespace
