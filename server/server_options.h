// Settings of natdetect-server: command-line flags, each with an environment
// variable that supplies it when the flag is absent (flags win).
#pragma once

#include <string>
#include <vector>

#include "server/address_range.h"

struct SServerOptions {
    std::vector<std::string> m_listen;  // numeric IPv4/IPv6 addresses, one listener each; empty = no HTTP
    unsigned m_port = 80;               // TCP port of every listener; 0 = kernel's choice
    std::string m_keyFile;              // file holding the signing key
    bool m_allowDevKey = false;         // without a key, take the public development key (tests)
    bool m_allowPrivate = false;        // dial back to loopback/private/link-local requesters
    unsigned m_clockSkew = 300;         // seconds a token's expiry may lie beyond the validity
    unsigned m_rate = 10;               // requests per second per source (IPv4 address, IPv6 /64)
    unsigned m_burst = 60;              // bucket size per source
    unsigned m_rateTable = 65536;       // sources remembered by the rate limiter
    unsigned m_maxConns = 4096;         // open connections per listener (about 5 KB each)
    unsigned m_maxConnsPerIp = 64;      // open connections per source address and listener; 0 = no limit
    unsigned m_maxConnsPerNet =
        256;                        // per IPv4 /24 or IPv6 /64, all listeners together (/56: 4x, /48: 16x); 0 = no limit
    unsigned m_connRequests = 100;  // requests one connection may make
    unsigned m_connLifetime = 60;   // seconds a connection may stay open
    unsigned m_connMemory = 8192;   // bytes per connection for request line, headers and answer
    unsigned m_timeout = 10;        // seconds for a request to arrive whole, and idle keep-alive
    unsigned m_threads = 2;         // worker threads per listener
    unsigned m_connectMax = 128;    // connect-backs waiting or in progress at once
    unsigned m_connectRate = 100;   // connect-backs per second, all sources together
    unsigned m_connectTimeoutMs = 3000;  // time limit of one connect-back
    unsigned m_connectMaxPerNet = 4;     // connect-backs at once to one IPv4 /24 or IPv6 /64
    unsigned m_connectMaxPer56 = 0;      // ... to one IPv6 /56; 0: a sixteenth of m_connectMax
    unsigned m_connectMaxPer48 = 0;      // ... to one IPv6 /48; 0: a quarter of m_connectMax
    unsigned m_connectPorts = 16;        // distinct ports per source and minute
    unsigned m_logInterval = 60;         // seconds between the lines that count refusals
    // STUN: two numeric addresses of this host of one family, or two of each; empty = no STUN
    std::vector<std::string> m_stunAddresses;
    unsigned m_stunPort = 3478;     // UDP port of the STUN service on every STUN address
    unsigned m_stunAltPort = 3479;  // its alternate port
    unsigned m_stunRate = 50;       // STUN answers per second per destination (IPv4 address, IPv6 /64)
    unsigned m_stunBurst = 200;     // after a burst of this many
    // load balancers trusted to send a PROXY protocol header; empty: none, the
    // listeners take connections as they come
    std::vector<SAddressRange> m_proxyFrom;
    std::string m_metricsAddress;  // numeric address of the /metrics listener; empty: none
    unsigned m_metricsPort = 0;    // its port (0: kernel's choice, for tests)
};

enum EOptionsResult { OPTIONS_OK = 0, OPTIONS_HELP = 1, OPTIONS_ERROR = 2, OPTIONS_VERSION = 3 };

// Reads the environment, then the flags in argv[1..argc-1]. OPTIONS_HELP for
// --help (or -h) and else OPTIONS_VERSION for --version, wherever they stand
// and whatever the rest says; OPTIONS_ERROR with a message in error for an unknown flag, a missing
// or out-of-range value, an address that is not numeric or settings that
// cannot work together. An empty listener list becomes 0.0.0.0 and ::, unless
// STUN addresses are given: then the HTTP services are off.
int ParseServerOptions(int argc, char** argv, SServerOptions& options, std::string& error);

// The --help text.
std::string ServerUsage();
