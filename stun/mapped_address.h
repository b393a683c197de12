// The addresses a Binding Response reports, as the NAT test may use them: the
// mapped address (MAPPED-ADDRESS, or XOR-MAPPED-ADDRESS decoded) and the
// server's other address (CHANGED-ADDRESS).
#pragma once

#include "stun/stun_codec.h"

// RFC 5389 magic cookie: XOR-MAPPED-ADDRESS holds port and IPv4 address
// exclusive-or'd with it (the port with its upper 16 bits).
const uint32_t StunMagicCookie = 0x2112A442;

// XOR-MAPPED-ADDRESS as the wire holds it turned into the plain address.
StunAddress4 stunDecodeXorAddress(const StunAddress4& onWire);

// The mapped address of msg: a MAPPED-ADDRESS of family 1 with a nonzero
// address and port; where there is no such one, XOR-MAPPED-ADDRESS decoded,
// under the same conditions. False (out untouched) when msg carries neither: then it
// does not tell where our request came from.
bool stunUsableMappedAddress(const StunMessage& msg, StunAddress4& out);

// The other IP address of the server from CHANGED-ADDRESS: present, family 1,
// nonzero, a unicast address (not multicast, reserved or broadcast: 224.0.0.0
// and above) and not serverIp itself. False (otherIp untouched) otherwise: the
// server then cannot show whether our mapping depends on the destination.
bool stunUsableChangedIp(const StunMessage& msg, unsigned int serverIp, unsigned int& otherIp);

// The other port of the server from CHANGED-ADDRESS: present, family 1, nonzero
// and not serverPort itself. False (otherPort untouched) otherwise: a request
// to the other IP and "other" port would only repeat test I(2), so the server
// cannot tell address-dependent from address-and-port-dependent mapping.
bool stunUsableChangedPort(const StunMessage& msg, unsigned short serverPort, unsigned short& otherPort);
