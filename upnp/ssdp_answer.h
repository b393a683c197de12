// Reading one SSDP answer datagram.
#pragma once

#include <cstdint>

// What an accepted answer tells: where the gateway's description lies and which
// WAN connection service it offers.
struct SSsdpAnswer {
    char location[255];  // the LOCATION value, at most 254 characters
    char host[16];       // dotted IPv4 host of LOCATION
    uint16_t port;       // its port (80 when LOCATION names none)
    char path[255];      // the description path, from the first "/"
    char st[255];        // the ST value: the service type of every SOAP action
};

// Reads datagram (NUL-terminated), received from senderIp. true when it is a
// "200 OK" answer naming a WANIPConnection:1 or WANPPPConnection:1 service with
// a LOCATION of the form scheme://host[:port]/path whose host is the sender's
// own dotted address, and an ST value; answer is filled then. Anything else
// (also a LOCATION or ST value over 254 characters, or a host over 15) is false.
bool ParseSsdpAnswer(const char* datagram, uint32_t senderIp, SSsdpAnswer& answer);
