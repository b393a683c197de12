#include "stun/stund.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/detect_state.h"
#include "base/settings.h"
#include "http/resolve.h"
#include "stun/nat_behaviour.h"
#include "stun/nat_decision.h"
#include "stun/nat_test.h"

namespace {

const int NAME_BUFFER_SIZE = 512;
const long MIN_SERVER_PORT = 1024;
const long MAX_SERVER_PORT = 65534;
const int NO_HAIRPIN_FLAG = 8;
const int PORT_PRESERVED_FLAG = 16;
// "the test failed or gave no type"
const int NO_TYPE_CODE = 7;

int CodeOfResult(int result) {
    switch (result) {
        case NatTestOpen:
            return 0;
        case NatTestFullCone:
            return 1;
        case NatTestRestrictedCone:
            return 2;
        case NatTestPortRestrictedCone:
            return 3;
        case NatTestSymmetric:
            return 4;
        case NatTestFirewalled:
            return 5;
        case NatTestBlocked:
            return 6;
        case NatTestFailed:
            return -1;
        default:
            return NO_TYPE_CODE;
    }
}

// What classifying against one server found beside its code.
struct SServerRun {
    SStunServerReport report;
    SNatBehaviour behaviour;
    StunAddress4 mapped;
};

// stunParseHostName; resolved (when given) tells whether the name gave an
// address, false when it was not looked up.
bool ParseHostName(char* peerName, unsigned int& ip, unsigned short& port, unsigned short defaultPort,
                   bool* resolved) {
    if (resolved != nullptr) {
        *resolved = false;
    }
    char host[NAME_BUFFER_SIZE];
    memset(host, 0, sizeof(host));
    if (peerName != nullptr) {
        strncpy(host, peerName, sizeof(host) - 1);
    }
    long portValue = defaultPort;
    char* colon = strchr(host, ':');
    if (colon != nullptr) {
        *colon = '\0';
        char* end = nullptr;
        portValue = strtol(colon + 1, &end, 10);
        if (end != nullptr && *end != '\0') {
            portValue = defaultPort;
        }
    }
    if (portValue < MIN_SERVER_PORT || portValue > MAX_SERVER_PORT) {
        return false;
    }
    std::string address = GetHostByName(host, false);
    if (address.empty()) {
        address = GetStunFallbackAddress();
    } else if (resolved != nullptr) {
        *resolved = true;
    }
    // no fallback address configured, or not a dotted address: nothing to test
    in_addr parsed{};
    ip = inet_pton(AF_INET, address.c_str(), &parsed) == 1 ? ntohl(parsed.s_addr) : 0;
    port = static_cast<unsigned short>(portValue);
    return true;
}

// stun() for one server, with what it found in out (cleared first).
int ClassifyServer(char* server, unsigned short port, SServerRun& out) {
    memset(&out, 0, sizeof(out));
    out.behaviour = stunDecideBehaviour(NatTestFailed, SNatAnswers());
    StunAddress4 serverAddr;
    memset(&serverAddr, 0, sizeof(serverAddr));
    ParseHostName(server, serverAddr.ip, serverAddr.port, STUN_PORT, &out.report.resolved);
    if (serverAddr.ip == 0) {
        // nothing to test: let the caller ask its fallback server
        return NO_TYPE_CODE;
    }
    // one interface, bound to all local addresses
    StunAddress4 source;
    memset(&source, 0, sizeof(source));
    source.port = port;
    bool preservePort = false;
    bool hairpin = false;
    SNatAnswers answers;
    int result = stunNatType(serverAddr, false, &preservePort, &hairpin, port, &source, &answers);
    out.report.testRan = true;
    out.report.test1Answered = answers.test1Heard;
    out.behaviour = stunDecideBehaviour(result, answers);
    if (answers.test1) {
        out.mapped = source;
    }
    int code = CodeOfResult(result);
    if (code < 0) {
        return code;
    }
    if (!hairpin) {
        code |= NO_HAIRPIN_FLAG;
    }
    if (preservePort) {
        code |= PORT_PRESERVED_FLAG;
    }
    return code;
}

// GetNatType's classification against the server a setting names: the raw
// code (0..7); report and the report's behaviour and mapped address filled.
int ClassifySetting(const std::string& setting, SStunServerReport& report) {
    char name[NAME_BUFFER_SIZE];
    snprintf(name, sizeof(name), "%s", setting.c_str());
    SServerRun run;
    int code = ClassifyServer(name, 0, run) & 7;
    report = run.report;
    report.asked = true;
    g_stunReport.behaviour = run.behaviour;
    g_stunReport.mapped = run.mapped;
    return code;
}

}  // namespace

SStunReport g_stunReport;

bool stunParseHostName(char* peerName, unsigned int& ip, unsigned short& port, unsigned short defaultPort) {
    return ParseHostName(peerName, ip, port, defaultPort, nullptr);
}

bool stunParseServerName(char* name, StunAddress4& addr) {
    bool ok = stunParseHostName(name, addr.ip, addr.port, STUN_PORT);
    if (!ok) {
        addr.port = 0xFFFF;
    }
    return ok;
}

int stun(char* server, unsigned short port) {
    SServerRun run;
    return ClassifyServer(server, port, run);
}

int GetNatType() {
    memset(&g_stunReport, 0, sizeof(g_stunReport));
    g_stunReport.behaviour = stunDecideBehaviour(NatTestFailed, SNatAnswers());
    g_NATtype = ClassifySetting(GetStunServerSetting(), g_stunReport.primary);
    if (g_NATtype >= 6) {
        g_NATtype = ClassifySetting(GetStunFallbackSetting(), g_stunReport.fallback);
    }
    return g_NATtype;
}
