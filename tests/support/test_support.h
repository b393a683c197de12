// Helpers shared by the tests. Each fake server or helper lives in a file of its
// own in this folder (tests/support/*.cpp), with its declarations here or in a
// header beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ndtest {

// True when the test runs as root (namespace and firewall tests need it).
bool IsRoot();

// True when the process runs inside the network namespace that
// lab/netns_run.sh made for it (named by ND_NETNS): tests that multicast,
// reach gateways or run traceroute run only there.
bool InTestNamespace();

// A fresh temporary directory, removed by the caller with RemoveTree.
std::string MakeTempDir(const char* prefix);
void RemoveTree(const std::string& path);

// Network byte order for the fake servers' datagrams: append a 16- or 32-bit
// value to out, read a 16-bit value at offset at (the caller checks the size).
void Put16(std::string& out, uint16_t v);
void Put32(std::string& out, uint32_t v);
uint16_t Get16(const std::string& s, size_t at);

}  // namespace ndtest
