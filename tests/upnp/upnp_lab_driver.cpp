// Test driver for the namespace scenarios: runs CUpnp::Search the way the
// detection run does and prints its outcome as one line
//   "result=R levels=L wan=A"
// Usage: ND_NETNS=NAME ip netns exec NAME upnp_lab_driver PORT [force]
// It refuses to run anywhere but inside the named namespace: Search
// multicasts, reaches the default gateway and runs traceroute towards 1.2.3.4.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/address.h"
#include "base/detect_state.h"
#include "upnp/upnp.h"

// true when this process runs in the network namespace named by ND_NETNS
static bool InLabNamespace() {
    const char* name = getenv("ND_NETNS");
    if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr) {
        return false;
    }
    std::string path = std::string("/run/netns/") + name;
    struct stat lab;
    struct stat self;
    if (stat(path.c_str(), &lab) != 0 || stat("/proc/self/ns/net", &self) != 0) {
        return false;
    }
    return lab.st_ino == self.st_ino && lab.st_dev == self.st_dev;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PORT [force]\n", argv[0]);
        return 2;
    }
    if (!InLabNamespace()) {
        fprintf(stderr, "%s: refusing to run outside a network namespace of the lab\n", argv[0]);
        return 2;
    }
    uint16_t port = static_cast<uint16_t>(atoi(argv[1]));
    bool force = argc > 2 && strcmp(argv[2], "force") == 0;
    GetLocalIP();
    CUpnp upnp;
    int result = upnp.Search(port, port, g_specialGatewayIp, force);
    printf("result=%d levels=%d wan=%s\n", result, g_upnpLevels,
           IpInt2Str(static_cast<int>(g_finalRouterWanIp)).c_str());
    return 0;
}
