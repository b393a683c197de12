/*
 * Serialises this program's firewall commands through an exclusive flock taken only by the
 * outermost CFirewallTurn in a process. Nested turns, such as a signal handler's during a command,
 * only change the shared s_turns count and reuse the lock already held. Constructor and destructor
 * restore errno, so they can wrap commands inside signal handlers.
 */
#include "app/firewall_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

const char* const FIREWALL_LOCK_PATH = "/run/natdetect-firewall.lock";
const char* g_firewallLockPath = FIREWALL_LOCK_PATH;

namespace {

const int XTABLES_RESOURCE_PROBLEM = 4;
const int LOCK_POLL_MS = 5;

// Turns in progress in this process (counted before the lock is taken, so a
// handler that lands in between does not wait for its own process).
std::atomic<int> s_turns{0};
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the signal handler counts turns");

}  // namespace

void FirewallPause(int ms) {
    // 1500 ms becomes 1 s and 500000000 ns; after EINTR nanosleep leaves the remainder in pause,
    // so the loop sleeps only what is left.
    timespec pause = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

CFirewallTurn::CFirewallTurn() {
    m_outermost = s_turns.fetch_add(1) == 0;
    if (!m_outermost) {
        return;
    }
    int savedErrno = errno;
    m_fd = open(g_firewallLockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd >= 0) {
        int waited = 0;
        // Polls every 5 ms. After about 1000 polls (5000 ms), or on an error other than contention
        // or interruption, the descriptor is closed and the command goes on unlocked.
        while (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= FIREWALL_LOCK_WAIT_MS) {
                close(m_fd);
                m_fd = -1;
                break;
            }
            FirewallPause(LOCK_POLL_MS);
            waited += LOCK_POLL_MS;
        }
    }
    errno = savedErrno;
}

CFirewallTurn::~CFirewallTurn() {
    if (m_fd >= 0) {
        int savedErrno = errno;
        close(m_fd);  // releases the lock
        errno = savedErrno;
    }
    // Runs for every turn, the nested ones too, so the count returns to 0 and the next outermost
    // turn locks again.
    s_turns.fetch_sub(1);
}

bool XtablesLockBusy(int status) {
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == XTABLES_RESOURCE_PROBLEM;
}
