// Helpers shared by the tests. Each fake server or helper lives in a file of its
// own in this folder (tests/support/*.cpp), with its declarations here or in a
// header beside it.
#pragma once

#include <string>

namespace ndtest {

// True when the test runs as root (namespace and firewall tests need it).
bool IsRoot();

// A fresh temporary directory, removed by the caller with RemoveTree.
std::string MakeTempDir(const char* prefix);
void RemoveTree(const std::string& path);

}  // namespace ndtest
