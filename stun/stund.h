// NAT classification against the configured STUN servers.
#pragma once

#include "stun/nat_behaviour.h"
#include "stun/stun_codec.h"

// Default port of a STUN server name without ":port".
const unsigned short STUN_PORT = 3478;

// What GetNatType asked of one server.
struct SStunServerReport {
    bool asked;          // GetNatType asked this server (the fallback: only when the primary gave 6 or 7)
    bool resolved;       // its name gave an address (false: the fallback address was taken, or the
                         // port was refused and nothing was looked up)
    bool testRan;        // a NAT test ran against it (false: no address to test, nothing sent)
    bool test1Answered;  // an answer to test I arrived, whether it counted or not
};

// What the last GetNatType found beside the raw NAT code: reset at its start,
// filled as it goes, read after it returns (the detection run's views). The
// behaviour and the mapped address are those of the server whose raw code was
// kept: the fallback's when the fallback was asked.
struct SStunReport {
    SNatBehaviour behaviour;  // mapping, filtering, port preserved, hairpin
    StunAddress4 mapped;      // the mapped (public) address that server reported, host byte
                              // order; 0.0.0.0:0 when none counted
    SStunServerReport primary;
    SStunServerReport fallback;
};
extern SStunReport g_stunReport;

// Classifies the NAT against the primary server (GetStunServerSetting) and, when
// that gives no usable answer (6 or 7), the fallback server
// (GetStunFallbackSetting); both are read afresh on every call. Stores the raw
// NAT code (0..7) in g_NATtype and returns it; fills g_stunReport.
int GetNatType();

// Classifies against one server "host[:port]" from local base port port (0:
// random). Returns the raw NAT code 0..7, plus 8 when our hairpin request did not
// come back and 16 when the NAT kept the local port; -1 when the test failed;
// 7 when the name gives no server to test (port outside 1024..65534, or the
// address 0.0.0.0).
int stun(char* server, unsigned short port);

// stunParseHostName with the default STUN port; on failure addr.port = 65535
// (addr.ip untouched).
bool stunParseServerName(char* name, StunAddress4& addr);

// "host[:port]": the first 511 characters of peerName, port read after the first
// colon (decimal; trailing text makes it defaultPort, an empty one 0). False,
// nothing written, when the port is outside 1024..65534. A host that does not
// resolve takes GetStunFallbackAddress(); ip is 0 when there is none. ip is in
// host byte order.
bool stunParseHostName(char* peerName, unsigned int& ip, unsigned short& port, unsigned short defaultPort);
