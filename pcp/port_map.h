// Opening a TCP port on the gateway by PCP, or by NAT-PMP when the gateway
// does not speak PCP (closing it again: port_unmap.h). The mapping is for this
// host's own address only: a gateway behind another NAT is not followed
// outwards. IPv4 addresses in network byte order.
#pragma once

#include <cstdint>
#include <vector>

#include "pcp/pcp_codec.h"

// How long the whole attempt may take when no gateway answers.
const int PCP_SILENT_LIMIT_MS = 1000;
// Limit of one exchange once a gateway has answered (external address, delete).
const int PCP_ANSWERED_LIMIT_MS = 500;
// Wait after the first send (NAT-PMP's initial interval; PCP's three seconds
// would not fit the limit); it doubles after each resend.
const int PCP_FIRST_WAIT_MS = 250;

// A mapping one gateway holds for us; method is an EMapMethod (NONE: none).
struct SPortMapping {
    int method = 0;
    uint32_t gatewayIp = 0;
    uint16_t gatewayPort = 0;
    uint32_t clientIp = 0;  // the address the gateway maps to
    uint16_t internalPort = 0;
    uint16_t externalPort = 0;  // assigned by the gateway
    uint32_t externalIp = 0;    // 0 when the gateway did not tell it
    uint32_t lifetime = 0;      // granted, seconds
    uint8_t nonce[PCP_NONCE_SIZE] = {};
};

// Asks each gateway in order (at serverPort, PCP_SERVER_PORT in production)
// for a mapping of the TCP port to this host (suggested external port: the
// same) with the lifetime: PCP first; NAT-PMP when the gateway answers that it
// does not speak PCP's version or does not answer PCP at all. A gateway that
// refuses by PCP is not asked by NAT-PMP, nor is one whose host reports that
// nothing listens at the port (the two protocols share it): that gateway's
// wait ends at once. The attempt ends when limitMs have passed without a
// mapping. true with mapping filled at the first success. answered (when not
// null) tells whether any gateway answered anything.
bool MapPortByPcp(const std::vector<uint32_t>& gateways, uint16_t serverPort, uint16_t port,
                  uint32_t lifetime, int limitMs, SPortMapping& mapping, bool* answered = nullptr);
