/*
 * Walks the host's interface list from getifaddrs and compares each IPv4 address with ip, keeping
 * only the interface g_specialNetcard names when that is set.
 */
#include "stun/host_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "base/detect_state.h"

bool stunIsHostAddress(unsigned int ip) {
    // An address of 0 is never taken as the host's own.
    if (ip == 0) {
        return false;
    }
    ifaddrs* list = nullptr;
    // An unreadable list counts as not owned.
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_name == nullptr) {
            continue;
        }
        if (!g_specialNetcard.empty() && g_specialNetcard != i->ifa_name) {
            continue;
        }
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        // s_addr is in network order; ntohl makes it comparable with the host-order ip.
        found = ntohl(a->sin_addr.s_addr) == ip;
    }
    freeifaddrs(list);
    return found;
}
