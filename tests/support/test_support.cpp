#include "test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ndtest {

bool IsRoot() { return geteuid() == 0; }

std::string MakeTempDir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    char buf[256];
    snprintf(buf, sizeof(buf), "%s", tmpl.c_str());
    if (mkdtemp(buf) == nullptr) {
        return std::string();
    }
    return buf;
}

void RemoveTree(const std::string& path) {
    if (path.empty() || path.rfind("/tmp/", 0) != 0) {
        return;
    }
    std::string cmd = "rm -rf '" + path + "'";
    int rc = system(cmd.c_str());
    (void)rc;
}

}  // namespace ndtest
