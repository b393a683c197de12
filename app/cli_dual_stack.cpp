/*
 * Runs the IPv6 side of a report beside the IPv4 runs. HasGlobalIpv6 decides whether to start it.
 * StartV6Side forks a child that makes one natdetect_run with ipv6 set and writes the raw
 * natdetect_result into a pipe. FinishV6Side waits a bounded time for those bytes, kills the child
 * if nothing came, and always reaps it. SV6Side carries the child's pid and the pipe's read end
 * between the two calls; both are set back to -1 afterwards, so a second FinishV6Side only returns
 * false.
 */
#include "app/cli_dual_stack.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// fc00::/7
bool UniqueLocal(const in6_addr& a) {
    // The mask keeps the top seven bits, so addresses starting fc and fd both count: 0xFD & 0xFE
    // is 0xFC.
    return (a.s6_addr[0] & 0xFE) == 0xFC;
}

bool GlobalUnicast(const in6_addr& a) {
    return !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LOOPBACK(&a) && !IN6_IS_ADDR_LINKLOCAL(&a) &&
           !IN6_IS_ADDR_SITELOCAL(&a) && !IN6_IS_ADDR_MULTICAST(&a) && !IN6_IS_ADDR_V4MAPPED(&a) &&
           !IN6_IS_ADDR_V4COMPAT(&a) && !UniqueLocal(a);
}

// The child: one IPv6 run, its result into fd, then _exit.
[[noreturn]] void RunV6Child(natdetect_options options, int fd, pid_t parent) {
    // ends with the command: its signal clean-up removes what it inserted
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have exited before prctl took effect, and then no death signal would ever
    // come; a parent pid other than the recorded one shows that case.
    if (getppid() != parent) {
        _exit(0);
    }
    options.ipv6 = 1;
    natdetect_result result;
    natdetect_result_init(&result);
    if (natdetect_run(&options, &result) >= 0) {
        // one write of a few hundred bytes: within PIPE_BUF, so whole or not at all
        ssize_t written = write(fd, &result, sizeof(result));
        (void)written;
    }
    _exit(0);
}

// Reads exactly size bytes from fd within waitMs; false otherwise.
bool ReadWithin(int fd, char* buffer, size_t size, int waitMs) {
    size_t got = 0;
    while (got < size) {
        pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, waitMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // ready 0 is the poll timeout. Each poll gets the full waitMs again, so waitMs bounds each
        // wait for more bytes, not the whole read.
        if (ready <= 0) {
            return false;
        }
        ssize_t n = read(fd, buffer + got, size - got);
        // n == 0 is end of file: the child exited, or closed its end, before a whole result
        // arrived.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool HasGlobalIpv6(const char* nic) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6 || i->ifa_name == nullptr) {
            continue;
        }
        bool named = nic != nullptr && nic[0] != '\0';
        if (named ? strcmp(i->ifa_name, nic) != 0 : strcmp(i->ifa_name, "lo") == 0) {
            continue;
        }
        found = GlobalUnicast(reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    }
    freeifaddrs(list);
    return found;
}

bool StartV6Side(const natdetect_options& options, SV6Side& side) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    pid_t parent = getpid();
    // Flushed before fork so the child's copies of the stdio buffers are empty and nothing pending
    // can be written twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        RunV6Child(options, fds[1], parent);
    }
    // The parent must close its write end. Otherwise the read end would never see end of file when
    // the child exits without writing, and only the timeout would end the wait.
    close(fds[1]);
    side.pid = pid;
    side.fd = fds[0];
    return true;
}

bool FinishV6Side(SV6Side& side, int waitMs, natdetect_result& result) {
    natdetect_result_init(&result);
    natdetect_result received;
    bool read =
        side.fd >= 0 && ReadWithin(side.fd, reinterpret_cast<char*>(&received), sizeof(received), waitMs);
    if (read) {
        result = received;
        // the texts end within their fields, whatever came through the pipe
        result.local_ip[sizeof(result.local_ip) - 1] = '\0';
        result.public_ip[sizeof(result.public_ip) - 1] = '\0';
        result.connection_from[sizeof(result.connection_from) - 1] = '\0';
    }
    // fd is closed and set to -1 before the child is signalled and reaped, so nothing of this side
    // is left open whichever way the read went.
    if (side.fd >= 0) {
        close(side.fd);
        side.fd = -1;
    }
    if (side.pid > 0) {
        if (!read) {
            // its signal clean-up removes its rule
            kill(side.pid, SIGTERM);
        }
        int status = 0;
        while (waitpid(side.pid, &status, 0) < 0 && errno == EINTR) {
        }
        side.pid = -1;
    }
    return read;
}
