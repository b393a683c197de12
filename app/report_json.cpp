#include "app/report_json.h"

#include <cstdio>

namespace {

// Appends "name": to out, with a comma before it unless it is the first field.
class CJsonObject {
public:
    CJsonObject() : m_text("{") {}
    CJsonObject& Text(const char* name, const char* value) { return Field(name, JsonString(value)); }
    CJsonObject& Int(const char* name, long long value) { return Field(name, std::to_string(value)); }
    CJsonObject& Bool(const char* name, bool value) { return Field(name, value ? "true" : "false"); }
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

std::string ResultJson(const natdetect_result& result, int nat, int rawNat, int runs) {
    return CJsonObject()
        .Text("version", natdetect_version())
        .Int("nat", nat)
        .Int("raw_nat", rawNat)
        .Text("nat_type", natdetect_nat_text(result.raw_nat))
        .Bool("reachable", result.connection_public != 0)
        .Int("hint", result.hint)
        .Text("hint_text", natdetect_hint_text(result.hint))
        .Bool("ipv6", result.ipv6 != 0)
        .Int("runs", runs)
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
        .Close();
}
