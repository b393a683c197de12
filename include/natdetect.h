// natdetect: NAT type and TCP reachability detection for a Linux host.
//
// Each Detect* entry performs exactly one detection run: STUN classification
// of the NAT (IPv4 only), then a reachability test of one TCP port (UPnP port
// mapping, a tagged ACCEPT rule in iptables/ip6tables, the external address
// query and a connect-back request). Settings passed in are kept for the rest
// of the process. The interface is not reentrant: one run at a time.
//
// Results
//   return value  hint result 0..6:
//                 0 nothing noteworthy; 1 the UPnP gateway took no mapping;
//                 2 the UPnP mapping failed with more than one router level;
//                 3 the connect-back request failed twice;
//                 4 the connect-back service did not answer "200 OK";
//                 5 the query socket could not be bound to the listen port;
//                 6 the connection came from a LAN address (the router
//                   rewrote the source address).
//   *nat          final NAT code: the raw code below, or 0 when a connection
//                 from a public address reached the host; in IPv6 mode -1
//                 unless such a connection arrived.
//   *rawNat       raw NAT code (DetectNat3): 0 open internet, 1 full cone,
//                 2 address-restricted, 3 port-restricted, 4 symmetric,
//                 5 firewall without NAT, 6 no answer from the STUN server,
//                 7 the test failed; -1 in IPv6 mode.
//   detail        every log line of the run, beginning with its "Build at" line.
//
// Server addresses and the signing key come from the environment variables
// NAT_STUN_SERVER, NAT_STUN_FALLBACK, NAT_ADDR_URL, NAT_CONNECT_URL and
// NAT_SIGN_KEY, read at the start of each run, else from built-in defaults.
//
// The library is built with libstdc++'s std::string (the C++11 string ABI).
// A caller compiled with -D_GLIBCXX_USE_CXX11_ABI=0 has another std::string
// layout: the names below are not mangled, so such a call would link and then
// corrupt memory. For such a caller the three entries that take a std::string&
// are compile-time errors; DetectNat3 and the other two stay usable, and the C
// interface of natdetect_c.h works with any compiler and language.
#pragma once

#include <cstdint>
#include <string>

#define NATDETECT_STRING_ABI_MESSAGE                                                                         \
    "built with _GLIBCXX_USE_CXX11_ABI=0: this std::string does not match the library's; use DetectNat3 or " \
    "natdetect_c.h"
#if defined(_GLIBCXX_USE_CXX11_ABI) && !_GLIBCXX_USE_CXX11_ABI && defined(__clang__)
#define NATDETECT_STRING_ENTRY __attribute__((unavailable(NATDETECT_STRING_ABI_MESSAGE)))
#elif defined(_GLIBCXX_USE_CXX11_ABI) && !_GLIBCXX_USE_CXX11_ABI
#define NATDETECT_STRING_ENTRY __attribute__((error(NATDETECT_STRING_ABI_MESSAGE)))
#else
#define NATDETECT_STRING_ENTRY
#endif

extern "C" {

// Corrects the process clock to the given server time (Unix seconds, not
// milliseconds); values before 2021-02-01 are ignored.
void InitServerMsTime(int64_t serverSeconds);

// Age in seconds after which a tagged firewall rule left by any run is deleted
// (default 300).
void SetIptablesExpiredTime(int seconds);

// repeat nonzero: the next Detect* run repeats the last one, as the command's
// second run does a moment after its first. Where the last run proved that no
// answer comes (its gateway discovery heard nothing, or "port unreachable",
// on the same interface, from the same local address, less than a minute
// ago), that run sends the same requests but waits only briefly. It holds for
// that one run; without it every run starts afresh and waits in full.
void SetRepeatRun(int repeat);

// One run with the current settings.
int DetectNat(int* nat, std::string& detail) NATDETECT_STRING_ENTRY;

// One run; nic (when not null or empty) binds every socket to that interface,
// port (when > 0) fixes the listen port to its low 16 bits.
int DetectNat2(const char* nic, int port, int* nat, std::string& detail) NATDETECT_STRING_ENTRY;

// As DetectNat2, handing back the raw NAT code instead of the detail log.
int DetectNat3(const char* nic, int port, int* nat, int* rawNat);

// Switches the process to IPv6 mode for good, then as DetectNat2.
int DetectNatIpv6(const char* nic, int port, int* nat, std::string& detail) NATDETECT_STRING_ENTRY;

}  // extern "C"
