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
