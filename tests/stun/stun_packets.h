// Building STUN byte strings for tests: a message from its type and attributes,
// with the header length computed, or raw pieces for broken ones.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace stuntest {

inline std::string Be16(uint16_t v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

inline std::string Be32(uint32_t v) {
    return Be16(static_cast<uint16_t>(v >> 16)) + Be16(static_cast<uint16_t>(v));
}

// The transaction identifier used by the golden packets.
inline std::string GoldenId() {
    std::string id;
    for (int i = 0; i < 16; ++i) {
        id.push_back(static_cast<char>(0x10 + i));
    }
    return id;
}

// One attribute: type, value length, value.
inline std::string Attr(uint16_t type, const std::string& value) {
    return Be16(type) + Be16(static_cast<uint16_t>(value.size())) + value;
}

inline std::string AddrValue(uint8_t family, uint16_t port, uint32_t ip) {
    return std::string{0, static_cast<char>(family)} + Be16(port) + Be32(ip);
}

// A whole message with a correct header length.
inline std::string Msg(uint16_t type, std::initializer_list<std::string> attrs) {
    std::string body;
    for (const std::string& a : attrs) {
        body += a;
    }
    return Be16(type) + Be16(static_cast<uint16_t>(body.size())) + GoldenId() + body;
}

}  // namespace stuntest
