#include "app/detect_run.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "app/detect_addr_query.h"
#include "app/detect_findings.h"
#include "app/detect_overlap.h"
#include "app/detect_pcp.h"
#include "app/firewall.h"
#include "app/firewall_exec.h"
#include "app/firewall_permission.h"
#include "app/signal_cleanup.h"
#include "app/signal_log.h"
#include "base/address.h"
#include "base/base_sock.h"
#include "base/base_time.h"
#include "base/detect_state.h"
#include "base/log.h"
#include "base/random_number.h"
#include "base/settings.h"
#include "http/connect_back_outcome.h"
#include "http/service_request.h"
#include "stun/nat_behaviour.h"
#include "stun/nat_test.h"
#include "stun/stund.h"
#include "upnp/upnp.h"

namespace {

const char* const COMPONENT_VERSION = "1.0.30";
const int ATTEMPTS = 2;
const int LISTEN_BACKLOG = 5;
const int ACCEPT_TRIES = 50;
const useconds_t ACCEPT_PAUSE = 100000;
const int UPNP_PORT_TAKEN = 4;

// Settings read once at the start of a run.
struct SRunSettings {
    std::string addrQueryUrl;
    std::string connectBackUrl;
    std::string signKey;  // secret: never logged
};

// The two sockets of a run.
struct SRunSockets {
    int listenSock = -1;
    int querySock = -1;
};

// What one attempt leads to.
enum EAttemptEnd { ATTEMPT_RETRY, ATTEMPT_FINISH };

// Whether this run has noted the signal that stopped it.
bool g_stopNoted = false;

// Once a signal interrupted the run (see g_runStopSignal): adds the clean-up's
// lines to the detail log and says so, once.
void NoteStopSignal() {
    int stop = g_runStopSignal.load();
    if (stop == 0 || g_stopNoted) {
        return;
    }
    g_stopNoted = true;
    std::string handlerLines;
    AppendHandlerLog(handlerLines);
    AppendDetailLog(handlerLines);
    _OUTPUT(LOG_RESULT, "run stopped by signal %d\n", stop);
}

// true once a signal interrupted the run: its rules and mapping are gone, so
// it takes no further step.
bool RunStopped() {
    NoteStopSignal();
    return g_runStopSignal.load() != 0;
}

void CloseRunSockets(SRunSockets& socks) {
    if (socks.listenSock >= 0) {
        CloseSocket(socks.listenSock);
        socks.listenSock = -1;
    }
    if (socks.querySock >= 0) {
        CloseSocket(socks.querySock);
        socks.querySock = -1;
    }
}

uint16_t PickListenPort() {
    if (g_specialPort != 0) {
        return g_specialPort;
    }
    return static_cast<uint16_t>(NextRandom() % 3000 + 1024);
}

USocketAddr MakeListenAddr(uint16_t port) {
    USocketAddr addr;
    if (g_useIpv6) {
        addr.addr6.sin6_family = AF_INET6;
        addr.addr6.sin6_port = htons(port);
        addr.addr6.sin6_addr = in6addr_any;
    } else {
        addr.addr4.sin_family = AF_INET;
        addr.addr4.sin_port = htons(port);
        addr.addr4.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    return addr;
}

bool SetReusePort(int sock) {
    int on = 1;
    return setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) == 0;
}

// The listening socket on addr, non-blocking; -1 when it cannot be bound
// (bindError then holds errno of the bind).
int OpenListenSocket(const USocketAddr& addr, int& bindError) {
    bindError = 0;
    int sock = QpSocket(addr.addr.sa_family, SOCK_STREAM, IPPROTO_TCP, false);
    // Set before bind as well: a connection this process accepted on the port
    // and closed first lingers in TIME_WAIT, and without the option a fixed
    // port could not be bound again until it is gone.
    bool reusable = SetReusePort(sock);
    (void)reusable;
    if (addr.addr.sa_family == AF_INET6) {
        // IPv6 only: an IPv4 connection (seen as ::ffff:a.b.c.d, which no LAN
        // test recognises) must not count as one from the internet
        int v6only = 1;
        if (setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)) != 0) {
            _OUTPUT(LOG_TRACE, "v6only error = %s\n", strerror(errno));
        }
    }
    if (bind(sock, &addr.addr, addr.Size()) != 0) {
        bindError = errno;
        _OUTPUT(LOG_TRACE, "bind port %d fail,error = %s\n", addr.Port(), strerror(errno));
        if (sock >= 0) {
            CloseSocket(sock);
        }
        return -1;
    }
    int listened = listen(sock, LISTEN_BACKLOG);
    (void)listened;
    if (!SetReusePort(sock)) {
        _OUTPUT(LOG_TRACE, "reuseaddr error = %s\n", strerror(errno));
    }
    SetNonBlock(sock);
    return sock;
}

// The socket the address query leaves from, bound to the listen port. Returns
// the descriptor; bound is false when the bind failed.
int OpenQuerySocket(const USocketAddr& addr, bool& bound) {
    int sock = QpSocket(addr.addr.sa_family, SOCK_STREAM, IPPROTO_TCP, false);
    if (!SetReusePort(sock)) {
        _OUTPUT(LOG_TRACE, "reuseaddr2 error = %s", strerror(errno));
    }
    bound = bind(sock, &addr.addr, addr.Size()) == 0;
    if (!bound) {
        _OUTPUT(LOG_TRACE, "getPortSock bind error = %s\n", strerror(errno));
    }
    return sock;
}

// Asks the connect-back service to connect; false (with the hint set) when the
// attempt ends without waiting for a connection. Every request also asks how
// the service's connect-back ended: mayArrive stays true unless each of them
// reported a dial that ended without a connection.
bool RequestConnectBack(uint16_t listenPort, uint16_t extPort, int upnpResult, const SRunSettings& settings,
                        int& hint, bool& mayArrive) {
    const char* url = settings.connectBackUrl.c_str();
    const char* key = settings.signKey.c_str();
    int dial = DIAL_NOT_REPORTED;
    mayArrive = false;
    // the port the router opened first, when the address query saw another
    uint16_t routerPort = upnpResult == 0 ? listenPort : g_runReport.mappedPort;
    if (routerPort != 0 && extPort != routerPort && !IsLANIP(g_finalRouterWanIp)) {
        int ignored = NotifyConnectDetect(routerPort, url, key, &dial);
        (void)ignored;
        mayArrive = !DialEndedWithout(dial);
    }
    int outcome = NotifyConnectDetect(extPort, url, key, &dial);
    if (outcome == 1 && !RunStopped()) {
        mayArrive = true;  // the failed request's connect-back may still be under way
        outcome = NotifyConnectDetect(extPort, url, key, &dial);
    }
    mayArrive = mayArrive || !DialEndedWithout(dial);
    if (outcome == 1) {
        hint = HINT_CONNECT_FAIL;
        _OUTPUT(LOG_TRACE, "ConnDetect http request fail.Please check your network!");
        return false;
    }
    if (outcome >= 2) {
        hint = HINT_CONNECT_STATUS;
        _OUTPUT(LOG_TRACE, "ConnDetect status not 200 OK.Please check your local time!");
        return false;
    }
    return true;
}

// Waits up to 50 x 100 ms for a connection on the listening socket; when the
// service reported that no connection can come (mayArrive false), it looks
// once. A connection from a public address makes the final NAT code 0.
void WaitForConnection(int listenSock, bool mayArrive, int& hint) {
    for (int i = 0; i < ACCEPT_TRIES && !RunStopped(); ++i) {
        USocketAddr peer;
        socklen_t len = sizeof(peer);
        int conn = accept(listenSock, &peer.addr, &len);
        if (conn < 0 && !mayArrive) {
            _OUTPUT(LOG_TRACE, "ConnDetect outcome: no connection can come, accept wait ended\n");
            break;
        }
        if (conn < 0) {
            usleep(ACCEPT_PAUSE);
            continue;
        }
        std::string peerText = IpToStr(&peer.addr);
        g_runReport.connectionArrived = true;
        g_runReport.connectionFrom = peerText;
        g_runReport.connectionFromPort = peer.Port();
        if (IsLANIP(peerText.c_str())) {
            _OUTPUT(LOG_RESULT, "Accept connection from lanip %s_%d,your router changes the source ip\n",
                    peerText.c_str(), peer.Port());
            hint = HINT_LAN_PEER;
        } else {
            _OUTPUT(LOG_RESULT, "Accept connection from outside %s_%d successful,finally nat change to 0\n",
                    peerText.c_str(), peer.Port());
            g_NATtype = 0;
            g_runReport.connectionPublic = true;
        }
        CloseSocket(conn);
        return;
    }
    _OUTPUT(LOG_RESULT, "Accept connection from outside fail\n");
}

// Counts one insert of a rule into the host's own packet filter for the
// report's host_firewall.
void NoteFirewallInsert(bool inserted) {
    g_runReport.firewallTried = true;
    if (!inserted) {
        g_runReport.firewallFailed = true;
    }
}

static_assert(STUN_MAPPING_UNKNOWN == NATDETECT_MAPPING_UNKNOWN &&
                  STUN_MAPPING_NO_NAT == NATDETECT_MAPPING_NO_NAT &&
                  STUN_MAPPING_ENDPOINT_INDEPENDENT == NATDETECT_MAPPING_ENDPOINT_INDEPENDENT &&
                  STUN_MAPPING_ADDRESS_DEPENDENT == NATDETECT_MAPPING_ADDRESS_DEPENDENT &&
                  STUN_MAPPING_ADDRESS_AND_PORT_DEPENDENT == NATDETECT_MAPPING_ADDRESS_AND_PORT_DEPENDENT,
              "the C interface's mapping values are the classifier's");
static_assert(STUN_FILTERING_UNKNOWN == NATDETECT_FILTERING_UNKNOWN &&
                  STUN_FILTERING_ENDPOINT_INDEPENDENT == NATDETECT_FILTERING_ENDPOINT_INDEPENDENT &&
                  STUN_FILTERING_ADDRESS_DEPENDENT == NATDETECT_FILTERING_ADDRESS_DEPENDENT &&
                  STUN_FILTERING_ADDRESS_AND_PORT_DEPENDENT == NATDETECT_FILTERING_ADDRESS_AND_PORT_DEPENDENT,
              "the C interface's filtering values are the classifier's");
static_assert(STUN_NOT_MEASURED == -1 && STUN_MEASURED_NO == 0 && STUN_MEASURED_YES == 1,
              "null, false and true of the views");

// The NAT type test's two UDP ports are open in the host's own filter while
// it runs: a stateful filter would drop the answers of tests II and III,
// which come from another address or port, and the NAT would read stricter.
void OpenStunTestPorts(unsigned short firstPort, unsigned short secondPort) {
    NoteFirewallInsert(OpenUdpTestPorts(firstPort, secondPort));
}

void CloseStunTestPorts(unsigned short firstPort, unsigned short secondPort) {
    (void)firstPort;
    (void)secondPort;
    CloseUdpTestPorts();
}

// What the classification found, into the run's report.
void CopyStunReport() {
    const SStunReport& stun = g_stunReport;
    g_runReport.mapping = stun.behaviour.mapping;
    g_runReport.filtering = stun.behaviour.filtering;
    g_runReport.portPreserved = stun.behaviour.portPreserved;
    g_runReport.hairpin = stun.behaviour.hairpin;
    g_runReport.stunMappedIp = stun.mapped.ip != 0 ? htonl(stun.mapped.ip) : 0;
    for (const SStunServerReport* server : {&stun.primary, &stun.fallback}) {
        if (!server->asked || !server->testRan) {
            continue;
        }
        g_runReport.stunRan = true;
        g_runReport.stunResolvedTested = g_runReport.stunResolvedTested || server->resolved;
        g_runReport.stunAnswered = g_runReport.stunAnswered || server->test1Answered;
    }
}

// The classification's thread: GetNatType (g_NATtype and g_stunReport, read
// by the run once it has joined the thread).
void ClassifyNatStep() {
    int code = GetNatType();
    (void)code;
}

// Whether a classification started by StartClassification is still to be joined.
bool g_classifying = false;

// Chooses the local address and starts the STUN classification beside the
// rest of the run, with the test's ports open in the host's own filter (when
// the process may change it).
void StartClassification() {
    GetLocalIP();
    if (!g_runReport.firewallSkipped) {
        g_stunPortsOpenedHook = OpenStunTestPorts;
        g_stunPortsClosingHook = CloseStunTestPorts;
    }
    g_classifying = true;
    StartBeside(ClassifyNatStep);
}

// Once the classification has ended: the raw code, its report and its line.
// Does nothing when none is to be joined.
void FinishClassification() {
    if (!g_classifying) {
        return;
    }
    g_classifying = false;
    FinishBeside();
    g_stunPortsOpenedHook = nullptr;
    g_stunPortsClosingHook = nullptr;
    CopyStunReport();
    g_rawNat = g_NATtype;
    _OUTPUT(LOG_RESULT, "local ip is %s,rawNat = %d\n", IpInt2Str(static_cast<int>(g_iLocalIP)).c_str(),
            g_rawNat);
}

// The findings of the run, decided and logged once it is over.
void FinishFindings() {
    SFindingsContext context;
    context.ipv6 = g_useIpv6;
    context.localIp = g_useIpv6 ? 0 : g_iLocalIP;
    context.publicIp = g_publicIp;
    DecideFindings(g_runReport, context);
    LogFindings(g_runReport, context);
}

// Without CAP_NET_ADMIN the run inserts no rule (and removes none): it says
// so once, and everything else goes on as an ordinary user.
void NoteFirewallPermission() {
    g_runReport.firewallSkipped = !FirewallCommandsPermitted();
    if (g_runReport.firewallSkipped) {
        _OUTPUT(LOG_TRACE,
                "firewall rules skipped: no CAP_NET_ADMIN (not root), the host's own filter stays as it is; "
                "run as root to open the test's ports in it");
    }
}

// A service URL that is still the built-in placeholder: said once, plainly.
// Without the connect-back service the reachability test cannot be made.
void NoteUnsetServices() {
    std::string names;
    std::string host;
    const int services[] = {NATDETECT_SERVICE_ADDR_QUERY, NATDETECT_SERVICE_CONNECT_BACK};
    const int settings[] = {SETTING_ADDR_URL, SETTING_CONNECT_URL};
    g_runReport.unsetServices = 0;
    for (int i = 0; i < 2; ++i) {
        std::string placeholder = PlaceholderHost(settings[i]);
        if (!placeholder.empty()) {
            g_runReport.unsetServices |= services[i];
            names += std::string(names.empty() ? "" : " and ") + SettingName(settings[i]);
            host = placeholder;
        }
    }
    if (g_runReport.unsetServices == 0) {
        return;
    }
    bool untested = (g_runReport.unsetServices & NATDETECT_SERVICE_CONNECT_BACK) != 0;
    _OUTPUT(LOG_TRACE,
            "services not set up: %s still name%s the built-in placeholder %s, which never resolves; run a "
            "natdetect-server of your own (natdetect-server(8)) and set NAT_ADDR_URL, NAT_CONNECT_URL and "
            "NAT_SIGN_KEY%s",
            names.c_str(), names.find(" and ") == std::string::npos ? "s" : "", host.c_str(),
            untested ? "; reachability is not tested" : "");
}

// One attempt with a fresh listen port.
EAttemptEnd RunAttempt(const SRunSettings& settings, SRunSockets& socks, int& hint) {
    CloseRunSockets(socks);
    uint16_t listenPort = PickListenPort();
    uint16_t extPort = listenPort;
    int upnpResult = 0;
    g_runReport.listenPort = listenPort;
    g_runReport.mapMethod = MAP_METHOD_NONE;
    g_runReport.mappedPort = 0;
    g_runReport.listenPortBusy = false;
    if (!g_useIpv6 && IsLANIP(g_iLocalIP)) {
        upnpResult = MapPortOnGateway(listenPort, hint);
        if (upnpResult == UPNP_PORT_TAKEN) {
            return ATTEMPT_RETRY;
        }
    }
    // everything from here on needs the raw code or must follow the STUN test
    FinishClassification();
    USocketAddr listenAddr = MakeListenAddr(listenPort);
    int bindError = 0;
    socks.listenSock = OpenListenSocket(listenAddr, bindError);
    if (socks.listenSock < 0) {
        if (bindError == EADDRINUSE) {
            g_runReport.listenPortBusy = true;
            _OUTPUT(LOG_TRACE,
                    "listen port %d is already in use on this host: natdetect tests a temporary listener of "
                    "its own, not a service of yours; set PORT to a free port (or leave it unset)",
                    listenPort);
        }
        return ATTEMPT_RETRY;
    }
    if (RunStopped()) {
        return ATTEMPT_FINISH;
    }
    if (!g_runReport.firewallSkipped) {
        NoteFirewallInsert(AddIptables(listenPort, g_iptablesUndoCommand));
    }
    bool bound = false;
    socks.querySock = OpenQuerySocket(listenAddr, bound);
    if (!bound) {
        hint = HINT_QUERY_BIND;
    } else if (!QueryExternalAddr(socks.querySock, settings.addrQueryUrl, settings.signKey, extPort)) {
        _OUTPUT(LOG_TRACE, "getExtPortResult false");
    } else {
        g_runReport.externalPort = extPort;
        g_runReport.addrQueryAnswered = true;
    }
    bool mayArrive = true;
    if (!RunStopped() && RequestConnectBack(listenPort, extPort, upnpResult, settings, hint, mayArrive)) {
        WaitForConnection(socks.listenSock, mayArrive, hint);
    }
    return ATTEMPT_FINISH;
}

}  // namespace

int MapPortOnGateway(uint16_t port, int& hint) {
    int result = 0;
    {
        CUpnp upnp;
        result = upnp.Search(port, port, g_specialGatewayIp, false);
    }
    if (result == 0) {
        g_runReport.mapMethod = MAP_METHOD_UPNP;
        g_runReport.mappedPort = port;
    } else if (result != UPNP_PORT_TAKEN) {
        // a gateway without UPnP may still speak PCP or NAT-PMP; a port
        // mapped that way leaves nothing to hint at
        bool mapped = MapPortThroughPcp(port);
        if (mapped) {
            return result;
        }
        if (g_upnpLevels != 1) {
            hint = HINT_UPNP_LEVELS;
        } else if (result == 1) {
            hint = HINT_UPNP_NO_MAPPING;
        }
    }
    return result;
}

int GetFinalNat(int& finalNat) {
    // the undo of an earlier run's rule was run when that run ended: this run
    // runs only the undo of a rule of its own
    g_iptablesUndoCommand.clear();
    for (int slot = 0; slot < UNDO_SLOT_COUNT; ++slot) {
        ClearUndoCommand(slot);
    }
    g_stopNoted = false;
    RegisterSignals();
    DelExpiredIptables();
    g_detailLog.clear();
    g_publicIp.clear();
    g_rawNat = -1;
    g_runReport = SRunReport();
    g_runReport.startMs = GetTickCount();
    _OUTPUT(LOG_RESULT, "Build at %s %s,ver = %s", __DATE__, __TIME__, COMPONENT_VERSION);

    SRunSettings settings;
    settings.addrQueryUrl = GetAddrQueryUrlSetting();
    settings.connectBackUrl = GetConnectBackUrlSetting();
    settings.signKey = GetSignKeySetting();
    NoteFirewallPermission();
    NoteUnsetServices();

    SeedRandom(static_cast<unsigned>(time(nullptr)));
    if (!g_useIpv6) {
        // the classification runs beside the gateway mapping of the first
        // attempt(s), joined before the listen socket (FinishClassification)
        StartClassification();
    }
    SRunSockets socks;
    int hint = HINT_NONE;
    for (int attempt = 0; attempt < ATTEMPTS && !RunStopped(); ++attempt) {
        if (RunAttempt(settings, socks, hint) == ATTEMPT_FINISH) {
            break;
        }
    }
    FinishClassification();

    CloseRunSockets(socks);
    DeleteRunMapping();
    // a rule that the signal clean-up removed is not removed twice
    DelAllIptables(StoredUndoRanInHandler(UNDO_TCP_RULE) ? std::string() : g_iptablesUndoCommand);
    NoteStopSignal();
    FinishFindings();
    finalNat = g_NATtype;
    g_runReport.hint = hint;
    g_runReport.durationMs = GetTickCount() - g_runReport.startMs;
    _OUTPUT(LOG_RESULT, "finalNat = %d,hintResult = %d,publicIp = %s", finalNat, hint, g_publicIp.c_str());
    return hint;
}
