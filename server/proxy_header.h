// The PROXY protocol header a load balancer (haproxy's "send-proxy" and
// "send-proxy-v2") sends first on each connection, before the client's bytes:
//   v1  "PROXY TCP4 SRC DST SPORT DPORT\r\n" (or TCP6, or "PROXY UNKNOWN ...\r\n"),
//       at most 107 bytes
//   v2  a 12-byte signature, version and command, family, a 16-bit length,
//       then the addresses (and optional TLVs, not read here)
// The reader is told the bytes received so far and says whether they hold a
// whole header, a start of one, none, or a malformed one. It never looks
// beyond the bytes given, and a header is never longer than PROXY_HEADER_MAX.
#pragma once

#include <sys/socket.h>

#include <cstddef>

enum EProxyRead {
    PROXY_MORE = 0,  // the bytes could still become a header: wait for more
    PROXY_NONE = 1,  // the bytes do not start a header (they are the client's own)
    PROXY_BAD = 2,   // the bytes start a header that is malformed or too long
    PROXY_DONE = 3,  // a whole header of m_length bytes
};

// Longest v1 header (with its CR LF), and longest header of any version read.
const size_t PROXY_V1_MAX = 107;
const size_t PROXY_HEADER_MAX = 1024;

struct SProxyHeader {
    size_t m_length = 0;  // bytes of the header
    int m_version = 0;    // 1 or 2
    // false for a header that names no client (v1 UNKNOWN, v2 LOCAL or
    // UNSPEC): the connection's own addresses stand
    bool m_hasSource = false;
    sockaddr_storage m_source = {};  // the client's address and port
    socklen_t m_sourceLength = 0;
};

// Reads a header at the start of data[0..size). PROXY_DONE fills header; the
// other results leave it cleared.
int ReadProxyHeader(const unsigned char* data, size_t size, SProxyHeader& header);
