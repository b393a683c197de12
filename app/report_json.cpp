#include "app/report_json.h"

#include <cstdio>

#include "app/report_words.h"

namespace {

// Appends "name": to out, with a comma before it unless it is the first field.
class CJsonObject {
public:
    CJsonObject() : m_text("{") {}
    CJsonObject& Text(const char* name, const char* value) { return Field(name, JsonString(value)); }
    CJsonObject& Int(const char* name, long long value) { return Field(name, std::to_string(value)); }
    CJsonObject& Bool(const char* name, bool value) { return Field(name, value ? "true" : "false"); }
    // 1 true, 0 false, anything else null
    CJsonObject& TriState(const char* name, int value) {
        return Field(name, value == 1 ? "true" : value == 0 ? "false" : "null");
    }
    // a value written out already (an object, an array, null)
    CJsonObject& Raw(const char* name, const std::string& json) { return Field(name, json); }
    std::string Close() const { return m_text + "}"; }

private:
    CJsonObject& Field(const char* name, const std::string& value) {
        if (m_text.size() > 1) {
            m_text += ",";
        }
        m_text += JsonString(name) + ":" + value;
        return *this;
    }

    std::string m_text;
};

}  // namespace

std::string JsonString(const char* text) {
    std::string out = "\"";
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7e) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

namespace {

// The advice sentences of flags, in their order, as a JSON array.
std::string AdviceJson(int flags, int fixedPort) {
    std::string out = "[";
    for (const std::string& sentence : AdviceSentences(flags, fixedPort)) {
        out += (out.size() > 1 ? "," : "") + JsonString(sentence.c_str());
    }
    return out + "]";
}

// The IPv6 side in six fields.
std::string V6Json(const natdetect_result& v6) {
    return CJsonObject()
        .Bool("reachable", v6.connection_public != 0)
        .Text("public_ip", v6.public_ip)
        .Int("hint", v6.hint)
        .Int("listen_port", v6.listen_port)
        .Text("connection_from", v6.connection_from)
        .Text("host_firewall", natdetect_host_firewall_text(v6.host_firewall))
        .Close();
}

}  // namespace

std::string ResultJson(const natdetect_result& result, const SReportRuns& runs) {
    return CJsonObject()
        .Text("version", natdetect_version())
        .Int("nat", runs.nat)
        .Int("raw_nat", runs.rawNat)
        .Text("nat_type", natdetect_nat_text(result.raw_nat))
        .Bool("reachable", result.connection_public != 0)
        .Int("hint", result.hint)
        .Text("hint_text", natdetect_hint_text(result.hint))
        .Bool("ipv6", result.ipv6 != 0)
        .Int("runs", runs.runs)
        .Text("local_ip", result.local_ip)
        .Text("public_ip", result.public_ip)
        .Int("external_port", result.external_port)
        .Int("listen_port", result.listen_port)
        .Text("map_method", natdetect_map_method_text(result.map_method))
        .Int("upnp_levels", result.upnp_levels)
        .Int("mapped_port", result.mapped_port)
        .Bool("connection_arrived", result.connection_arrived != 0)
        .Bool("connection_public", result.connection_public != 0)
        .Text("connection_from", result.connection_from)
        .Int("connection_from_port", result.connection_from_port)
        .Int("duration_ms", result.duration_ms)
        .Text("mapping", natdetect_mapping_text(result.mapping))
        .Text("filtering", natdetect_filtering_text(result.filtering))
        .TriState("port_preserved", result.port_preserved)
        .TriState("hairpin", result.hairpin)
        .Bool("cgnat", result.cgnat != 0)
        .Bool("double_nat", result.double_nat != 0)
        .Text("host_firewall", natdetect_host_firewall_text(result.host_firewall))
        .TriState("udp_blocked", result.udp_blocked)
        .Text("p2p", natdetect_p2p_text(result.p2p))
        .Raw("advice", AdviceJson(result.advice, runs.fixedPort))
        .Raw("v6", runs.v6 != nullptr ? V6Json(*runs.v6) : "null")
        .Close();
}
