/*
 * Parses the PROXY protocol header, version 1 text or version 2 binary, at the start of a
 * connection's first bytes. ReadProxyHeader picks the version by matching the v1 prefix or the v2
 * signature with StartsWith, which also tells a shorter start apart from a mismatch. It then hands
 * the bytes to ReadV1 or ReadV2, which find the header's length and store the client's source
 * address and port through SetSource. Destination fields are only checked, never kept. Any result
 * other than PROXY_DONE clears the header again.
 */
#include "server/proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const char V1_PREFIX[] = "PROXY ";
const unsigned char V2_SIGNATURE[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                        0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
const size_t V2_FIXED = 16;  // signature, version and command, family, length
const unsigned V2_VERSION = 2;
const unsigned V2_LOCAL = 0;
const unsigned V2_PROXY = 1;
const unsigned char V2_UNSPEC = 0x00;
const unsigned char V2_TCP4 = 0x11;
const unsigned char V2_TCP6 = 0x21;
// Each TCP4 address takes 4 bytes, so the source port sits at offsets 8 and 9 of the block. TCP6
// addresses take 16 bytes each, which puts the source port at 32 and 33.
const size_t V2_TCP4_BYTES = 12;  // source and destination address, source and destination port
const size_t V2_TCP6_BYTES = 36;

// Whether data (size bytes) begins as expected does: PROXY_DONE when all of
// expected is there, PROXY_MORE when data is a shorter start of it, else PROXY_NONE.
int StartsWith(const unsigned char* data, size_t size, const unsigned char* expected, size_t length) {
    // Example: 'PRO' against 'PROXY ' compares 3 bytes, which match, and gives PROXY_MORE; 'GET /'
    // differs at once and gives PROXY_NONE.
    const size_t common = size < length ? size : length;
    if (memcmp(data, expected, common) != 0) {
        return PROXY_NONE;
    }
    return size >= length ? PROXY_DONE : PROXY_MORE;
}

// A port of a v1 header: decimal, no sign, no leading zero, at most 65535.
bool ReadV1Port(const std::string& text, unsigned& port) {
    // Allowing at most five digits keeps stoul from throwing or overflowing, and the range check
    // still rejects 65536 to 99999. A lone '0' is accepted.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
        (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    port = static_cast<unsigned>(std::stoul(text));
    return port <= 65535;
}

// header.m_source was zeroed by ReadProxyHeader, so the fields not set here stay zero.
void SetSource(SProxyHeader& header, int family, const unsigned char* address, unsigned port) {
    header.m_hasSource = true;
    if (family == AF_INET) {
        sockaddr_in* in4 = reinterpret_cast<sockaddr_in*>(&header.m_source);
        in4->sin_family = AF_INET;
        memcpy(&in4->sin_addr, address, 4);
        in4->sin_port = htons(static_cast<uint16_t>(port));
        header.m_sourceLength = sizeof(sockaddr_in);
    } else {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&header.m_source);
        in6->sin6_family = AF_INET6;
        memcpy(&in6->sin6_addr, address, 16);
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        header.m_sourceLength = sizeof(sockaddr_in6);
    }
}

// "TCP4 SRC DST SPORT DPORT", "TCP6 ...", or "UNKNOWN" with anything after it.
int ReadV1Line(const std::string& line, SProxyHeader& header) {
    // UNKNOWN makes the header whole but names no source, so the connection's own address stands.
    if (line == "UNKNOWN" || line.compare(0, 8, "UNKNOWN ") == 0) {
        return PROXY_DONE;
    }
    std::vector<std::string> fields;
    size_t start = 0;
    // Splits at every single space, so a doubled or trailing space yields an empty field and the
    // header fails as malformed.
    for (;;) {
        const size_t space = line.find(' ', start);
        fields.push_back(line.substr(start, space - start));
        if (space == std::string::npos) {
            break;
        }
        start = space + 1;
    }
    if (fields.size() != 5) {
        return PROXY_BAD;
    }
    const int family = fields[0] == "TCP4" ? AF_INET : fields[0] == "TCP6" ? AF_INET6 : 0;
    unsigned char source[16];
    unsigned char destination[16];
    unsigned sourcePort = 0;
    unsigned destinationPort = 0;
    if (family == 0 || inet_pton(family, fields[1].c_str(), source) != 1 ||
        inet_pton(family, fields[2].c_str(), destination) != 1 || !ReadV1Port(fields[3], sourcePort) ||
        !ReadV1Port(fields[4], destinationPort)) {
        return PROXY_BAD;
    }
    SetSource(header, family, source, sourcePort);
    return PROXY_DONE;
}

int ReadV1(const unsigned char* data, size_t size, SProxyHeader& header) {
    const size_t limit = size < PROXY_V1_MAX ? size : PROXY_V1_MAX;
    const size_t prefix = sizeof(V1_PREFIX) - 1;
    // Looks for LF only within the first PROXY_V1_MAX bytes. Because i starts past the prefix,
    // data[i - 1] is always inside the buffer. Example: 'PROXY UNKNOWN' followed by CR LF has its
    // LF at 14, giving m_length 15 and a line of the 7 bytes between the prefix and the CR.
    for (size_t i = prefix; i < limit; ++i) {
        if (data[i] == '\n') {
            if (data[i - 1] != '\r') {
                return PROXY_BAD;
            }
            header.m_version = 1;
            header.m_length = i + 1;
            const std::string line(reinterpret_cast<const char*>(data) + prefix, i - 1 - prefix);
            return ReadV1Line(line, header);
        }
        // Control bytes other than CR make the header malformed before its end is seen.
        if (data[i] < 0x20 && data[i] != '\r') {
            return PROXY_BAD;
        }
    }
    // No LF within 107 bytes: the header is too long if that many bytes have arrived, and
    // otherwise it waits for more.
    return size >= PROXY_V1_MAX ? PROXY_BAD : PROXY_MORE;
}

int ReadV2(const unsigned char* data, size_t size, SProxyHeader& header) {
    if (size < V2_FIXED) {
        return PROXY_MORE;
    }
    // Byte 12 holds the version in its high half and the command in its low half, byte 13 holds
    // the family, and bytes 14 and 15 hold the big-endian length of what follows the fixed part.
    const unsigned version = data[12] >> 4;
    const unsigned command = data[12] & 0x0f;
    const unsigned char family = data[13];
    const size_t length = (static_cast<size_t>(data[14]) << 8) | data[15];
    // A length that cannot fit in PROXY_HEADER_MAX is refused at once. The front never peeks at
    // more than that, so such a header would otherwise wait until its deadline for bytes that are
    // never read.
    if (version != V2_VERSION || (command != V2_LOCAL && command != V2_PROXY) ||
        V2_FIXED + length > PROXY_HEADER_MAX) {
        return PROXY_BAD;
    }
    if (size < V2_FIXED + length) {
        return PROXY_MORE;
    }
    header.m_version = 2;
    // m_length includes any TLVs after the addresses, so the caller consumes them together with
    // the header.
    header.m_length = V2_FIXED + length;
    const unsigned char* block = data + V2_FIXED;
    // LOCAL takes precedence over the family: such a header is whole without a source, even if it
    // carries addresses.
    if (command == V2_LOCAL || family == V2_UNSPEC) {
        return PROXY_DONE;  // the balancer's own connection (a health check), or no address told
    }
    if (family == V2_TCP4 && length >= V2_TCP4_BYTES) {
        SetSource(header, AF_INET, block, (static_cast<unsigned>(block[8]) << 8) | block[9]);
        return PROXY_DONE;
    }
    if (family == V2_TCP6 && length >= V2_TCP6_BYTES) {
        SetSource(header, AF_INET6, block, (static_cast<unsigned>(block[32]) << 8) | block[33]);
        return PROXY_DONE;
    }
    return PROXY_BAD;  // datagrams, local sockets, unknown families, or addresses cut short
}

}  // namespace

int ReadProxyHeader(const unsigned char* data, size_t size, SProxyHeader& header) {
    header = SProxyHeader();
    // An empty buffer could still become anything, hence PROXY_MORE rather than PROXY_NONE.
    if (data == nullptr || size == 0) {
        return PROXY_MORE;
    }
    int result = PROXY_NONE;
    if (StartsWith(data, size, reinterpret_cast<const unsigned char*>(V1_PREFIX), sizeof(V1_PREFIX) - 1) !=
        PROXY_NONE) {
        // A v1 start shorter than the prefix waits, since ReadV1 needs the whole prefix. The two
        // openings differ in their first byte, so at most one branch can match.
        result = size < sizeof(V1_PREFIX) - 1 ? PROXY_MORE : ReadV1(data, size, header);
    } else {
        const int signature = StartsWith(data, size, V2_SIGNATURE, sizeof(V2_SIGNATURE));
        // A partial or missing signature passes its StartsWith result on unchanged.
        result = signature == PROXY_DONE ? ReadV2(data, size, header) : signature;
    }
    if (result != PROXY_DONE) {
        // ReadV1 may already have set m_version and m_length before its line turned out malformed.
        header = SProxyHeader();
    }
    return result;
}
