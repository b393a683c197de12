// Fuzz target: the checks natdetect-server makes of a request, on any bytes.
// Input layout:
//   byte 0        clock skew accepted beyond the token validity, in seconds
//   bytes 1-19    the requester: byte 1 even an IPv4 address (bytes 2-5), odd an
//                 IPv6 one (bytes 2-17, v4-mapped included); port in bytes 18-19
//   rest          the request target, "path?query" (arguments split at '&' and
//                 '=' as the HTTP library splits them)
// A token passes only when it is the right one for the path and time; the right
// one for the path passes and any changed copy of it fails; a connect-back port
// is plain decimal 1..65535; the dial target is the requester's own address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "http/md5.h"
#include "server/peer_address.h"
#include "server/token_check.h"

namespace {

const char* const KEY = "0f1e2d3c4b5a69";
const int64_t NOW = 1700000000;
const size_t PEER_BYTES = 20;

// The first value of argument name in query, or false.
bool FindArgument(const std::string& query, const char* name, std::string& value) {
    const std::string wanted = std::string(name) + "=";
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) {
            end = query.size();
        }
        if (query.compare(start, wanted.size(), wanted) == 0 && start + wanted.size() <= end) {
            value = query.substr(start + wanted.size(), end - start - wanted.size());
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The right token for path expiring at expiry (how clients sign).
std::string SignedToken(const std::string& path, int64_t expiry) {
    std::string text = std::string(KEY) + "&" + std::to_string(expiry) + "&" + path;
    std::string digest = CMD5Checksum::GetMD5(reinterpret_cast<unsigned char*>(&text[0]),
                                              static_cast<unsigned int>(text.size()));
    return digest.substr(12, 8) + std::to_string(expiry);
}

void CheckToken(const std::string& path, const std::string& token, int64_t skew) {
    const int result = CheckRequestToken(KEY, path.c_str(), token.c_str(), NOW, skew);
    if (TokenResultText(result) == nullptr) {
        __builtin_trap();
    }
    if (result == TOKEN_OK) {
        // only the signed token for this path and an expiry in the window passes
        const std::string expiryText = token.size() > 8 ? token.substr(8) : "";
        const int64_t expiry = expiryText.empty() ? -1 : std::stoll(expiryText);
        if (expiry < NOW || expiry > NOW + TOKEN_VALIDITY + skew || SignedToken(path, expiry) != token) {
            __builtin_trap();
        }
    }
    // the right token for this path, at an expiry taken from the input, passes
    // exactly when the expiry is in the window; a copy with one character
    // changed never passes
    const int64_t expiry = NOW + static_cast<int64_t>(token.size() * 97 % 4000) - 100;
    const std::string right = SignedToken(path, expiry);
    const bool inWindow = expiry >= NOW && expiry <= NOW + TOKEN_VALIDITY + skew;
    if ((CheckRequestToken(KEY, path.c_str(), right.c_str(), NOW, skew) == TOKEN_OK) != inWindow) {
        __builtin_trap();
    }
    std::string changed = right;
    changed[token.size() % 8] = changed[token.size() % 8] == 'a' ? 'b' : 'a';
    if (CheckRequestToken(KEY, path.c_str(), changed.c_str(), NOW, skew) == TOKEN_OK) {
        __builtin_trap();
    }
}

void CheckPort(const std::string& text) {
    uint16_t port = 0;
    if (!ParseConnectPort(text.c_str(), port)) {
        return;
    }
    // plain decimal digits only, no sign, space or leading zero beyond the value
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
        port == 0 || std::to_string(port) != text.substr(text.find_first_not_of('0'))) {
        __builtin_trap();
    }
}

void CheckPeer(const uint8_t* bytes) {
    sockaddr_storage storage;
    memset(&storage, 0, sizeof(storage));
    const uint16_t port = static_cast<uint16_t>((bytes[17] << 8) | bytes[18]);
    if ((bytes[0] & 1) == 0) {
        sockaddr_in* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        memcpy(&in4->sin_addr, bytes + 1, 4);
        in4->sin_port = htons(port);
    } else {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        memcpy(&in6->sin6_addr, bytes + 1, 16);
        in6->sin6_port = htons(port);
    }
    SPeerAddress peer;
    if (!ReadPeerAddress(reinterpret_cast<const sockaddr*>(&storage), peer)) {
        __builtin_trap();
    }
    const size_t addrSize = peer.m_family == AF_INET ? 4 : 16;
    unsigned char parsed[16];
    if (peer.m_port != port || strnlen(peer.m_text, sizeof(peer.m_text)) >= sizeof(peer.m_text) ||
        inet_pton(peer.m_family, peer.m_text, parsed) != 1 || memcmp(parsed, peer.m_addr, addrSize) != 0) {
        __builtin_trap();
    }
    IsPrivatePeer(peer);
    // a connect-back goes to the requester's own address, nowhere else
    sockaddr_storage target;
    const socklen_t length = MakeDialTarget(peer, 8080, target);
    const unsigned char* dialed = nullptr;
    if (target.ss_family == AF_INET && length == sizeof(sockaddr_in)) {
        const sockaddr_in* in4 = reinterpret_cast<const sockaddr_in*>(&target);
        dialed = reinterpret_cast<const unsigned char*>(&in4->sin_addr);
        if (ntohs(in4->sin_port) != 8080) {
            __builtin_trap();
        }
    } else if (target.ss_family == AF_INET6 && length == sizeof(sockaddr_in6)) {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(&target);
        dialed = in6->sin6_addr.s6_addr;
        if (ntohs(in6->sin6_port) != 8080) {
            __builtin_trap();
        }
    }
    if (dialed == nullptr || target.ss_family != peer.m_family ||
        memcmp(dialed, peer.m_addr, addrSize) != 0) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < PEER_BYTES) {
        return 0;
    }
    const int64_t skew = data[0];
    CheckPeer(data + 1);
    // the request target as the HTTP library hands it over: a C string
    const std::string request(reinterpret_cast<const char*>(data + PEER_BYTES), size - PEER_BYTES);
    const std::string target = request.substr(0, strnlen(request.c_str(), request.size()));
    const size_t mark = target.find('?');
    const std::string path = target.substr(0, mark);
    const std::string query = mark == std::string::npos ? "" : target.substr(mark + 1);
    std::string token;
    FindArgument(query, "upt", token);
    CheckToken(path, token, skew);
    std::string portText;
    if (FindArgument(query, "http_port", portText)) {
        CheckPort(portText);
    }
    return 0;
}
