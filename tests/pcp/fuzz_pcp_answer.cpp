// Any datagram from the network through the PCP and NAT-PMP answer parsers.
#include <cstddef>
#include <cstdint>

#include "pcp/natpmp_codec.h"
#include "pcp/pcp_codec.h"

// Every input goes through both mapping-answer parsers and the address parser, and only crashes
// count since all results are ignored. Odd and even input lengths alternate between lifetime 0 and
// 60, so both the delete and the mapping checks are reached.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SPcpMapRequest pcp;
    pcp.internalPort = 2345;
    pcp.lifetime = size % 2 == 0 ? 60 : 0;
    for (int i = 0; i < PCP_NONCE_SIZE; ++i) {
        pcp.nonce[i] = static_cast<uint8_t>(0xa0 + i);
    }
    SPcpMapAnswer pcpAnswer;
    PcpParseMapAnswer(data, size, pcp, pcpAnswer);
    SNatpmpMapRequest natpmp;
    natpmp.internalPort = 2345;
    natpmp.lifetime = pcp.lifetime;
    SNatpmpMapAnswer natpmpAnswer;
    NatpmpParseMapAnswer(data, size, natpmp, natpmpAnswer);
    uint32_t ip = 0;
    NatpmpParseAddressAnswer(data, size, ip);
    return 0;
}
