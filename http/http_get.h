// A small HTTP/1.1 GET client with one overall deadline.
#pragma once

#include <string>
#include <vector>

// Performs one GET of url (following up to two redirects). response receives the
// final header (status line to blank line); when body is not null the body is
// read (Content-Length or chunked) into a buffer allocated with new[] that the
// caller releases with delete[], also when the call fails. timeoutMs 0: no
// overall deadline. headers: extra lines, each ending in CR LF, or null.
bool SyncHttpGet(const char* url, std::string& response, char** body, int& bodyLen, int timeoutMs,
                 const std::vector<std::string>* headers);
// The text after the first case-insensitive occurrence of name in text, up to the
// next CR LF; empty when name is absent or no CR LF follows.
std::string HttpGetValue(const char* text, const char* name);

// Raw bytes of a chunked body are collected in a buffer that grows in steps of
// 10240 bytes; a body whose raw form does not fit into this many bytes fails.
const int HTTP_CHUNKED_RAW_LIMIT = 1024000;

// Decodes the chunked body held in rawLength bytes at raw into body, which has
// room for rawLength + 1 bytes and is zero-filled by the caller; bodyLength gets
// the decoded length. true only when the chunk of size 0 was reached. Never
// reads outside the raw bytes nor writes outside body.
bool DecodeChunkedBody(const char* raw, int rawLength, char* body, int& bodyLength);

// true when the header of an HTTP response (up to its blank line, or the whole
// text) has a Transfer-Encoding field naming "chunked", in any letter case.
bool IsChunked(const char* header);
