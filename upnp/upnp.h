// The UPnP gateway client: finds the Internet Gateway Device(s) between this host
// and the internet, reads their description and asks them to forward one TCP
// port to the host, one router level after the other when the router itself
// sits behind NAT. IPv4 numbers are in network byte order, as inet_addr gives them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

struct SSsdpAnswer;

// Sizes of the fixed buffers the client works with.
const int UPNP_URL_SIZE = 1024;       // control URL, base URL, description request
const int UPNP_SOAP_SIZE = 4096;      // SOAP request, SSDP datagram
const int UPNP_RESPONSE_SIZE = 8192;  // HTTP response (at most 8191 bytes kept)

// Limits of the misbehaving-gateway guards. An ordinary gateway stays far below
// each of them.
const int UPNP_SSDP_CYCLE_LIMIT_MS = 4000;      // waiting within one search cycle, at most
const int UPNP_SSDP_QUEUED_MAX = 32;            // queued answers still read when that cap ends a cycle
const int UPNP_SSDP_CYCLE_DATAGRAMS_MAX = 256;  // datagrams taken within one search cycle, at most
const int UPNP_HTTP_LIMIT_MS = 4000;            // one HTTP exchange, connect included
const int UPNP_SWEEP_MAX_ENTRIES = 128;         // indexes read by the stale-mapping sweep
const int UPNP_SWEEP_LIMIT_MS = 10000;          // time the sweep may take
const int UPNP_PASS_LIMIT_MS = 20000;           // one whole mapping pass (ordinary: 0.1 to 3 s)

// Lease of the mappings the program adds, in seconds.
const int UPNP_LEASE_SECONDS = 60;
// UPnP error of a gateway that keeps only permanent mappings (lease 0).
const int UPNP_ERROR_ONLY_PERMANENT_LEASES = 725;

// The SSDP multicast group; every gateway is searched at this port too.
const char* const UPNP_SSDP_GROUP = "239.255.255.250";
const uint16_t UPNP_SSDP_PORT = 1900;
// The silence that ends a search cycle.
const int UPNP_SSDP_SILENCE_MS = 1000;

// The cap of one search cycle's waiting, UPNP_SSDP_CYCLE_LIMIT_MS; tests
// shorten it.
extern int g_ssdpCycleLimitMs;
// The limit of a whole mapping pass, UPNP_PASS_LIMIT_MS; tests shorten it.
extern int g_upnpPassLimitMs;

// Called (when set) once a search's first cycle of requests is out: a
// detection run lets its STUN test's hairpin requests, which the same router
// may answer with ICMP errors from the same rate-limited budget, follow them.
// Runs on the searching thread; must return at once.
extern void (*g_ssdpSearchSentHook)();

// Test seam: the routing table file read by GetGatewayList; null (production)
// means "/proc/net/route".
extern const char* g_routeTableFile;

// One port mapping entry as a gateway reports it (GetGenericPortMappingEntry).
struct SPortMappingItem {
    std::string remoteHost;
    uint16_t externalPort;
    std::string protocol;
    uint16_t internalPort;
    std::string internalClient;
    bool enabled;
    std::string description;
    int32_t leaseDuration;

    SPortMappingItem();
    ~SPortMappingItem();
    void Reset();
};

class CUpnp {
public:
    CUpnp();
    virtual ~CUpnp();

    // Maps the port through as many router levels as needed (at most four).
    // gatewayIp names the first gateway (0: discover it). Sets g_upnpLevels and,
    // on success, g_finalRouterWanIp. Returns the code of the last pass:
    //   0 mapped (or already mapped for us), 1 no answer led to a mapping,
    //   2 SSDP socket failed, 3 no gateway to search, 4 port owned by another
    //   client: the caller tries another port.
    int Search(uint16_t internalPort, uint16_t externalPort, uint32_t gatewayIp, bool forceRenew);

    // One mapping pass against one router level for internal client clientIp
    // (0: g_iLocalIP). gateways, when given, are the only targets (unicast); when
    // null the routing table names them and the multicast group is asked too.
    // Codes as Search.
    int DoUpnp(uint32_t clientIp, const std::set<std::string>* gateways);

    // Fills m_gateways from the default route, or with LAN guesses; true when at
    // least one address was put there.
    bool GetGatewayList();
    // A new SSDP socket (multicast TTL 6, no loop-back, 1 s time-outs), or -1.
    int InitSocket();

    // One request over a new TCP connection to ip:port; the answer lands in
    // response (size bytes, at most size - 1 filled, always NUL-terminated).
    // Ends when the announced Content-Length (or the last chunk of a chunked
    // answer) is in, the peer closes, one second
    // passes without data, UPNP_HTTP_LIMIT_MS have passed since the call
    // began, or the pass's time is up (m_passDeadline). Returns the bytes
    // received; 0 when no connection was made.
    int SimpleHttp(uint32_t ip, uint16_t port, const char* request, char* response, int size);
    // From an HTTP response carrying a device description: the control URL of the
    // WAN IP (preferred) or WAN PPP connection service, and the URLBase. A
    // body sent with "Transfer-Encoding: chunked" is decoded first. Both
    // buffers hold UPNP_URL_SIZE bytes; each stays as it was when not found, and
    // a text that does not fit is refused (left empty).
    void GetCtrlURLAndBaseURL(const char* response, char* controlUrl, char* baseUrl);

    // The SOAP actions on the service serviceType at controlUrl of host:port.
    // 0 success, 1 failure. The add asks for a lease of leaseSeconds (0: a
    // permanent mapping); errorCode (when not null) gets the gateway's UPnP
    // error code when it refused (0 when it gave none).
    int AddPortMapping(const char* host, const char* protocol, const char* serviceType, uint16_t port,
                       const char* controlUrl, int leaseSeconds = UPNP_LEASE_SECONDS,
                       int* errorCode = nullptr);
    // externalPort 0 stands for m_externalPort. 0 success, 1 failure.
    int DelPortMapping(const char* host, const char* protocol, const char* serviceType, uint16_t port,
                       const char* controlUrl, uint16_t externalPort);
    // 1 when the gateway answered "200 OK" (item filled as far as it could be), else 0.
    int GetGenericPortMappingEntry(const char* host, const char* serviceType, uint16_t port,
                                   const char* controlUrl, int index, SPortMappingItem& item);
    // Judges the mapping at m_externalPort: 1 nothing readable, 4 another client
    // under a foreign description, 5 ours for this client, 6 ours for another
    // client, 7 "qpnet"/"qptest", 8 this client under a foreign description.
    int CheckPortMapping(const char* host, const char* protocol, const char* serviceType, uint16_t port,
                         const char* controlUrl);
    // true when the external address was read into externalIp.
    bool GetExternalIpAddress(const char* host, uint16_t port, const char* serviceType,
                              const char* controlUrl, uint32_t& externalIp);

    // Steps of a mapping pass (see port_mapping.cpp and ssdp_search.cpp).
    // The search: two cycles of requests and answers; returns when the pass
    // ends (an answer settled it, a send failed, its time is up) or both
    // cycles ran out. fd is the shared socket (InitSocket); every gateway is
    // searched from a socket of its own that hears that gateway alone and
    // reports its "port unreachable": the search ends early once every
    // gateway has said that nothing listens (after the first cycle when the
    // multicast group was asked), and in a repeat of a run whose search here
    // got no answer (base/run_memory.h).
    void RunSsdpSearch(int fd, bool gatewaysGiven, int& result);
    // Handles one accepted SSDP answer; true when it ends the pass.
    bool HandleAnswer(const SSsdpAnswer& answer, int& result);
    // Deletes stale mappings that carry the program's tag.
    void SweepStaleMappings(const char* host, const char* serviceType, uint16_t port, const char* controlUrl);

    std::set<std::string> m_gateways;
    uint16_t m_internalPort;
    uint16_t m_externalPort;
    uint32_t m_localIp;
    std::string m_version;
    uint32_t m_externalIp;
    bool m_forceRenew;
    // router level of the running pass (1: the first router), for the run's
    // report of the WAN addresses read
    int m_level;
    // GetTickCount time at which the running pass must end (its start plus
    // g_upnpPassLimitMs); 0 when no pass runs. Every wait of the pass, its
    // HTTP exchanges included, ends by then.
    int64_t m_passDeadline;
};

// Dotted form of 8 hexadecimal digits from the routing table (0101A8C0 gives
// 192.168.1.1) into out (at least 16 bytes). 0, or -1 with nothing written when
// an argument is null or the text is not exactly 8 characters.
int hex_to_ipaddr(const char* hex, char* out);

// The route probe: runs "traceroute -m maxHops -w 0.4,3,10 target" (a hop that
// stays silent is given 0.4 s; a traceroute that knows no such option is asked
// again without it) and stores the address of hop k+1 in ips[k] (network
// order); with lanOnly it stops at the first public router. Slots without an
// answer keep their value. Returns the number stored.
int ProbeRouteIps(uint32_t* ips, int maxHops, const char* target, bool lanOnly);

// The same in two steps, so that the probe runs while the caller does other
// work: StartRouteProbe starts the command (false when it could not be started
// or the arguments are unusable), FinishRouteProbe reads its hops as
// ProbeRouteIps does and waits for it to end. Every started probe must be
// finished.
struct SRouteProbe {
    FILE* pipe = nullptr;
    int64_t start = 0;
    char command[256] = {};
};
bool StartRouteProbe(SRouteProbe& probe, int maxHops, const char* target);
int FinishRouteProbe(SRouteProbe& probe, uint32_t* ips, int maxHops, const char* target, bool lanOnly);
