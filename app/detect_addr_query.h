// The external address query: a signed GET of the address query service sent
// from the listen port, whose answer names the port (and address) the NAT
// mapped it to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Room for the request and the answer; the answer keeps one byte for the zero.
const size_t ADDR_QUERY_BUF_SIZE = 1024;

// What the scan found in an answer.
struct SAddrAnswer {
    bool hasPort = false;  // "port\":" was present
    uint16_t port = 0;     // the low 16 bits of the number after it
    bool hasIp = false;    // "ip\":\"" was present
    std::string ip;        // the text after it up to the next quote (or the end)
    size_t jsonStart = 0;  // offset of the first "{\"" ...
    bool hasJson = false;  // ... when there is one
};

// Scans len bytes of an answer (the HTTP status line and headers included; it
// need not be zero-terminated). Never reads past text + len.
SAddrAnswer ScanAddrAnswer(const char* text, size_t len);

// Receives the answer on the connected, non-blocking sock: up to 300 receives
// 10 ms apart, stopping once "port\":" has arrived. Logs "get_addr = ..." and
// sets g_publicIp as the answer allows. true with extPort set when a port
// was found.
bool ReadAddrAnswer(int sock, uint16_t& extPort);

// The whole query over sock (bound to the listen port, not yet connected):
// resolve the host of url, connect to its port 80 within 5000 ms, send the
// request signed with key, read the answer. true with extPort set when the
// answer named a port.
bool QueryExternalAddr(int sock, const std::string& url, const std::string& key, uint16_t& extPort);
