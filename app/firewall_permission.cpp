/*
 * Checks CAP_NET_ADMIN in the effective set with a raw capget call. It reports permission without
 * asking whenever a test hook is set or the capabilities cannot be read, and keeps errno
 * unchanged.
 */
#include "app/firewall_permission.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "app/firewall.h"

bool FirewallCommandsPermitted() {
    if (g_firewallCommandHook != nullptr) {
        return true;
    }
    int savedErrno = errno;
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    long read = syscall(SYS_capget, &header, data);
    errno = savedErrno;
    if (read != 0) {
        return true;
    }
    return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}
