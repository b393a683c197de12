// The SSDP search of a mapping pass: two cycles, each asking for the WAN PPP and
// the WAN IP connection service (multicast unless the caller named the
// gateways, and unicast to every gateway) and handling the answers as they come.
//
// A device on the LAN may answer every search with hundreds of datagrams. So
// that such a flood never keeps a gateway's answer from being read, each
// gateway is searched from a socket of its own that the kernel lets only that
// gateway's datagrams into, and those sockets are read before the shared one,
// which sends the multicast requests and hears every device.
//
// A gateway with no SSDP listener usually says so: its host answers the
// unicast search with ICMP "port unreachable", which the gateway's own socket
// is asked to report. That gateway's wait ends at once. When every gateway
// searched has said so and the multicast group was not asked, nothing else can
// answer and the search ends. When the group was asked, it gets one whole
// cycle, up to its second of silence, for whatever other device (or a gateway
// that listens on the group alone) answers there: the first cycle runs in
// full, and the second, which would only ask the same again, is left out (or,
// when the refusals come only then, ends with them). A gateway that stays
// silent keeps the full waits: silence proves nothing.
//
// A run that repeats the last one (the command's second run) sends the same
// requests, but where the last run's search here got no answer at all, a
// short silence ends it (base/run_memory.h), until an answer comes.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/base_sock.h"
#include "base/base_time.h"
#include "base/log.h"
#include "base/run_memory.h"
#include "base/udp_refusal.h"
#include "upnp/ssdp_answer.h"
#include "upnp/upnp.h"

int g_ssdpCycleLimitMs = UPNP_SSDP_CYCLE_LIMIT_MS;

namespace {

const char* const kPppService = "urn:schemas-upnp-org:service:WANPPPConnection:1";
const char* const kIpService = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The sockets of one search.
struct SSearchSockets {
    int shared = -1;                                   // multicast requests; hears every device
    std::vector<std::pair<std::string, int>> targets;  // each gateway and the socket it is searched from
    std::vector<int> reading;                          // sockets to read, in order of precedence
    std::vector<int> owned;                            // opened by the search, closed at its end
};

// What one search knows as it goes.
struct SSearchState {
    bool multicast = false;         // the multicast group is asked too
    bool groupHeard = false;        // ... and a whole cycle has waited for its answers
    bool shortened = false;         // the last run proved that nothing answers here
    bool answered = false;          // an answer reached the answer handling
    std::set<std::string> seen;     // LOCATION + ST of every answer handled in this pass
    std::set<std::string> refused;  // gateways whose host said that nothing listens at the SSDP port
};

// How a cycle's receiving ended.
enum ECycleEnd { CYCLE_OVER, CYCLE_PASS_SETTLED, CYCLE_PASS_TIME_UP };

// What a wait on the search's sockets brought: a datagram or an error report
// on the socket at index, or nothing (index -1).
struct SSocketEvent {
    int index = -1;
    bool report = false;
};

// The silence that ends a cycle: short in a repeat whose search the last run
// proved unanswered, until an answer comes.
int SilenceMs(const SSearchState& state) {
    return state.shortened && !state.answered ? RUN_REPEAT_WAIT_MS : UPNP_SSDP_SILENCE_MS;
}

// The search's targets as the run memory keys them: the gateways, and
// whether the multicast group is asked.
std::string SearchTargets(const std::set<std::string>& gateways, bool multicast) {
    std::string targets = multicast ? "multicast" : "unicast";
    for (const std::string& gateway : gateways) {
        targets += " " + gateway;
    }
    return targets;
}

// Lets only datagrams from ip (network order) into fd, whatever their source
// port: a socket connected to the gateway's port 1900 would shut out gateways
// that answer from another port, which the device architecture allows.
bool AcceptOnlyFrom(int fd, uint32_t ip) {
    sock_filter code[] = {
        // the IPv4 source address, read relative to the network header
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF + 12)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(ip), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),  // the whole datagram
        BPF_STMT(BPF_RET | BPF_K, 0),            // dropped
    };
    sock_fprog program;
    program.len = sizeof(code) / sizeof(code[0]);
    program.filter = code;
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) == 0;
}

// The gateways' own sockets, read first, then the shared one. A gateway whose
// socket cannot be opened is searched from the shared socket.
SSearchSockets OpenSearchSockets(CUpnp& upnp, int shared) {
    SSearchSockets sockets;
    sockets.shared = shared;
    for (const std::string& gateway : upnp.m_gateways) {
        int fd = upnp.InitSocket();
        if (fd >= 0 && !AcceptOnlyFrom(fd, inet_addr(gateway.c_str()))) {
            // still shielded by its port, which only the gateway learns
            _OUTPUT(LOG_TRACE, "%s filter for %s error %d", "DoUpnp", gateway.c_str(), errno);
        }
        if (fd >= 0 && !ReportRefusals(fd)) {
            // the gateway keeps the full waits
            _OUTPUT(LOG_TRACE, "%s error reports for %s error %d", "DoUpnp", gateway.c_str(), errno);
        }
        if (fd >= 0) {
            sockets.owned.push_back(fd);
            sockets.reading.push_back(fd);
        }
        sockets.targets.emplace_back(gateway, fd >= 0 ? fd : shared);
    }
    sockets.reading.push_back(shared);
    return sockets;
}

void CloseSearchSockets(SSearchSockets& sockets) {
    for (int fd : sockets.owned) {
        CloseSocket(fd);
    }
    sockets.owned.clear();
}

// Notes the gateways among refusals (taken from a gateway's own socket).
void NoteRefusals(const std::vector<SUdpRefusal>& refusals, const SSearchSockets& sockets,
                  SSearchState& state) {
    for (const SUdpRefusal& refusal : refusals) {
        for (const auto& target : sockets.targets) {
            if (refusal.port == UPNP_SSDP_PORT && refusal.ip == inet_addr(target.first.c_str()) &&
                state.refused.insert(target.first).second) {
                _OUTPUT(LOG_TRACE, "%s gateway %s:%d port unreachable,nothing listens there", "DoUpnp",
                        target.first.c_str(), UPNP_SSDP_PORT);
            }
        }
    }
}

// true when every gateway was searched from a socket of its own and has said
// that nothing listens at the SSDP port.
bool EveryGatewayRefused(const SSearchSockets& sockets, const SSearchState& state) {
    for (const auto& target : sockets.targets) {
        if (target.second == sockets.shared || state.refused.count(target.first) == 0) {
            return false;
        }
    }
    return !sockets.targets.empty();
}

// true when no answer can come any more: every gateway refused, and the
// multicast group was not asked or has had a whole cycle.
bool NothingLeftToHear(const SSearchSockets& sockets, const SSearchState& state) {
    return EveryGatewayRefused(sockets, state) && (!state.multicast || state.groupHeard);
}

// Sends text to address at the SSDP port from fd; on a gateway's own socket
// the refusals it has reported meanwhile are noted on the way.
bool SendTo(const SSearchSockets& sockets, int fd, const char* text, const char* address,
            SSearchState& state) {
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(UPNP_SSDP_PORT);
    to.sin_addr.s_addr = inet_addr(address);
    if (fd == sockets.shared) {
        return sendto(fd, text, strlen(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) >= 0;
    }
    std::vector<SUdpRefusal> refusals;
    ssize_t sent = SendToReporting(fd, text, strlen(text), to, refusals);
    int error = errno;
    NoteRefusals(refusals, sockets, state);
    errno = error;
    return sent >= 0;
}

// Sends the search for serviceType; lineMulticast and lineUnicast name the call
// sites in the failure log. false when a send failed.
bool SendSearch(const SSearchSockets& sockets, SSearchState& state, const char* serviceType,
                int lineMulticast, int lineUnicast) {
    char request[1024];
    memset(request, 0, sizeof(request));
    snprintf(request, sizeof(request),
             "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 6\r\nST: "
             "%s\r\n\r\n",
             serviceType);
    if (state.multicast && !SendTo(sockets, sockets.shared, request, UPNP_SSDP_GROUP, state)) {
        _OUTPUT(LOG_TRACE, "%s_%d sendto errno %d,server = %s:%d\n", "DoUpnp", lineMulticast, errno,
                UPNP_SSDP_GROUP, UPNP_SSDP_PORT);
        return false;
    }
    for (const auto& target : sockets.targets) {
        if (!SendTo(sockets, target.second, request, target.first.c_str(), state)) {
            _OUTPUT(LOG_TRACE, "%s_%d sendto errno %d,server = %s:%d\n", "DoUpnp", lineUnicast, errno,
                    target.first.c_str(), UPNP_SSDP_PORT);
            return false;
        }
    }
    return true;
}

// Waits at most waitMs for a datagram or an error report on the sockets that
// have not reached the cycle's cap of datagrams; the first one in order of
// precedence that has something, reports before datagrams.
SSocketEvent WaitForEvent(const std::vector<int>& fds, const std::vector<int>& taken, int waitMs) {
    std::vector<pollfd> polled;
    std::vector<size_t> index;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (taken[i] < UPNP_SSDP_CYCLE_DATAGRAMS_MAX) {
            pollfd pfd;
            pfd.fd = fds[i];
            pfd.events = POLLIN;
            pfd.revents = 0;
            polled.push_back(pfd);
            index.push_back(i);
        }
    }
    SSocketEvent event;
    if (polled.empty() || poll(polled.data(), polled.size(), std::max(waitMs, 0)) <= 0) {
        return event;
    }
    for (short wanted : {POLLERR, POLLIN}) {
        for (size_t i = 0; i < polled.size(); ++i) {
            if ((polled[i].revents & wanted) != 0) {
                event.index = static_cast<int>(index[i]);
                event.report = wanted == POLLERR;
                return event;
            }
        }
    }
    return event;
}

// Receives one datagram from fd, examines it and hands an accepted, new
// answer to the answer handling; true when that ends the pass.
bool TakeDatagram(CUpnp& upnp, int fd, SSearchState& state, int& result) {
    char datagram[UPNP_SOAP_SIZE];
    memset(datagram, 0, sizeof(datagram));
    sockaddr_in from;
    memset(&from, 0, sizeof(from));
    socklen_t fromLength = sizeof(from);
    ssize_t n = recvfrom(fd, datagram, sizeof(datagram) - 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                         &fromLength);
    if (n <= 0) {
        return false;
    }
    std::string sender = IpInt2Str(static_cast<int>(from.sin_addr.s_addr));
    _OUTPUT(LOG_TRACE, "%s_%d recvfrom %s = %s", "DoUpnp", 890, sender.c_str(), datagram);
    SSsdpAnswer answer;
    if (!ParseSsdpAnswer(datagram, from.sin_addr.s_addr, answer)) {
        return false;
    }
    std::string key = std::string(answer.location) + answer.st;
    if (!state.seen.insert(key).second) {
        return false;
    }
    state.answered = true;
    return upnp.HandleAnswer(answer, result);
}

// Takes the error reports waiting on fd and notes the refusals among them.
void TakeReports(int fd, const SSearchSockets& sockets, SSearchState& state) {
    std::vector<SUdpRefusal> refusals;
    TakeRefusals(fd, refusals);
    NoteRefusals(refusals, sockets, state);
}

// Takes what event brought: the reports waiting on its socket, or its
// datagram (counted against the socket's cap). true when the datagram's
// answer ended the pass.
bool TakeEvent(CUpnp& upnp, const SSearchSockets& sockets, const SSocketEvent& event, std::vector<int>& taken,
               SSearchState& state, int& result) {
    size_t at = static_cast<size_t>(event.index);
    if (event.report) {
        TakeReports(sockets.reading[at], sockets, state);
        return false;
    }
    ++taken[at];
    return TakeDatagram(upnp, sockets.reading[at], state, result);
}

// Milliseconds left of the pass; 0 when its time is up.
int64_t PassLeft(const CUpnp& upnp) {
    if (upnp.m_passDeadline == 0) {
        return UPNP_PASS_LIMIT_MS;  // no pass running (tests that search alone)
    }
    return std::max<int64_t>(upnp.m_passDeadline - GetTickCount(), 0);
}

// Receives the answers of one cycle. A cycle ends at a silence (one second,
// SilenceMs) after its requests or its last datagram; error reports do not
// count as datagrams, but once nothing is left to hear the cycle ends at once.
// A device that never falls silent must not hold it: the time spent waiting
// is capped. The time spent handling answers does not count, so answers that
// queue up while a slow gateway is handled are all read. A device that floods
// a socket must not hold it either: the datagrams taken from each socket are
// capped, and a socket at its cap is not read again in this cycle.
ECycleEnd ReceiveCycle(CUpnp& upnp, const SSearchSockets& sockets, SSearchState& state, int& result) {
    const std::vector<int>& fds = sockets.reading;
    std::vector<int> taken(fds.size(), 0);
    int64_t waited = 0;
    int64_t silenceEnd = GetTickCount() + SilenceMs(state);
    while (waited < g_ssdpCycleLimitMs) {
        int64_t passLeft = PassLeft(upnp);
        if (passLeft == 0) {
            return CYCLE_PASS_TIME_UP;
        }
        int64_t before = GetTickCount();
        if (before >= silenceEnd || NothingLeftToHear(sockets, state)) {
            return CYCLE_OVER;
        }
        SSocketEvent event = WaitForEvent(fds, taken,
                                          static_cast<int>(std::min<int64_t>(
                                              {g_ssdpCycleLimitMs - waited, silenceEnd - before, passLeft})));
        waited += GetTickCount() - before;
        if (event.index < 0) {
            return PassLeft(upnp) == 0 ? CYCLE_PASS_TIME_UP : CYCLE_OVER;
        }
        if (TakeEvent(upnp, sockets, event, taken, state, result)) {
            return CYCLE_PASS_SETTLED;
        }
        if (!event.report) {
            silenceEnd = GetTickCount() + SilenceMs(state);
        }
    }
    // the cap ended the cycle: the answers already queued are still read
    // (bounded in number), so none is thrown away unread
    for (int queued = 0; queued < UPNP_SSDP_QUEUED_MAX && PassLeft(upnp) > 0; ++queued) {
        SSocketEvent event = WaitForEvent(fds, taken, 0);
        if (event.index < 0) {
            break;
        }
        if (TakeEvent(upnp, sockets, event, taken, state, result)) {
            return CYCLE_PASS_SETTLED;
        }
    }
    return PassLeft(upnp) == 0 ? CYCLE_PASS_TIME_UP : CYCLE_OVER;
}

}  // namespace

void (*g_ssdpSearchSentHook)() = nullptr;

void CUpnp::RunSsdpSearch(int fd, bool gatewaysGiven, int& result) {
    SSearchState state;
    state.multicast = !gatewaysGiven;
    std::string targets = SearchTargets(m_gateways, state.multicast);
    int64_t ageMs = 0;
    state.shortened = NoAnswerProven(NO_ANSWER_SSDP, m_localIp, targets, ageMs);
    if (state.shortened) {
        _OUTPUT(LOG_TRACE,
                "%s the last run's search here got no answer %lld ms ago,%d ms of silence end this one",
                "DoUpnp", static_cast<long long>(ageMs), RUN_REPEAT_WAIT_MS);
    }
    SSearchSockets sockets = OpenSearchSockets(*this, fd);
    bool ranOut = false;  // both cycles (or all that were needed) ran without settling the pass
    for (int cycle = 0; cycle < 2; ++cycle) {
        if (cycle == 1 && EveryGatewayRefused(sockets, state)) {
            _OUTPUT(LOG_TRACE, "%s every gateway refused the search,no second cycle", "DoUpnp");
            ranOut = true;
            break;
        }
        if (cycle == 1 && state.shortened && !state.answered) {
            ranOut = true;  // a repeat's search that is still unanswered asks once
            break;
        }
        ECycleEnd end = CYCLE_PASS_TIME_UP;
        if (PassLeft(*this) > 0) {
            if (!SendSearch(sockets, state, kPppService, 838, 851) ||
                !SendSearch(sockets, state, kIpService, 863, 875)) {
                break;
            }
            if (cycle == 0 && g_ssdpSearchSentHook != nullptr) {
                g_ssdpSearchSentHook();
            }
            end = ReceiveCycle(*this, sockets, state, result);
        }
        if (end == CYCLE_PASS_TIME_UP) {
            _OUTPUT(LOG_TRACE, "%s pass limit of %d ms reached", "DoUpnp", g_upnpPassLimitMs);
        }
        if (end != CYCLE_OVER) {
            break;
        }
        if (cycle == 1 && EveryGatewayRefused(sockets, state)) {
            _OUTPUT(LOG_TRACE, "%s every gateway refused the search,second cycle ended", "DoUpnp");
        }
        state.groupHeard = state.multicast;
        ranOut = cycle == 1;
    }
    CloseSearchSockets(sockets);
    if (ranOut || state.answered) {
        NoteWaitOutcome(NO_ANSWER_SSDP, m_localIp, targets, state.answered, state.shortened);
    }
}
