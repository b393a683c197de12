// Fuzz target: the scan of the address query answer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/detect_addr_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // an exact copy, so that any read past the answer is caught
    std::vector<char> copy(data, data + size);
    SAddrAnswer answer = ScanAddrAnswer(copy.data(), copy.size());
    if (answer.hasJson && answer.jsonStart >= size) {
        __builtin_trap();
    }
    if (answer.ip.size() > size) {
        __builtin_trap();
    }
    return 0;
}
