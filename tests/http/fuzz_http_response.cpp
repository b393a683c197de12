// Fuzz target: an HTTP response as the GET client reads it: the header within
// 4095 bytes, the header values it looks up, and a chunked body.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "http/http_get.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // the header buffer: at most 4095 bytes, zero-terminated
    char header[4096];
    memset(header, 0, sizeof(header));
    size_t held = size < sizeof(header) - 1 ? size : sizeof(header) - 1;
    if (held > 0) {
        memcpy(header, data, held);
    }
    const char* end = static_cast<const char*>(memmem(header, held, "\r\n\r\n", 4));
    HttpGetValue(header, "\r\nLocation: ");
    HttpGetValue(header, "\r\nContent-Length: ");
    // the bytes after the header (or the whole input) as raw chunked bytes, in
    // a buffer of exactly their size
    size_t skip = end != nullptr ? static_cast<size_t>(end - header) + 4 : 0;
    std::vector<char> raw(data + skip, data + size);
    std::vector<char> body(raw.size() + 1, '\0');
    int bodyLength = 0;
    DecodeChunkedBody(raw.data(), static_cast<int>(raw.size()), body.data(), bodyLength);
    if (bodyLength < 0 || static_cast<size_t>(bodyLength) > raw.size()) {
        __builtin_trap();
    }
    return 0;
}
