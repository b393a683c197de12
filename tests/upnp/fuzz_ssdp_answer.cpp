// Fuzz target: the SSDP answer parser, fed as the search feeds it (at most 4095
// bytes, NUL-terminated), with the sender taken from the first four bytes.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "upnp/ssdp_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char datagram[4096];
    memset(datagram, 0, sizeof(datagram));
    if (size > sizeof(datagram) - 1) {
        size = sizeof(datagram) - 1;
    }
    if (size > 0) {
        memcpy(datagram, data, size);
    }
    uint32_t senders[2] = {inet_addr("192.168.1.1"), 0};
    if (size >= 4) {
        memcpy(&senders[1], data, 4);
    }
    for (uint32_t sender : senders) {
        SSsdpAnswer answer;
        if (ParseSsdpAnswer(datagram, sender, answer)) {
            if (strnlen(answer.location, sizeof(answer.location)) >= sizeof(answer.location) ||
                strnlen(answer.host, sizeof(answer.host)) >= sizeof(answer.host) ||
                strnlen(answer.path, sizeof(answer.path)) >= sizeof(answer.path) ||
                strnlen(answer.st, sizeof(answer.st)) >= sizeof(answer.st) || answer.path[0] != '/') {
                abort();
            }
        }
    }
    return 0;
}
