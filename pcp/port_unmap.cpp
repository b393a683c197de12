/*
 * Deletes a mapping by sending the same kind of MAP request that created it, with lifetime 0.
 * BuildDeleteRequest chooses the PCP or NAT-PMP codec from mapping.method. DeletePortMapping sends
 * the request over a fresh socket through RunMapExchange. JudgeDelete parses each reply against a
 * delete request rebuilt from the mapping, and records the result code for the log. The mapping is
 * reset on every path out of DeletePortMapping.
 */
#include "pcp/port_unmap.h"

#include <cstring>

#include "base/address.h"
#include "base/base_sock.h"
#include "base/detect_state.h"
#include "base/log.h"
#include "pcp/map_exchange.h"
#include "pcp/map_verdict.h"
#include "pcp/natpmp_codec.h"

namespace {

// resultCode starts at -1 and stays there in the log when no datagram was judged.
struct SDeleteJudge {
    const SPortMapping* mapping;
    int resultCode;
};

// Repeats the granted external port as the suggestion, and the stored nonce, so the request names
// the existing mapping.
SPcpMapRequest PcpDeleteRequest(const SPortMapping& mapping) {
    SPcpMapRequest request;
    request.clientIp = mapping.clientIp;
    request.internalPort = mapping.internalPort;
    request.suggestedPort = mapping.externalPort;
    request.lifetime = 0;
    memcpy(request.nonce, mapping.nonce, PCP_NONCE_SIZE);
    return request;
}

SNatpmpMapRequest NatpmpDeleteRequest(const SPortMapping& mapping) {
    SNatpmpMapRequest request;
    request.internalPort = mapping.internalPort;
    // The NAT-PMP delete suggests port 0 and names the mapping by its internal port only.
    request.suggestedPort = 0;
    request.lifetime = 0;
    return request;
}

int JudgeDelete(const uint8_t* data, size_t length, void* context) {
    SDeleteJudge* judge = static_cast<SDeleteJudge*>(context);
    if (judge->mapping->method == MAP_METHOD_PCP) {
        SPcpMapAnswer answer;
        // The context holds only the mapping, so the expected request is rebuilt for every
        // datagram judged.
        int verdict = PcpParseMapAnswer(data, length, PcpDeleteRequest(*judge->mapping), answer);
        judge->resultCode = answer.resultCode;
        return verdict;
    }
    // Every method other than PCP is parsed as NAT-PMP. A mapping with neither method never gets
    // this far, because BuildDeleteRequest returns 0 for it.
    SNatpmpMapAnswer answer;
    int verdict = NatpmpParseMapAnswer(data, length, NatpmpDeleteRequest(*judge->mapping), answer);
    judge->resultCode = answer.resultCode;
    return verdict;
}

}  // namespace

int BuildDeleteRequest(const SPortMapping& mapping, uint8_t* out, size_t size) {
    if (mapping.method == MAP_METHOD_PCP) {
        return PcpBuildMapRequest(PcpDeleteRequest(mapping), out, size);
    }
    if (mapping.method == MAP_METHOD_NATPMP) {
        return NatpmpBuildMapRequest(NatpmpDeleteRequest(mapping), out, size);
    }
    // MAP_METHOD_NONE or an unknown method gives length 0, which DeletePortMapping treats as
    // nothing to delete.
    return 0;
}

bool DeletePortMapping(SPortMapping& mapping) {
    uint8_t datagram[PCP_MAP_SIZE];
    int length = BuildDeleteRequest(mapping, datagram, sizeof(datagram));
    if (length == 0) {
        mapping = SPortMapping();
        return false;
    }
    const char* name = mapping.method == MAP_METHOD_PCP ? "PcpDelete" : "NatPmpDelete";
    // An out-parameter of OpenMapSocket; its value is not used.
    uint32_t localIp = 0;
    int fd = OpenMapSocket(mapping.gatewayIp, mapping.gatewayPort, localIp);
    int verdict = MAP_ANSWER_NONE;
    SDeleteJudge judge = {&mapping, -1};
    // If the socket cannot be opened, verdict stays MAP_ANSWER_NONE and the call returns false.
    if (fd >= 0) {
        SMapExchange exchange =
            MakeMapExchange(name, datagram, length, PCP_FIRST_WAIT_MS, PCP_ANSWERED_LIMIT_MS);
        verdict = RunMapExchange(fd, mapping.gatewayIp, mapping.gatewayPort, exchange, JudgeDelete, &judge);
        CloseSocket(fd);
    }
    _OUTPUT(LOG_TRACE, "%s port = %d,gateway = %s,result = %d,verdict = %d", name, mapping.externalPort,
            IpInt2Str(static_cast<int>(mapping.gatewayIp)).c_str(), judge.resultCode, verdict);
    // Reset after logging, because the log line reads externalPort and gatewayIp.
    mapping = SPortMapping();
    return verdict == MAP_ANSWER_SUCCESS;
}
