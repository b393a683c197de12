// What the stand-in iptables and ip6tables scripts of the firewall tests
// share: the line that records a call, and reading and writing their files.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace fwtest {

// Appends "TOOL|ARG|ARG..." to calls in the script's folder (d, name set).
const char* const STAND_IN_RECORD_CALL =
    "{ printf '%s' \"$name\"; for a in \"$@\"; do printf '|%s' \"$a\"; done; echo; } >> \"$d/calls\"\n";

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

}  // namespace fwtest
