// The JSON object of "natdetect --json" and natdetect_run_json, and the lines
// of --summary: string escaping, the field names and order, which callers
// parse and the README documents, and the findings in words.
#include <gtest/gtest.h>

#include <string>

#include "app/cli_summary.h"
#include "app/cli_watch.h"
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
    // SCOPED_TRACE puts the case name in any failure message, so a failing row can be found.
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonString(c.text), c.json);
    }
}

// The whole object is compared as one string, so any change to a key's name, order or value
// formatting fails here.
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
    // No advice bits set, so the object prints an empty array: "advice":[].
    r.advice = 0;
    // nat, raw_nat and runs in the object come from this SReportRuns. raw_nat 3 yields the text
    // "port-restricted cone NAT". connection_public 1 makes reachable true. v6 is left unset, so
    // "v6" is null.
    SReportRuns runs;
    runs.nat = 0;
    runs.rawNat = 3;
    runs.runs = 1;
    EXPECT_EQ(
        ResultJson(r, runs),
        "{\"version\":\"" NATDETECT_VERSION
        "\",\"nat\":0,\"raw_nat\":3,\"nat_type\":\"port-restricted cone NAT\","
        "\"reachable\":true,\"hint\":1,"
        "\"hint_text\":\"no gateway took the port mapping (UPnP, PCP and NAT-PMP tried)\","
        "\"ipv6\":false,\"runs\":1,\"local_ip\":\"192.168.1.20\",\"public_ip\":\"5.6.7.2\","
        "\"external_port\":2345,\"listen_port\":2345,\"listen_port_busy\":false,\"map_method\":\"upnp\","
        "\"upnp_levels\":2,"
        "\"mapped_port\":2345,\"connection_arrived\":true,\"connection_public\":true,"
        "\"connection_from\":\"5.6.9.1\",\"connection_from_port\":40001,\"duration_ms\":2640,"
        "\"mapping\":\"endpoint-independent\",\"filtering\":\"address-and-port-dependent\","
        "\"port_preserved\":true,\"hairpin\":null,\"cgnat\":false,\"double_nat\":true,"
        "\"host_firewall\":\"opened\",\"udp_blocked\":null,\"p2p\":\"inbound\",\"advice\":[],\"v6\":null}");

    // an IPv6 run: no classification; the codes as the default output prints them
    natdetect_result v6;
    // With the run's codes at -1, the object shows 6 for both nat and raw_nat and "not classified"
    // for nat_type. An initialised result's local_ip prints as "".
    natdetect_result_init(&v6);
    v6.nat = -1;
    v6.raw_nat = -1;
    v6.ipv6 = 1;
    v6.reachable = 0;
    SReportRuns v6Runs;
    v6Runs.runs = 2;
    std::string json = ResultJson(v6, v6Runs);
    EXPECT_NE(json.find("\"nat\":6,\"raw_nat\":6,\"nat_type\":\"not classified\",\"reachable\":false"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"ipv6\":true,\"runs\":2,\"local_ip\":\"\""), std::string::npos) << json;
}

// The object's keys are the field table's names (which --help and the manual
// page print), in its order; "changed" only in watch mode.
TEST(ReportJson, KeysAreTheFieldTable) {
    // The expected keys are built from JsonFieldName(0..JSON_FIELD_COUNT-1) and compared with the
    // keys actually emitted.
    natdetect_result r;
    natdetect_result_init(&r);
    natdetect_result v6;
    natdetect_result_init(&v6);
    for (int changed : {-1, 0, 1}) {
        SCOPED_TRACE(changed);
        SReportRuns runs;
        // With v6 set, the nested "v6" object is written. Its own keys sit at depth 2, so the scan
        // below does not count them.
        runs.v6 = &v6;
        runs.changed = changed;
        std::string json = ResultJson(r, runs);
        std::string keys;
        // A small scanner over the JSON text. depth counts open braces and brackets. inString
        // tracks whether the scan is inside a string, and start marks where the current string's
        // text begins.
        int depth = 0;
        bool inString = false;
        size_t start = 0;
        for (size_t i = 0; i < json.size(); ++i) {
            char c = json[i];
            if (inString) {
                // A backslash inside a string skips the next character, so an escaped quote does
                // not end the string.
                if (c == '\\') {
                    ++i;
                } else if (c == '"') {
                    inString = false;
                    // Only a string at the top level of the object that is directly followed by
                    // ':' is a key. Strings inside arrays or the v6 object do not qualify.
                    if (depth == 1 && json[i + 1] == ':') {
                        keys += json.substr(start, i - start) + " ";
                    }
                }
            } else if (c == '"') {
                inString = true;
                start = i + 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                --depth;
            }
        }
        std::string table;
        for (int field = 0; field < JSON_FIELD_COUNT; ++field) {
            // JSON_CHANGED is in the table but is expected only when changed is 0 or 1.
            if (field != JSON_CHANGED || changed >= 0) {
                table += std::string(JsonFieldName(field)) + " ";
            }
        }
        EXPECT_EQ(keys, table);
        EXPECT_EQ(json.find("\"changed\":true") != std::string::npos, changed == 1) << json;
    }
    // An index past the table yields an empty name.
    EXPECT_STREQ(JsonFieldName(JSON_FIELD_COUNT), "");
    // JsonFieldText gives the field's type, its possible values and its meaning in one line.
    EXPECT_EQ(JsonFieldText(JSON_HOST_FIREWALL),
              "string: unchanged | opened: whether the run's rules went into the host's own filter");
}

// reachable is null where the test was not made (no connect-back service),
// in the object and in "v6"; a connection from outside says true whatever
// else; the busy listen port is named.
TEST(ReportJson, ReachableNullWhenNotTested) {
    // reachable is -1 for not tested, 0 for no and 1 for yes. connectionPublic 1 makes the output
    // true even when reachable is -1.
    struct SCase {
        int connectionPublic;
        int reachable;
        const char* json;
    } cases[] = {
        {0, -1, "\"reachable\":null"},
        {0, 0, "\"reachable\":false"},
        {1, 1, "\"reachable\":true"},
        {1, -1, "\"reachable\":true"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.json);
        natdetect_result r;
        natdetect_result_init(&r);
        r.connection_public = c.connectionPublic;
        r.reachable = c.reachable;
        SReportRuns runs;
        // The same result serves as the v6 side, so each case checks both places.
        runs.v6 = &r;
        std::string json = ResultJson(r, runs);
        // The leading comma and the trailing ",\"hint\"" pin the match to the top-level field. The
        // second check pins it to the first field of the v6 object.
        EXPECT_NE(json.find(std::string(",") + c.json + ",\"hint\""), std::string::npos) << json;
        EXPECT_NE(json.find(std::string("\"v6\":{") + c.json + ","), std::string::npos) << json;
    }
    natdetect_result r;
    natdetect_result_init(&r);
    r.reachable = 0;
    r.listen_port = 2222;
    r.listen_port_busy = 1;
    r.advice = NATDETECT_ADVICE_PORT_BUSY;
    SReportRuns runs;
    // fixedPort is the port the user fixed. With it set, the busy-port advice and the summary both
    // name port 2222.
    runs.fixedPort = 2222;
    std::string json = ResultJson(r, runs);
    EXPECT_NE(json.find("\"listen_port\":2222,\"listen_port_busy\":true,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"advice\":[\"TCP port 2222 was already in use on this host"), std::string::npos)
        << json;
    EXPECT_NE(ResultSummary(r, runs).find("Reachable:      not tested: TCP port 2222 was already in use"),
              std::string::npos);
    // With the port no longer busy and reachable -1, the summary gives a different reason for not
    // testing.
    r.listen_port_busy = 0;
    r.reachable = -1;
    EXPECT_NE(
        ResultSummary(r, runs).find("Reachable:      not tested: the connect-back service is not set up"),
        std::string::npos);
}

// The IPv6 side in exactly six fields; text from the network escaped there as
// everywhere; the advice in the table's order, naming the port only when the
// user fixed it.
TEST(CliJson, V6SideAndAdvice) {
    natdetect_result r;
    natdetect_result_init(&r);
    // The bits are ORed in one order, but the advice array follows the table's order:
    // carrier-grade NAT, then no mapping, then a second NAT.
    r.advice = NATDETECT_ADVICE_SECOND_NAT | NATDETECT_ADVICE_CGNAT | NATDETECT_ADVICE_NO_MAPPING;
    natdetect_result v6;
    natdetect_result_init(&v6);
    v6.connection_public = 1;
    v6.hint = 0;
    v6.listen_port = 3000;
    v6.host_firewall = NATDETECT_FIREWALL_UNCHANGED;
    // A quote inside an address is escaped in the v6 object, as everywhere else.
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
    // The search starts at the advice array's position, so a match proves this order of the three
    // texts.
    size_t mapping = json.find(
        "\",\"No port mapping protocol answered: enable UPnP or PCP on your router.\",\"A second NAT",
        advice);
    EXPECT_NE(mapping, std::string::npos) << json;
    // Without a fixed port, no advice text names a port number.
    EXPECT_EQ(json.find("port 4000"), std::string::npos);

    runs.fixedPort = 4000;
    json = ResultJson(r, runs);
    // With fixedPort 4000, two of the three advice texts name the port.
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
    r.reachable = 0;
    snprintf(r.public_ip, sizeof(r.public_ip), "100.64.0.2\x1b[2J");
    SReportRuns runs;
    // The NAT type line shows runs.nat and runs.rawNat, and the type text follows raw_nat 3.
    runs.nat = 3;
    runs.rawNat = 3;
    std::string text = ResultSummary(r, runs);
    for (const char* line :
         {"NAT type:       port-restricted cone NAT (nat 3, raw_nat 3)\n",
          "Mapping:        address-dependent\n", "Filtering:      address-dependent\n",
          "Port preserved: no; hairpin: not measured\n",
          "Reachable:      no (hint 1: no gateway took the port mapping (UPnP, PCP and NAT-PMP tried))\n",
          "Public address: 100.64.0.2?[2J\n", "Carrier NAT:    yes; double NAT: no; UDP blocked: no\n",
          "Host firewall:  unchanged\n", "Peer-to-peer:   relay\n",
          "IPv6:           no global IPv6 address\n", "Advice: A carrier-grade NAT (100.64.0.0/10)"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // No ESC byte may reach the text anywhere, not only in the address line.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// Watch mode's "changed": the answer is the codes, the public address and
// reachability (of both sides); what changes from run to run anyway (ports,
// durations, the peer's port) is no change.
TEST(CliWatch, ChangedOnlyWhenTheAnswerChanges) {
    natdetect_result base;
    natdetect_result_init(&base);
    base.hint = 0;
    base.connection_public = 1;
    base.reachable = 1;
    snprintf(base.public_ip, sizeof(base.public_ip), "5.6.7.2");
    // v6Base starts as a copy of base, so both sides begin reachable with a public address.
    natdetect_result v6Base = base;
    SReportRuns baseRuns;
    baseRuns.nat = 0;
    baseRuns.rawNat = 3;
    baseRuns.v6 = &v6Base;
    std::string answer = WatchAnswer(base, baseRuns);
    struct SCase {
        const char* name;
        bool changed;
        // Each case's change is a captureless lambda, stored as a plain function pointer. It edits
        // the copies made for that case.
        void (*change)(natdetect_result& r, natdetect_result& v6, SReportRuns& runs);
    } cases[] = {
        {"nothing", false, [](natdetect_result&, natdetect_result&, SReportRuns&) {}},
        {"ports, duration, peer port, runs", false,
         [](natdetect_result& r, natdetect_result& v6, SReportRuns& runs) {
             // These fields differ from run to run anyway, so WatchAnswer must ignore them.
             r.listen_port = 3000;
             r.external_port = 3001;
             r.duration_ms = 999;
             r.connection_from_port = 4444;
             v6.listen_port = 3002;
             runs.runs = 2;
         }},
        {"nat", true, [](natdetect_result&, natdetect_result&, SReportRuns& runs) { runs.nat = 3; }},
        {"raw_nat", true, [](natdetect_result&, natdetect_result&, SReportRuns& runs) { runs.rawNat = 4; }},
        {"hint", true, [](natdetect_result& r, natdetect_result&, SReportRuns&) { r.hint = 3; }},
        {"public_ip", true,
         [](natdetect_result& r, natdetect_result&, SReportRuns&) {
             snprintf(r.public_ip, sizeof(r.public_ip), "5.6.7.3");
         }},
        {"reachable false", true,
         [](natdetect_result& r, natdetect_result&, SReportRuns&) {
             // connection_public must be cleared too; while it is 1, reachable would still print
             // true.
             r.connection_public = 0;
             r.reachable = 0;
         }},
        {"reachable null", true,
         [](natdetect_result& r, natdetect_result&, SReportRuns&) {
             r.connection_public = 0;
             r.reachable = -1;
         }},
        {"v6 reachable", true,
         [](natdetect_result&, natdetect_result& v6, SReportRuns&) {
             v6.connection_public = 0;
             v6.reachable = 0;
         }},
        {"v6 public_ip", true,
         [](natdetect_result&, natdetect_result& v6, SReportRuns&) {
             snprintf(v6.public_ip, sizeof(v6.public_ip), "2001:db8::2");
         }},
        {"v6 gone", true, [](natdetect_result&, natdetect_result&, SReportRuns& runs) { runs.v6 = nullptr; }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        natdetect_result r = base;
        natdetect_result v6 = v6Base;
        SReportRuns runs = baseRuns;
        // Points the copied runs at this case's own v6 copy. Without this, changes would reach
        // v6Base through the pointer copied from baseRuns and carry over into later cases.
        runs.v6 = &v6;
        c.change(r, v6, runs);
        EXPECT_EQ(WatchAnswer(r, runs) != answer, c.changed);
    }
}

}  // namespace
