// Fuzz target: the PROXY protocol header reader on any bytes, as a client or
// a balancer may send them first on a connection.
// A whole header is never longer than the bytes given or PROXY_HEADER_MAX,
// reads the same with nothing behind it (nothing beyond it is looked at), and
// no shorter start of it reads as whole; a header names a client only of its
// own family and length; bytes that start no header do not begin as one.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "server/proxy_header.h"

namespace {

const char V1_PREFIX[] = "PROXY ";
const unsigned char V2_SIGNATURE[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                        0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

bool BeginsLike(const uint8_t* data, size_t size, const void* expected, size_t length) {
    return memcmp(data, expected, size < length ? size : length) == 0;
}

void CheckWhole(const uint8_t* data, size_t size, const SProxyHeader& header) {
    if (header.m_length == 0 || header.m_length > size || header.m_length > PROXY_HEADER_MAX) {
        __builtin_trap();
    }
    if (header.m_version == 1 ? (header.m_length > PROXY_V1_MAX || memcmp(data, V1_PREFIX, 6) != 0)
                              : (header.m_version != 2 || memcmp(data, V2_SIGNATURE, 12) != 0)) {
        __builtin_trap();
    }
    if (header.m_hasSource) {
        const int family = header.m_source.ss_family;
        if (!(family == AF_INET && header.m_sourceLength == sizeof(sockaddr_in)) &&
            !(family == AF_INET6 && header.m_sourceLength == sizeof(sockaddr_in6))) {
            __builtin_trap();
        }
    }
    SProxyHeader again;
    if (ReadProxyHeader(data, header.m_length, again) != PROXY_DONE || again.m_length != header.m_length ||
        again.m_hasSource != header.m_hasSource ||
        memcmp(&again.m_source, &header.m_source, sizeof(header.m_source)) != 0) {
        __builtin_trap();
    }
    for (size_t shorter : {header.m_length - 1, header.m_length / 2, static_cast<size_t>(1)}) {
        if (shorter > 0 && shorter < header.m_length && ReadProxyHeader(data, shorter, again) != PROXY_MORE) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SProxyHeader header;
    const int result = ReadProxyHeader(data, size, header);
    switch (result) {
        case PROXY_DONE:
            CheckWhole(data, size, header);
            break;
        case PROXY_NONE:
            if (size == 0 || BeginsLike(data, size, V1_PREFIX, 6) ||
                BeginsLike(data, size, V2_SIGNATURE, 12)) {
                __builtin_trap();
            }
            break;
        case PROXY_MORE:
        case PROXY_BAD:
            if (header.m_length != 0 || header.m_hasSource) {
                __builtin_trap();
            }
            if (result == PROXY_MORE && size >= PROXY_HEADER_MAX) {
                __builtin_trap();
            }
            break;
        default:
            __builtin_trap();
    }
    return 0;
}
