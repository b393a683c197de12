// Fuzz target: the scans of the SOAP answers (entry by index, external
// address, judgement of the wanted port, the error code of a refusal) over at most 8191 NUL-terminated bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "upnp/soap_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> response(UPNP_RESPONSE_SIZE, 0);
    if (size > response.size() - 1) {
        size = response.size() - 1;
    }
    if (size > 0) {
        memcpy(response.data(), data, size);
    }
    SPortMappingItem item;
    ScanGenericEntryAnswer(response.data(), item);
    uint32_t ip = 0;
    ScanExternalIpAnswer(response.data(), ip);
    JudgePortMappingAnswer(response.data(), "192.168.1.10", "qptest_1.0.30", 5000);
    UpnpErrorCode(response.data());
    return 0;
}
