// The C interface: one detection run with per-call options, its findings in a
// plain struct or as a JSON object, the detail log through a caller's buffer
// or callback. A run writes nothing to standard output unless asked, and
// leaves the caller's signal actions and mask as it found them.
#include "natdetect_c.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "app/detect_run.h"
#include "app/report_json.h"
#include "app/report_words.h"
#include "app/signal_cleanup.h"
#include "base/address.h"
#include "base/base_time.h"
#include "base/detect_state.h"
#include "base/log.h"
#include "base/run_memory.h"
#include "base/settings.h"
#include "stun/nat_behaviour.h"

namespace {

// Set while a run of this interface is in progress (or delivers its log).
std::atomic<bool> g_cRunBusy{false};

// Beyond any layout these structs will have: a struct_size above it is taken
// for an uninitialised struct.
const size_t STRUCT_SIZE_LIMIT = 4096;

// The settings a run of this interface replaces; put back after it.
struct SSavedSettings {
    bool useIpv6 = false;
    std::string netcard;
    uint16_t port = 0;
    int natType = -1;
    bool logToStdout = true;
};

// The guard fields of a caller's struct: this abi_version, and a struct_size
// from the first layout's on.
bool GuardOk(uint32_t structSize, uint32_t abiVersion, size_t firstSize) {
    return abiVersion == NATDETECT_ABI_VERSION && structSize >= firstSize && structSize <= STRUCT_SIZE_LIMIT;
}

// Fills (zeroes) the first size bytes of a struct and sets its guard fields.
int InitStruct(void* object, size_t size, size_t firstSize) {
    if (object == nullptr || size < firstSize || size > STRUCT_SIZE_LIMIT) {
        return NATDETECT_ERR_ARGUMENT;
    }
    memset(object, 0, size);
    uint32_t guards[2] = {static_cast<uint32_t>(size), NATDETECT_ABI_VERSION};
    memcpy(object, guards, sizeof(guards));
    return 0;
}

// The caller's options in this library's layout: its first struct_size bytes,
// the fields it does not have zero (their defaults). false when it sets fields
// beyond this library's layout, which this library cannot honour.
bool ReadOptions(const natdetect_options* caller, natdetect_options& options) {
    size_t size = caller->struct_size;
    memset(&options, 0, sizeof(options));
    memcpy(&options, caller, size < sizeof(options) ? size : sizeof(options));
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(caller);
    for (size_t i = sizeof(options); i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// Writes result into the caller's struct, only up to its struct_size, which
// stays as it was.
void WriteResult(natdetect_result result, natdetect_result* caller) {
    size_t size = caller->struct_size;
    result.struct_size = caller->struct_size;
    result.abi_version = caller->abi_version;
    memcpy(caller, &result, size < sizeof(result) ? size : sizeof(result));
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
    saved.logToStdout = g_logToStdout;

    g_useIpv6 = options.ipv6 != 0;
    g_specialNetcard = options.interface_name != nullptr ? options.interface_name : "";
    g_specialPort = options.port > 0 ? static_cast<uint16_t>(options.port & 0xFFFF) : 0;
    // an IPv6 run has no classification of its own: no code left by an
    // earlier run of the process may show up as its result
    g_NATtype = -1;
    g_logToStdout = options.log_stdout != 0;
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
    g_logToStdout = saved.logToStdout;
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
    result.mapping = g_runReport.mapping;
    result.filtering = g_runReport.filtering;
    result.port_preserved = g_runReport.portPreserved;
    result.hairpin = g_runReport.hairpin;
    result.cgnat = g_runReport.cgnat ? 1 : 0;
    result.double_nat = g_runReport.doubleNat ? 1 : 0;
    result.host_firewall = g_runReport.hostFirewall;
    result.udp_blocked = g_runReport.udpBlocked;
    result.p2p = g_runReport.p2p;
    result.advice = g_runReport.advice;
    result.reachable = g_runReport.reachable;
    result.listen_port_busy = g_runReport.listenPortBusy ? 1 : 0;
}

// What natdetect_run_json's object says beside the run: the codes as the
// command prints them (a negative one as 6), one run, the port the caller
// fixed (named in advice).
SReportRuns JsonRuns(const natdetect_result& found, const natdetect_options& options) {
    SReportRuns runs;
    runs.nat = found.nat < 0 ? 6 : found.nat;
    runs.rawNat = found.raw_nat < 0 ? 6 : found.raw_nat;
    runs.runs = 1;
    runs.fixedPort = options.port > 0 ? (options.port & 0xFFFF) : 0;
    return runs;
}

// Sets the fields of the result that may be null to -1 (null), those the
// caller's struct of size bytes has.
void SetNullDefaults(natdetect_result* result, size_t size) {
    const size_t nullable[] = {offsetof(natdetect_result, port_preserved),
                               offsetof(natdetect_result, hairpin), offsetof(natdetect_result, udp_blocked),
                               offsetof(natdetect_result, reachable)};
    const int null = -1;
    for (size_t offset : nullable) {
        if (offset + sizeof(int) <= size) {
            memcpy(reinterpret_cast<char*>(result) + offset, &null, sizeof(int));
        }
    }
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

// The caller's options checked and read into this library's layout: 0 or a
// NATDETECT_ERR_* code.
int TakeOptions(const natdetect_options* callerOptions, natdetect_options& options) {
    if (callerOptions == nullptr) {
        return NATDETECT_ERR_ARGUMENT;
    }
    if (!GuardOk(callerOptions->struct_size, callerOptions->abi_version, NATDETECT_OPTIONS_FIRST_SIZE) ||
        !ReadOptions(callerOptions, options)) {
        return NATDETECT_ERR_ABI;
    }
    return 0;
}

// One run inside a signal scope; its findings and log in result. The hint
// result, or NATDETECT_ERR_INTERRUPTED when a signal stopped it.
int RunOnce(const natdetect_options& options, natdetect_result& result) {
    natdetect_result_init(&result);
    BeginSignalScope();
    SSavedSettings saved = ApplyOptions(options);
    BeginRunMemory(options.repeat_run != 0);
    int nat = -1;
    int hint = GetFinalNat(nat);
    bool upnpTried = !g_useIpv6 && IsLANIP(g_iLocalIP);
    FillResult(hint, nat, upnpTried, result);
    bool interrupted = g_runStopSignal.load() != 0;
    RestoreSettings(saved);
    EndSignalScope();
    DeliverLog(options, result);
    return interrupted ? NATDETECT_ERR_INTERRUPTED : hint;
}

}  // namespace

extern "C" {

int natdetect_options_init_size(natdetect_options* options, size_t size) {
    return InitStruct(options, size, NATDETECT_OPTIONS_FIRST_SIZE);
}

int natdetect_result_init_size(natdetect_result* result, size_t size) {
    int code = InitStruct(result, size, NATDETECT_RESULT_FIRST_SIZE);
    if (code == 0) {
        SetNullDefaults(result, size);
    }
    return code;
}

int natdetect_run(const natdetect_options* options, natdetect_result* result) {
    natdetect_options own;
    int taken = result == nullptr ? NATDETECT_ERR_ARGUMENT : TakeOptions(options, own);
    if (taken != 0) {
        return taken;
    }
    if (!GuardOk(result->struct_size, result->abi_version, NATDETECT_RESULT_FIRST_SIZE)) {
        return NATDETECT_ERR_ABI;
    }
    if (g_cRunBusy.exchange(true)) {
        return NATDETECT_ERR_BUSY;
    }
    natdetect_result found;
    int code = RunOnce(own, found);
    WriteResult(found, result);
    g_cRunBusy.store(false);
    return code;
}

int natdetect_run_json(const natdetect_options* options, char* buffer, size_t size) {
    if (buffer == nullptr && size > 0) {
        return NATDETECT_ERR_ARGUMENT;
    }
    if (size > 0) {
        buffer[0] = '\0';
    }
    natdetect_options own;
    int taken = TakeOptions(options, own);
    if (taken != 0) {
        return taken;
    }
    if (g_cRunBusy.exchange(true)) {
        return NATDETECT_ERR_BUSY;
    }
    natdetect_result found;
    int code = RunOnce(own, found);
    g_cRunBusy.store(false);
    if (code < 0) {
        return code;
    }
    std::string json = ResultJson(found, JsonRuns(found, own));
    if (size > 0) {
        size_t n = json.size() < size - 1 ? json.size() : size - 1;
        memcpy(buffer, json.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<int>(json.size());
}

int natdetect_unset_services(const natdetect_options* options) {
    natdetect_options own;
    natdetect_options_init(&own);
    if (options != nullptr && TakeOptions(options, own) != 0) {
        return NATDETECT_ERR_ABI;
    }
    int unset = 0;
    if (!PlaceholderHost(SETTING_ADDR_URL, own.addr_url).empty()) {
        unset |= NATDETECT_SERVICE_ADDR_QUERY;
    }
    if (!PlaceholderHost(SETTING_CONNECT_URL, own.connect_url).empty()) {
        unset |= NATDETECT_SERVICE_CONNECT_BACK;
    }
    return unset;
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

const char* natdetect_mapping_text(int mapping) {
    return stunMappingWord(mapping);
}

const char* natdetect_filtering_text(int filtering) {
    return stunFilteringWord(filtering);
}

const char* natdetect_host_firewall_text(int hostFirewall) {
    return ReportWords(REPORT_HOST_FIREWALL, hostFirewall);
}

const char* natdetect_p2p_text(int p2p) {
    return ReportWords(REPORT_P2P, p2p);
}

const char* natdetect_advice_text(int advice) {
    // one flag: its sentence; anything else: no code of the table
    for (int n = 0; n < ReportCodeCount(REPORT_ADVICE); ++n) {
        if (advice == (1 << n)) {
            return ReportWords(REPORT_ADVICE, n);
        }
    }
    return ReportWords(REPORT_ADVICE, -1);
}

}  // extern "C"
