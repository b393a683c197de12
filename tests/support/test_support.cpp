/*
 * Process checks, temporary directory helpers and big-endian packing of 16- and 32-bit values,
 * shared by the tests and the fake servers that build datagrams by hand.
 */
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ndtest {

bool IsRoot() {
    return geteuid() == 0;
}

bool InTestNamespace() {
    const char* name = getenv("ND_NETNS");
    // An unset or empty ND_NETNS means no test namespace.
    if (name == nullptr || name[0] == '\0') {
        return false;
    }
    struct stat lab;
    struct stat self;
    // Both the inode and the device must match, so a namespace file of that name that belongs to
    // another namespace does not count.
    return stat((std::string("/run/netns/") + name).c_str(), &lab) == 0 && stat("/proc/self/ns/net", &self) == 0 &&
           lab.st_ino == self.st_ino && lab.st_dev == self.st_dev;
}

std::string MakeTempDir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    char buf[256];
    snprintf(buf, sizeof(buf), "%s", tmpl.c_str());
    // mkdtemp fills in the XXXXXX in place; on failure the caller gets an empty string.
    if (mkdtemp(buf) == nullptr) {
        return std::string();
    }
    return buf;
}

void RemoveTree(const std::string& path) {
    // Only paths under /tmp/ are removed; an empty path or any other path is ignored.
    if (path.empty() || path.rfind("/tmp/", 0) != 0) {
        return;
    }
    std::string cmd = "rm -rf '" + path + "'";
    int rc = system(cmd.c_str());
    (void)rc;
}

void Put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

void Put32(std::string& out, uint32_t v) {
    Put16(out, static_cast<uint16_t>(v >> 16));
    Put16(out, static_cast<uint16_t>(v & 0xFFFF));
}

uint16_t Get16(const std::string& s, size_t at) {
    // Big-endian read: bytes 0x12 0x34 at at give 0x1234.
    return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

}  // namespace ndtest
