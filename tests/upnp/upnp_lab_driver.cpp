// Test driver for the namespace scenarios: runs CUpnp::Search the way the
// detection run does and prints its outcome as one line
//   "result=R levels=L wan=A"
// Usage: upnp_lab_driver PORT [force]
// It refuses to run in the machine's own network namespace: Search multicasts,
// reaches the default gateway and runs traceroute towards 1.2.3.4.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/address.h"
#include "base/detect_state.h"
#include "upnp/upnp.h"

static bool InOwnNetworkNamespace() {
    struct stat self;
    struct stat init;
    if (stat("/proc/self/ns/net", &self) != 0 || stat("/proc/1/ns/net", &init) != 0) {
        return false;
    }
    return self.st_ino != init.st_ino || self.st_dev != init.st_dev;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PORT [force]\n", argv[0]);
        return 2;
    }
    if (!InOwnNetworkNamespace()) {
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
