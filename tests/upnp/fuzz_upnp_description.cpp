// Fuzz target: the description walk over an HTTP response as SimpleHttp leaves
// it (at most 8191 bytes, NUL-terminated), then the control URL resolution.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "upnp/description.h"
#include "upnp/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> response(UPNP_RESPONSE_SIZE, 0);
    if (size > response.size() - 1) {
        size = response.size() - 1;
    }
    if (size > 0) {
        memcpy(response.data(), data, size);
    }
    std::vector<char> control(UPNP_URL_SIZE, 0);
    std::vector<char> base(UPNP_URL_SIZE, 0);
    CUpnp upnp;
    upnp.GetCtrlURLAndBaseURL(response.data(), control.data(), base.data());
    if (strnlen(control.data(), control.size()) >= control.size() ||
        strnlen(base.data(), base.size()) >= base.size()) {
        abort();
    }
    std::vector<char> target(UPNP_URL_SIZE, 0);
    ResolveControlURL(control.data(), base.data(), "/rootDesc.xml", target.data());
    if (strnlen(target.data(), target.size()) >= target.size()) {
        abort();
    }
    return 0;
}
