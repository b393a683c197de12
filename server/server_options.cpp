/*
 * Fills SServerOptions in layers: the struct defaults, then the environment variables, then the
 * command-line flags. A flag therefore wins over its variable, and a later numeric flag over an
 * earlier one. Every numeric setting is one row of a table that environment parsing, flag parsing
 * and the usage text all read through a pointer to member, so one row gives a flag, a variable, a
 * range check and a help line. After the flags, the listen addresses get their default when no
 * address list was given, and settings that conflict are refused.
 */
#include "server/server_options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/stun/stun_setup.h"

namespace {

// m_field points at the unsigned member the row fills; m_min..m_max is the inclusive range that
// both the variable and the flag must meet.
struct SNumberOption {
    const char* m_name;  // flag without the leading "--"
    const char* m_env;
    unsigned SServerOptions::*m_field;
    unsigned m_min;
    unsigned m_max;
    const char* m_help;
};

// The row order is the order of the usage text; FindNumberOption returns the first row whose name
// matches, so each name may appear only once.
const SNumberOption g_numberOptions[] = {
    {"port", "NAT_SERVER_PORT", &SServerOptions::m_port, 0, 65535,
     "TCP port of every listener (0: any free port)"},
    {"clock-skew", "NAT_SERVER_CLOCK_SKEW", &SServerOptions::m_clockSkew, 0, 86400,
     "seconds a token may reach beyond its 3600 s validity into the future"},
    {"rate", "NAT_SERVER_RATE", &SServerOptions::m_rate, 1, 10000000,
     "requests per second per source (IPv6 /56: 4x, /48: 16x)"},
    {"burst", "NAT_SERVER_BURST", &SServerOptions::m_burst, 1, 10000000, "request burst per source"},
    {"rate-table", "NAT_SERVER_RATE_TABLE", &SServerOptions::m_rateTable, 8, 1048576,
     "sources the rate limiter remembers (older ones are evicted)"},
    {"max-conns", "NAT_SERVER_MAX_CONNS", &SServerOptions::m_maxConns, 1, 1000000,
     "open connections per listener (at least --threads; about 5 KB each)"},
    {"max-conns-per-ip", "NAT_SERVER_MAX_CONNS_PER_IP", &SServerOptions::m_maxConnsPerIp, 0, 1000000,
     "open connections per source address and listener (0: no limit)"},
    {"max-conns-per-net", "NAT_SERVER_MAX_CONNS_PER_NET", &SServerOptions::m_maxConnsPerNet, 0, 1000000,
     "open connections per IPv4 /24 or IPv6 /64, all listeners together (/56: 4x, /48: 16x; 0: none)"},
    {"conn-requests", "NAT_SERVER_CONN_REQUESTS", &SServerOptions::m_connRequests, 1, 1000000,
     "requests one connection may make before it is closed"},
    {"conn-lifetime", "NAT_SERVER_CONN_LIFETIME", &SServerOptions::m_connLifetime, 1, 86400,
     "seconds a connection may stay open, however busy"},
    {"conn-memory", "NAT_SERVER_CONN_MEMORY", &SServerOptions::m_connMemory, 2048, 1048576,
     "bytes per connection for the request head and the answer"},
    {"timeout", "NAT_SERVER_TIMEOUT", &SServerOptions::m_timeout, 1, 3600,
     "seconds for a request to arrive whole; also the idle keep-alive limit"},
    {"threads", "NAT_SERVER_THREADS", &SServerOptions::m_threads, 1, 64, "worker threads per listener"},
    {"connect-max", "NAT_SERVER_CONNECT_MAX", &SServerOptions::m_connectMax, 1, 65536,
     "connect-backs queued or in progress at once"},
    {"connect-rate", "NAT_SERVER_CONNECT_RATE", &SServerOptions::m_connectRate, 1, 1000000,
     "connect-backs per second, all sources together"},
    {"connect-timeout-ms", "NAT_SERVER_CONNECT_TIMEOUT_MS", &SServerOptions::m_connectTimeoutMs, 100, 60000,
     "time limit of one connect-back in milliseconds"},
    {"connect-max-per-net", "NAT_SERVER_CONNECT_MAX_PER_NET", &SServerOptions::m_connectMaxPerNet, 1, 65536,
     "connect-backs at once to one IPv4 /24 or IPv6 /64"},
    {"connect-max-per-56", "NAT_SERVER_CONNECT_MAX_PER_56", &SServerOptions::m_connectMaxPer56, 0, 65536,
     "connect-backs at once to one IPv6 /56 (0: a sixteenth of --connect-max)"},
    {"connect-max-per-48", "NAT_SERVER_CONNECT_MAX_PER_48", &SServerOptions::m_connectMaxPer48, 0, 65536,
     "connect-backs at once to one IPv6 /48 (0: a quarter of --connect-max)"},
    {"connect-ports", "NAT_SERVER_CONNECT_PORTS", &SServerOptions::m_connectPorts, 1, 1024,
     "distinct connect-back ports per source and minute"},
    {"log-interval", "NAT_SERVER_LOG_INTERVAL", &SServerOptions::m_logInterval, 1, 86400,
     "seconds between the log lines that count refused requests (and STUN answers)"},
    {"stun-port", "NAT_SERVER_STUN_PORT", &SServerOptions::m_stunPort, 1, 65535,
     "UDP port of the STUN service on both STUN addresses"},
    {"stun-alt-port", "NAT_SERVER_STUN_ALT_PORT", &SServerOptions::m_stunAltPort, 1, 65535,
     "alternate UDP port of the STUN service (CHANGE-REQUEST's other port)"},
    {"stun-rate", "NAT_SERVER_STUN_RATE", &SServerOptions::m_stunRate, 1, 10000000,
     "STUN answers per second per destination (IPv4 address, IPv6 /64), after the burst"},
    {"stun-burst", "NAT_SERVER_STUN_BURST", &SServerOptions::m_stunBurst, 1, 10000000,
     "STUN answers per destination in a burst (a classification needs about 20)"},
};

const char* const LISTEN_ENV = "NAT_SERVER_LISTEN";
const char* const PROXY_FROM_ENV = "NAT_SERVER_PROXY_FROM";
const char* const METRICS_LISTEN_ENV = "NAT_SERVER_METRICS_LISTEN";
const char* const STUN_ADDRESS_ENV = "NAT_SERVER_STUN_ADDRESS";
const char* const KEY_FILE_ENV = "NAT_SIGN_KEY_FILE";
const char* const ALLOW_PRIVATE_ENV = "NAT_SERVER_ALLOW_PRIVATE";

// Only a plain decimal of at most 10 digits is accepted. The first-character test refuses a sign,
// leading blanks and an empty string, all of which strtoull would take. Ten digits cannot overflow
// unsigned long long, so the range check catches every value too large, e.g. 4294967296 against
// 65535.
bool ParseUnsigned(const char* text, unsigned min, unsigned max, unsigned& value) {
    if (text == nullptr || text[0] < '0' || text[0] > '9' || strlen(text) > 10) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = strtoull(text, &end, 10);
    // end must reach the terminator, so "80x" and "80 " fail. value is written only on success, so
    // a refused text leaves the earlier setting.
    if (errno != 0 || end == nullptr || *end != '\0' || parsed < min || parsed > max) {
        return false;
    }
    value = static_cast<unsigned>(parsed);
    return true;
}

// Only these six exact lower-case words count; "Yes" or "on" is refused and value is left as it
// was. text must not be null.
bool ParseBool(const char* text, bool& value) {
    if (strcmp(text, "1") == 0 || strcmp(text, "yes") == 0 || strcmp(text, "true") == 0) {
        value = true;
        return true;
    }
    if (strcmp(text, "0") == 0 || strcmp(text, "no") == 0 || strcmp(text, "false") == 0) {
        value = false;
        return true;
    }
    return false;
}

// "[::1]" and "::1" name the same address; the brackets are dropped.
bool AddListenAddress(const std::string& text, std::vector<std::string>& list) {
    std::string address = text;
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    unsigned char bytes[16];
    // A host name fails both parses. An IPv6 address is kept without brackets, which is the form
    // OpenListenSocket parses and the ':' test in CServerDaemons::Start reads as IPv6.
    if (inet_pton(AF_INET, address.c_str(), bytes) != 1 && inet_pton(AF_INET6, address.c_str(), bytes) != 1) {
        return false;
    }
    list.push_back(address);
    return true;
}

// Calls add for each item of a list separated by commas or spaces; false when
// one of them is refused.
template <typename Add>
bool ParseList(const char* text, Add add) {
    std::string item;
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == ' ' || *p == '\0') {
            // Empty items are skipped, so "a,,b", a leading comma and trailing spaces are
            // accepted; a tab is no separator and stays inside its item. Items accepted before a
            // refused one remain in the list.
            if (!item.empty() && !add(item)) {
                return false;
            }
            item.clear();
            if (*p == '\0') {
                return true;
            }
        } else {
            item.push_back(*p);
        }
    }
}

// Used for both the HTTP listen list and the STUN address list; entries are appended to what the
// list already holds.
bool ParseListenList(const char* text, std::vector<std::string>& list) {
    return ParseList(text, [&list](const std::string& item) { return AddListenAddress(item, list); });
}

// ParseAddressRange alone decides what an item may be; the first item it refuses ends the list
// with false.
bool ParseRangeList(const char* text, std::vector<SAddressRange>& list) {
    return ParseList(text, [&list](const std::string& item) {
        SAddressRange range;
        if (!ParseAddressRange(item, range)) {
            return false;
        }
        list.push_back(range);
        return true;
    });
}

// "ADDR:PORT" with a numeric IPv4 address, or "[ADDR]:PORT" with IPv6.
bool ParseAddressPort(const char* text, std::string& address, unsigned& port) {
    // rfind finds the colon before the port even inside an IPv6 address: "[::1]:9100" splits into
    // "[::1]" and "9100". An IPv6 address without brackets fails because the part before its last
    // colon is no IPv4 address, and an IPv4 address in brackets fails the IPv6 parse.
    const std::string whole = text;
    size_t colon = whole.rfind(':');
    // colon == 0 refuses an empty host such as ":9100".
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    std::string host = whole.substr(0, colon);
    unsigned char bytes[16];
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (inet_pton(AF_INET6, host.c_str(), bytes) != 1) {
            return false;
        }
    } else if (inet_pton(AF_INET, host.c_str(), bytes) != 1) {
        return false;
    }
    // Port 0 passes the range check here.
    if (!ParseUnsigned(whole.c_str() + colon + 1, 0, 65535, port)) {
        return false;
    }
    // Neither output changes unless the whole text is valid; the address is stored without
    // brackets.
    address = host;
    return true;
}

// Linear search over the table; nullptr for a name with no row, which ApplyFlag reports as an
// unknown option.
const SNumberOption* FindNumberOption(const std::string& name) {
    for (const SNumberOption& option : g_numberOptions) {
        if (name == option.m_name) {
            return &option;
        }
    }
    return nullptr;
}

// Unset or empty numeric variables keep the struct default. The first bad variable stops reading
// with OPTIONS_ERROR, and settings already read stay in options.
int ReadEnvironment(SServerOptions& options, std::string& error) {
    for (const SNumberOption& option : g_numberOptions) {
        const char* value = getenv(option.m_env);
        if (value != nullptr && value[0] != '\0' &&
            !ParseUnsigned(value, option.m_min, option.m_max, options.*option.m_field)) {
            error = std::string(option.m_env) + ": not a number in " + std::to_string(option.m_min) + ".." +
                    std::to_string(option.m_max);
            return OPTIONS_ERROR;
        }
    }
    const char* listen = getenv(LISTEN_ENV);
    // An empty NAT_SERVER_LISTEN is accepted and adds nothing; its addresses are appended to
    // m_listen.
    if (listen != nullptr && !ParseListenList(listen, options.m_listen)) {
        error = std::string(LISTEN_ENV) + ": not a list of numeric addresses";
        return OPTIONS_ERROR;
    }
    const char* stun = getenv(STUN_ADDRESS_ENV);
    if (stun != nullptr && !ParseListenList(stun, options.m_stunAddresses)) {
        error = std::string(STUN_ADDRESS_ENV) + ": not a list of numeric addresses";
        return OPTIONS_ERROR;
    }
    const char* proxyFrom = getenv(PROXY_FROM_ENV);
    if (proxyFrom != nullptr && !ParseRangeList(proxyFrom, options.m_proxyFrom)) {
        error = std::string(PROXY_FROM_ENV) + ": not a list of numeric addresses or ranges (ADDR/BITS)";
        return OPTIONS_ERROR;
    }
    const char* metrics = getenv(METRICS_LISTEN_ENV);
    if (metrics != nullptr && metrics[0] != '\0' &&
        !ParseAddressPort(metrics, options.m_metricsAddress, options.m_metricsPort)) {
        error = std::string(METRICS_LISTEN_ENV) + ": expected ADDR:PORT or [ADDR]:PORT";
        return OPTIONS_ERROR;
    }
    const char* keyFile = getenv(KEY_FILE_ENV);
    if (keyFile != nullptr && keyFile[0] != '\0') {
        options.m_keyFile = keyFile;
    }
    const char* allow = getenv(ALLOW_PRIVATE_ENV);
    if (allow != nullptr && allow[0] != '\0' && !ParseBool(allow, options.m_allowPrivate)) {
        error = std::string(ALLOW_PRIVATE_ENV) + ": expected 1 or 0";
        return OPTIONS_ERROR;
    }
    return OPTIONS_OK;
}

// The repeatable address flags; the flags replace their variable's list.
struct SAddressFlags {
    // Each turns true at the first use of its flag, which has then cleared the list its variable
    // may have filled.
    bool m_listenGiven = false;
    bool m_stunGiven = false;
    bool m_proxyFromGiven = false;
};

int ApplyAddressFlag(const std::string& name, const char* value, bool& given, std::vector<std::string>& list,
                     std::string& error) {
    // The first use clears the list and later uses append, so "--listen A --listen B" serves A and
    // B and ignores NAT_SERVER_LISTEN.
    if (!given) {
        list.clear();
        given = true;
    }
    // A null value means the flag came last on the command line with nothing after it.
    if (value == nullptr || !ParseListenList(value, list)) {
        error = "--" + name + ": expected a numeric IPv4 or IPv6 address";
        return OPTIONS_ERROR;
    }
    return OPTIONS_OK;
}

// One flag with its value (value is null for a flag without one).
int ApplyFlag(const std::string& name, const char* value, SAddressFlags& given, SServerOptions& options,
              std::string& error) {
    if (name == "listen") {
        return ApplyAddressFlag(name, value, given.m_listenGiven, options.m_listen, error);
    }
    if (name == "stun-address") {
        return ApplyAddressFlag(name, value, given.m_stunGiven, options.m_stunAddresses, error);
    }
    if (name == "proxy-from") {
        if (!given.m_proxyFromGiven) {
            options.m_proxyFrom.clear();  // as the address flags, it replaces its variable's list
            given.m_proxyFromGiven = true;
        }
        if (value == nullptr || !ParseRangeList(value, options.m_proxyFrom)) {
            error = "--proxy-from: expected a numeric address or range (ADDR/BITS)";
            return OPTIONS_ERROR;
        }
        return OPTIONS_OK;
    }
    if (name == "metrics-listen") {
        if (value == nullptr || !ParseAddressPort(value, options.m_metricsAddress, options.m_metricsPort)) {
            error = "--metrics-listen: expected ADDR:PORT or [ADDR]:PORT";
            return OPTIONS_ERROR;
        }
        return OPTIONS_OK;
    }
    if (name == "key-file") {
        if (value == nullptr || value[0] == '\0') {
            error = "--key-file: expected a file name";
            return OPTIONS_ERROR;
        }
        options.m_keyFile = value;
        return OPTIONS_OK;
    }
    // Every name not handled above must be a row of the table.
    const SNumberOption* option = FindNumberOption(name);
    if (option == nullptr) {
        error = "unknown option --" + name + " (see --help)";
        return OPTIONS_ERROR;
    }
    // If parsing fails the field keeps its earlier value, but option parsing stops with this error
    // anyway.
    if (value == nullptr || !ParseUnsigned(value, option->m_min, option->m_max, options.*option->m_field)) {
        error = "--" + name + ": expected a number in " + std::to_string(option->m_min) + ".." +
                std::to_string(option->m_max);
        return OPTIONS_ERROR;
    }
    return OPTIONS_OK;
}

// Settings that are each in range but cannot work together.
int CheckCombination(const SServerOptions& options, std::string& error) {
    // the library shares the connection limit out among the worker threads:
    // a thread with no share could never be stopped
    if (options.m_maxConns < options.m_threads) {
        error = "--max-conns (" + std::to_string(options.m_maxConns) + ") must be at least --threads (" +
                std::to_string(options.m_threads) + ")";
        return OPTIONS_ERROR;
    }
    // The STUN settings are checked only after the connection limit passes.
    return CheckStunSettings(options, error) ? OPTIONS_OK : OPTIONS_ERROR;
}

// --help (or -h) wins over --version; both over everything else.
int InfoRequest(int argc, char** argv) {
    // Scans every argument before anything else is parsed, so "--port x --help" still prints help.
    // It also matches a word that is meant as another flag's value, as in "--key-file --help".
    int request = OPTIONS_OK;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            return OPTIONS_HELP;
        }
        if (arg == "--version") {
            request = OPTIONS_VERSION;
        }
    }
    return request;
}

}  // namespace

// Order: information requests, then the environment, then the flags over it, then the default
// listeners and the combination check. On error, options keeps whatever was set before.
int ParseServerOptions(int argc, char** argv, SServerOptions& options, std::string& error) {
    error.clear();
    int result = InfoRequest(argc, argv);
    if (result != OPTIONS_OK) {
        return result;
    }
    result = ReadEnvironment(options, error);
    if (result != OPTIONS_OK) {
        return result;
    }
    SAddressFlags given;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Every argument must start with "--" and have a name after it; a bare word or a lone "--"
        // is refused.
        if (arg.compare(0, 2, "--") != 0 || arg.size() == 2) {
            error = "unexpected argument " + arg + " (see --help)";
            return OPTIONS_ERROR;
        }
        std::string name = arg.substr(2);
        // These two flags take no value. "--allow-private=1" does not match here; it is split at
        // '=' below and then refused as an unknown option.
        if (name == "allow-private") {
            options.m_allowPrivate = true;
            continue;
        }
        if (name == "insecure-dev-key") {
            options.m_allowDevKey = true;
            continue;
        }
        std::string inlineValue;
        const char* value = nullptr;
        // For "--port=8080", name becomes "port" and value "8080"; the value may be empty or hold
        // further '=' characters. inlineValue keeps the text alive while value points into it.
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name = name.substr(0, eq);
            value = inlineValue.c_str();
        } else if (i + 1 < argc) {
            value = argv[++i];
        }
        result = ApplyFlag(name, value, given, options, error);
        if (result != OPTIONS_OK) {
            return result;
        }
    }
    // STUN alone: no HTTP services, no key needed
    if (options.m_listen.empty() && options.m_stunAddresses.empty()) {
        // Applies only when neither list is set: STUN addresses alone leave m_listen empty, which
        // main reads as STUN alone with no key to load.
        options.m_listen = {"0.0.0.0", "::"};
    }
    return CheckCombination(options, error);
}

// The fixed text covers the flags outside the table; then each table row adds its flag, its help,
// its variable and its default, read from a fresh SServerOptions through m_field.
std::string ServerUsage() {
    std::string text =
        "Usage: natdetect-server [options]\n"
        "Address query (GET /get_addr?upt=TOKEN) and connect-back (GET /tcpconn?http_port=N&upt=TOKEN)\n"
        "services for natdetect. Every flag can also be given by the environment variable shown;\n"
        "a flag wins over its variable.\n\n"
        "  --listen ADDR        numeric address to listen on, repeatable [NAT_SERVER_LISTEN, comma list]\n"
        "                       (default: 0.0.0.0 and ::, or none, HTTP off, with --stun-address)\n"
        "  --stun-address ADDR  a numeric address of this host for the classic STUN server, repeatable\n"
        "                       [NAT_SERVER_STUN_ADDRESS, comma list]: two of one family, or two of\n"
        "                       each; it answers on both, on --stun-port and --stun-alt-port (default:\n"
        "                       no STUN); without --listen it serves STUN alone and needs no key\n"
        "  --key-file FILE      file holding the signing key, 14 lower-case hex characters and at most\n"
        "                       one newline [NAT_SIGN_KEY_FILE]; without it the key is NAT_SIGN_KEY\n"
        "  --insecure-dev-key   without a key, use the public development key built in; anyone can\n"
        "                       then sign requests: for tests only (no variable)\n"
        "  --allow-private      also dial back to loopback, private and link-local requesters\n"
        "                       [NAT_SERVER_ALLOW_PRIVATE=1]; for tests only\n"
        "  --proxy-from CIDR    a load balancer trusted to send a PROXY protocol header (v1 or v2),\n"
        "                       repeatable [NAT_SERVER_PROXY_FROM, comma list]: its connections must\n"
        "                       carry one, others must not (default: none)\n"
        "  --metrics-listen ADDR:PORT\n"
        "                       serve /metrics (Prometheus text format) there, [ADDR]:PORT for IPv6\n"
        "                       [NAT_SERVER_METRICS_LISTEN] (default: off)\n";
    // Holds the two lines of one table entry; snprintf cuts anything longer.
    char line[256];
    SServerOptions defaults;
    for (const SNumberOption& option : g_numberOptions) {
        std::string flag = std::string("--") + option.m_name + " N";
        // The flag and the variable both start at column 24, after two spaces, a 20-wide field and
        // one space.
        snprintf(line, sizeof(line), "  %-20s %s\n  %-20s [%s, default %u]\n", flag.c_str(), option.m_help,
                 "", option.m_env, defaults.*option.m_field);
        text += line;
    }
    text += "  --version            \"natdetect-server VERSION\"; runs nothing\n";
    text += "  --help               this text\n";
    return text;
}
