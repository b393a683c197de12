// One complete detection run: classifies the NAT with STUN (IPv4 only, beside
// the gateway mapping: app/detect_overlap.h), then tests whether a TCP port on
// the host can be reached from outside.
#pragma once

#include <cstdint>

// Hint results of a run (the last one set wins).
enum {
    HINT_NONE = 0,             // nothing below happened
    HINT_UPNP_NO_MAPPING = 1,  // the gateway took no mapping, one router level
    HINT_UPNP_LEVELS = 2,      // the mapping failed with more than one router level
    HINT_CONNECT_FAIL = 3,     // the connect-back request failed twice
    HINT_CONNECT_STATUS = 4,   // the connect-back service did not answer "200 OK"
    HINT_QUERY_BIND = 5,       // the query socket could not be bound to the listen port
    HINT_LAN_PEER = 6,         // the connection came from a LAN address
};

// Asks the gateway to forward the TCP port, by UPnP and, when that maps
// nothing, by PCP or NAT-PMP; returns the UPnP result (CUpnp::Search). When
// no method mapped the port, sets hint to HINT_UPNP_LEVELS after a UPnP
// failure with more than one router level, or to HINT_UPNP_NO_MAPPING when
// no answer led to a mapping at one level; otherwise leaves it alone.
int MapPortOnGateway(uint16_t port, int& hint);

// Runs the detection with the settings of the detection state. Stores the final
// NAT code (the raw code, 0 after a connection from a public address) in
// finalNat and returns the hint result. Never fails as a whole.
int GetFinalNat(int& finalNat);
