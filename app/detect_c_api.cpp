// The C interface: one detection run with per-call options, its findings in a
// plain struct, the detail log through a caller's buffer or callback.
#include "natdetect_c.h"

#include <atomic>
#include <cstring>
#include <string>

#include "app/detect_run.h"
#include "app/report_words.h"
#include "base/address.h"
#include "base/base_time.h"
#include "base/detect_state.h"
#include "base/log.h"
#include "base/settings.h"

namespace {

// Set while a run of this interface is in progress (or delivers its log).
std::atomic<bool> g_cRunBusy{false};

// The settings a run of this interface replaces; put back after it.
struct SSavedSettings {
    bool useIpv6 = false;
    std::string netcard;
    uint16_t port = 0;
    int natType = -1;
};

bool GuardsMatch(const natdetect_options& options, const natdetect_result& result) {
    return options.struct_size == sizeof(natdetect_options) && options.abi_version == NATDETECT_ABI_VERSION &&
           result.struct_size == sizeof(natdetect_result) && result.abi_version == NATDETECT_ABI_VERSION;
}

// Copies text into a field of size bytes, cut to fit, always zero-terminated.
void CopyText(char* field, size_t size, const std::string& text) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

SSavedSettings ApplyOptions(const natdetect_options& options) {
    SSavedSettings saved;
    saved.useIpv6 = g_useIpv6;
    saved.netcard = g_specialNetcard;
    saved.port = g_specialPort;
    saved.natType = g_NATtype;

    g_useIpv6 = options.ipv6 != 0;
    g_specialNetcard = options.interface_name != nullptr ? options.interface_name : "";
    g_specialPort = options.port > 0 ? static_cast<uint16_t>(options.port & 0xFFFF) : 0;
    // an IPv6 run has no classification of its own: no code left by an
    // earlier run of the process may show up as its result
    g_NATtype = -1;
    if (options.server_time > 0) {
        SetServerMsTime(options.server_time);
    }
    if (options.rule_max_age > 0) {
        g_iptablesExpiredTime = options.rule_max_age;
    }
    const char* values[SETTING_COUNT] = {};
    values[SETTING_STUN_SERVER] = options.stun_server;
    values[SETTING_STUN_FALLBACK] = options.stun_fallback;
    values[SETTING_STUN_FALLBACK_IP] = options.stun_fallback_ip;
    values[SETTING_ADDR_URL] = options.addr_url;
    values[SETTING_CONNECT_URL] = options.connect_url;
    values[SETTING_SIGN_KEY] = options.sign_key;
    for (int setting = 0; setting < SETTING_COUNT; ++setting) {
        SetSettingOverride(setting, values[setting]);
    }
    return saved;
}

void RestoreSettings(const SSavedSettings& saved) {
    g_useIpv6 = saved.useIpv6;
    g_specialNetcard = saved.netcard;
    g_specialPort = saved.port;
    g_NATtype = saved.natType;
    for (int setting = 0; setting < SETTING_COUNT; ++setting) {
        SetSettingOverride(setting, nullptr);
    }
}

void FillResult(int hint, int nat, bool upnpTried, natdetect_result& result) {
    result.hint = hint;
    result.nat = nat;
    result.raw_nat = g_rawNat;
    result.ipv6 = g_useIpv6 ? 1 : 0;
    bool haveLocal = !g_useIpv6 && g_iLocalIP != 0;
    CopyText(result.local_ip, sizeof(result.local_ip),
             haveLocal ? IpInt2Str(static_cast<int>(g_iLocalIP)) : std::string());
    CopyText(result.public_ip, sizeof(result.public_ip), g_publicIp);
    result.external_port = g_runReport.externalPort;
    result.listen_port = g_runReport.listenPort;
    result.map_method = g_runReport.mapMethod;
    result.upnp_levels = upnpTried ? g_upnpLevels : 0;
    result.mapped_port = g_runReport.mappedPort;
    result.connection_arrived = g_runReport.connectionArrived ? 1 : 0;
    result.connection_public = g_runReport.connectionPublic ? 1 : 0;
    CopyText(result.connection_from, sizeof(result.connection_from), g_runReport.connectionFrom);
    result.connection_from_port = g_runReport.connectionFromPort;
    result.duration_ms = g_runReport.durationMs;
}

// Length of the longest start of log that consists of whole lines and fits
// into room bytes.
size_t WholeLinesWithin(const std::string& log, size_t room) {
    if (log.size() <= room) {
        return log.size();
    }
    if (room == 0) {
        return 0;
    }
    size_t lastNewline = log.rfind('\n', room - 1);
    return lastNewline == std::string::npos ? 0 : lastNewline + 1;
}

void DeliverLog(const natdetect_options& options, natdetect_result& result) {
    const std::string& log = g_detailLog;
    result.log_length = log.size();
    result.log_truncated = 0;
    if (options.log_buffer != nullptr) {
        if (options.log_buffer_size == 0) {
            result.log_truncated = log.empty() ? 0 : 1;
        } else {
            size_t n = WholeLinesWithin(log, options.log_buffer_size - 1);
            memcpy(options.log_buffer, log.data(), n);
            options.log_buffer[n] = '\0';
            result.log_truncated = n < log.size() ? 1 : 0;
        }
    }
    if (options.log_callback != nullptr) {
        size_t start = 0;
        while (start < log.size()) {
            size_t end = log.find('\n', start);
            end = end == std::string::npos ? log.size() : end + 1;
            options.log_callback(log.data() + start, end - start, options.log_user);
            start = end;
        }
    }
}

}  // namespace

extern "C" {

int natdetect_run(const natdetect_options* options, natdetect_result* result) {
    if (options == nullptr || result == nullptr) {
        return NATDETECT_ERR_ARGUMENT;
    }
    if (!GuardsMatch(*options, *result)) {
        return NATDETECT_ERR_ABI;
    }
    if (g_cRunBusy.exchange(true)) {
        return NATDETECT_ERR_BUSY;
    }
    SSavedSettings saved = ApplyOptions(*options);
    int nat = -1;
    int hint = GetFinalNat(nat);
    bool upnpTried = !g_useIpv6 && IsLANIP(g_iLocalIP);
    FillResult(hint, nat, upnpTried, *result);
    RestoreSettings(saved);
    DeliverLog(*options, *result);
    g_cRunBusy.store(false);
    return hint;
}

const char* natdetect_version(void) {
    return NATDETECT_VERSION;
}

int natdetect_abi_version(void) {
    return NATDETECT_ABI_VERSION;
}

size_t natdetect_struct_size(int which) {
    if (which == 0) {
        return sizeof(natdetect_options);
    }
    return which == 1 ? sizeof(natdetect_result) : 0;
}

const char* natdetect_nat_text(int nat) {
    return ReportWords(REPORT_NAT, nat);
}

const char* natdetect_hint_text(int hint) {
    return ReportWords(REPORT_HINT, hint);
}

const char* natdetect_map_method_text(int method) {
    return ReportWords(REPORT_MAP_METHOD, method);
}

}  // extern "C"
