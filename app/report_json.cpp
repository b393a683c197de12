/*
 * Builds the single JSON object of a run's findings. ResultJson feeds each field in EJsonField
 * order to a CJsonObject, which joins name and value pairs with commas, escapes text through
 * JsonString and takes nested arrays or objects as raw text. Field names come from the FIELDS
 * table, which JsonFieldName and JsonFieldText also read to describe each field, listing the
 * distinct words of a code table where a field has one. SReportRuns decides two fields: "v6" is
 * null without an IPv6 side, and "changed" is written only when its value is not negative.
 */
#include "app/report_json.h"

#include <cstdio>
#include <set>

#include "app/report_words.h"

namespace {

// Appends "name": to out, with a comma before it unless it is the first field.
class CJsonObject {
public:
    // Starting at "{" lets Field tell the first field apart by the text's length alone.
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
    // Close copies the text and adds the brace, so the object is left unchanged and could take
    // further fields.
    std::string Close() const { return m_text + "}"; }

private:
    CJsonObject& Field(const char* name, const std::string& value) {
        // Text longer than the lone "{" means a field is already there, so a comma comes first:
        // {"a":1 then ,"b":2.
        if (m_text.size() > 1) {
            m_text += ",";
        }
        // The name goes through JsonString as well, so it is quoted and escaped like any text
        // value.
        m_text += JsonString(name) + ":" + value;
        return *this;
    }

    std::string m_text;
};

}  // namespace

std::string JsonString(const char* text) {
    std::string out = "\"";
    // A null text prints as "", the same as an empty one.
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
        // A comma goes in only once out holds more than the opening bracket; no sentences give [].
        out += (out.size() > 1 ? "," : "") + JsonString(sentence.c_str());
    }
    return out + "]";
}

// The IPv6 side in six fields.
std::string V6Json(const natdetect_result& v6) {
    // Uses the same reachability rule and host-firewall words as the main object, so both sides
    // read alike.
    return CJsonObject()
        .TriState("reachable", JsonReachable(v6))
        .Text("public_ip", v6.public_ip)
        .Int("hint", v6.hint)
        .Int("listen_port", v6.listen_port)
        .Text("connection_from", v6.connection_from)
        .Text("host_firewall", natdetect_host_firewall_text(v6.host_firewall))
        .Close();
}

// "WORD | WORD ..." of the codes 0 to count less one, each word once.
std::string WordList(const char* (*words)(int), int count) {
    std::string text;
    std::set<std::string> seen;
    // Codes run from 0 to count - 1. The set keeps only a word's first appearance, so codes
    // sharing a word list it once, at the place of its lowest code.
    for (int code = 0; code < count; ++code) {
        std::string word = words(code);
        if (seen.insert(word).second) {
            text += (text.empty() ? "" : " | ") + word;
        }
    }
    return text;
}

// These wrappers give ReportWords the single-int signature that the words member of SJsonFieldInfo
// takes.
const char* HostFirewallWord(int code) {
    return ReportWords(REPORT_HOST_FIREWALL, code);
}
const char* P2pWord(int code) {
    return ReportWords(REPORT_P2P, code);
}
const char* MapMethodWord(int code) {
    return ReportWords(REPORT_MAP_METHOD, code);
}

// One field of the object: its name, the type of its value, and what it
// means; a field whose value is one of a table's words names them.
struct SJsonFieldInfo {
    const char* name;
    const char* type;
    const char* meaning;
    const char* (*words)(int);  // the word of a code; null: none
    // One past the highest code of the field's enum, so WordList asks for every code from 0 to the
    // last value.
    int wordCount;
};

// In EJsonField order.
const SJsonFieldInfo FIELDS[] = {
    {"version", "string", "program version", nullptr, 0},
    {"nat", "int", "final NAT code, as the default output prints it (negative as 6)", nullptr, 0},
    {"raw_nat", "int", "raw NAT code, as the default output prints it (6 in IPv6 mode)", nullptr, 0},
    {"nat_type", "string", "the raw NAT code in words (\"not classified\" in IPv6 mode)", nullptr, 0},
    {"reachable", "bool or null",
     "a connection from a public address reached the listen port; null: not tested (the connect-back "
     "service is not set up)",
     nullptr, 0},
    {"hint", "int", "hint result 0 to 6", nullptr, 0},
    {"hint_text", "string", "the hint in words", nullptr, 0},
    {"ipv6", "bool", "IPv6 mode (-6)", nullptr, 0},
    {"runs", "int", "detection runs made (1 or 2)", nullptr, 0},
    {"local_ip", "string", "chosen local IPv4 address; \"\" in IPv6 mode", nullptr, 0},
    {"public_ip", "string", "external address the address query reported; \"\" if none", nullptr, 0},
    {"external_port", "int", "external port the address query reported; 0 if none", nullptr, 0},
    {"listen_port", "int", "the port the run listened on (a temporary listener of natdetect's own)", nullptr,
     0},
    {"listen_port_busy", "bool", "the listen port was already in use on this host, so it was not tested",
     nullptr, 0},
    {"map_method", "string", "how the port was opened on the router", MapMethodWord,
     NATDETECT_MAP_NATPMP + 1},
    {"upnp_levels", "int", "router levels of the UPnP mapping pass; 0 when UPnP was not tried", nullptr, 0},
    {"mapped_port", "int", "external port of the router's mapping; 0 if none", nullptr, 0},
    {"connection_arrived", "bool", "a connection reached the listen port (from any address)", nullptr, 0},
    {"connection_public", "bool", "a connection from a public address reached the listen port", nullptr, 0},
    {"connection_from", "string", "the connecting peer's address; \"\" if none", nullptr, 0},
    {"connection_from_port", "int", "the peer's port; 0 if none", nullptr, 0},
    {"duration_ms", "int", "wall time of the answering run in milliseconds", nullptr, 0},
    {"mapping", "string", "how the NAT maps the host's address and port (RFC 4787)", natdetect_mapping_text,
     NATDETECT_MAPPING_ADDRESS_AND_PORT_DEPENDENT + 1},
    {"filtering", "string", "which senders reach a mapping", natdetect_filtering_text,
     NATDETECT_FILTERING_ADDRESS_AND_PORT_DEPENDENT + 1},
    {"port_preserved", "bool or null", "the NAT kept the local UDP port", nullptr, 0},
    {"hairpin", "bool or null", "a request to the own mapped address came back", nullptr, 0},
    {"cgnat", "bool", "an address read lies in 100.64.0.0/10", nullptr, 0},
    {"double_nat", "bool", "more than one NAT level before the internet", nullptr, 0},
    {"host_firewall", "string", "whether the run's rules went into the host's own filter", HostFirewallWord,
     NATDETECT_FIREWALL_OPENED + 1},
    {"udp_blocked", "bool or null", "no STUN answer while TCP got through", nullptr, 0},
    {"p2p", "string", "how peers can reach the host", P2pWord, NATDETECT_P2P_RELAY + 1},
    {"advice", "array of strings", "the advice sentences that apply, in their order", nullptr, 0},
    {"v6", "object or null",
     "the IPv6 run beside the IPv4 runs (reachable, public_ip, hint, listen_port, connection_from, "
     "host_firewall), or null",
     nullptr, 0},
    {"changed", "bool",
     "with --every only: nat, raw_nat, hint, public_ip or reachable (or v6's reachable or public_ip) differ "
     "from the previous line's; true on the first line",
     nullptr, 0},
};
// Only the row count is checked: rows must still be kept in EJsonField order by hand, because Name
// and JsonFieldName index FIELDS by the enum value.
static_assert(sizeof(FIELDS) / sizeof(FIELDS[0]) == JSON_FIELD_COUNT, "a table row for every field");

// Unchecked, unlike JsonFieldName; ResultJson passes only enum constants below JSON_FIELD_COUNT.
const char* Name(EJsonField field) {
    return FIELDS[field].name;
}

}  // namespace

const char* JsonFieldName(int field) {
    return field >= 0 && field < JSON_FIELD_COUNT ? FIELDS[field].name : "";
}

std::string JsonFieldText(int field) {
    if (field < 0 || field >= JSON_FIELD_COUNT) {
        return "";
    }
    const SJsonFieldInfo& info = FIELDS[field];
    // A field with words reads "string: WORD | WORD: how the port was opened on the router"; one
    // without them reads "int: hint result 0 to 6".
    std::string text = std::string(info.type) + ": ";
    if (info.words != nullptr) {
        text += WordList(info.words, info.wordCount) + ": ";
    }
    return text + info.meaning;
}

int JsonReachable(const natdetect_result& result) {
    // A public connection decides alone and gives 1 whatever reachable says. Without one, only
    // reachable == -1 gives null; every other value gives 0.
    if (result.connection_public != 0) {
        return 1;
    }
    return result.reachable == -1 ? -1 : 0;
}

std::string ResultJson(const natdetect_result& result, const SReportRuns& runs) {
    CJsonObject object;
    // The calls follow EJsonField order, which is the order the printed object shows. nat and
    // raw_nat come from runs, not result, because runs holds the codes as the default output
    // prints them, with negatives turned into 6.
    object.Text(Name(JSON_VERSION), natdetect_version())
        .Int(Name(JSON_NAT), runs.nat)
        .Int(Name(JSON_RAW_NAT), runs.rawNat)
        .Text(Name(JSON_NAT_TYPE), natdetect_nat_text(result.raw_nat))
        .TriState(Name(JSON_REACHABLE), JsonReachable(result))
        .Int(Name(JSON_HINT), result.hint)
        .Text(Name(JSON_HINT_TEXT), natdetect_hint_text(result.hint))
        .Bool(Name(JSON_IPV6), result.ipv6 != 0)
        .Int(Name(JSON_RUNS), runs.runs)
        .Text(Name(JSON_LOCAL_IP), result.local_ip)
        .Text(Name(JSON_PUBLIC_IP), result.public_ip)
        .Int(Name(JSON_EXTERNAL_PORT), result.external_port)
        .Int(Name(JSON_LISTEN_PORT), result.listen_port)
        .Bool(Name(JSON_LISTEN_PORT_BUSY), result.listen_port_busy == 1)
        .Text(Name(JSON_MAP_METHOD), natdetect_map_method_text(result.map_method))
        .Int(Name(JSON_UPNP_LEVELS), result.upnp_levels)
        .Int(Name(JSON_MAPPED_PORT), result.mapped_port)
        .Bool(Name(JSON_CONNECTION_ARRIVED), result.connection_arrived != 0)
        .Bool(Name(JSON_CONNECTION_PUBLIC), result.connection_public != 0)
        .Text(Name(JSON_CONNECTION_FROM), result.connection_from)
        .Int(Name(JSON_CONNECTION_FROM_PORT), result.connection_from_port)
        .Int(Name(JSON_DURATION_MS), result.duration_ms)
        .Text(Name(JSON_MAPPING), natdetect_mapping_text(result.mapping))
        .Text(Name(JSON_FILTERING), natdetect_filtering_text(result.filtering))
        .TriState(Name(JSON_PORT_PRESERVED), result.port_preserved)
        .TriState(Name(JSON_HAIRPIN), result.hairpin)
        .Bool(Name(JSON_CGNAT), result.cgnat != 0)
        .Bool(Name(JSON_DOUBLE_NAT), result.double_nat != 0)
        .Text(Name(JSON_HOST_FIREWALL), natdetect_host_firewall_text(result.host_firewall))
        .TriState(Name(JSON_UDP_BLOCKED), result.udp_blocked)
        .Text(Name(JSON_P2P), natdetect_p2p_text(result.p2p))
        .Raw(Name(JSON_ADVICE), AdviceJson(result.advice, runs.fixedPort))
        .Raw(Name(JSON_V6), runs.v6 != nullptr ? V6Json(*runs.v6) : "null");
    // Outside watch mode changed stays -1 and the field is left out, so the object then ends with
    // "v6".
    if (runs.changed >= 0) {
        object.Bool(Name(JSON_CHANGED), runs.changed != 0);
    }
    return object.Close();
}
