// One firewall command at a time across this program's processes (the IPv6
// side of natdetect --json runs beside the IPv4 runs), and commands that wait
// out another program holding the xtables lock. The legacy iptables backend
// without -w fails at once (status 4, "Another app is currently holding the
// xtables lock") when another iptables or ip6tables holds its lock: an insert
// would be lost and an undo would leave its rule until it expires.
// Everything here is async-signal-safe: the signal clean-up uses it too.
#pragma once

// Where the lock lives: a file of this program's own in a folder only root
// may write to.
extern const char* const FIREWALL_LOCK_PATH;
// The lock file in use (FIREWALL_LOCK_PATH; tests point it elsewhere).
extern const char* g_firewallLockPath;

// Longest wait for the lock: then the command runs without it (a command
// that meets the xtables lock is still tried again, below).
const int FIREWALL_LOCK_WAIT_MS = 5000;
// Longest time a command that found the xtables lock taken is tried again,
// and the pause between two tries.
const int XTABLES_RETRY_MS = 3000;
const int XTABLES_RETRY_PAUSE_MS = 50;

// This process's turn at the firewall for the lifetime of the object: an
// exclusive flock on g_firewallLockPath, opened anew (so that the IPv6 side,
// forked from the same process, does not share it). Taken only once per
// process: the signal clean-up that interrupts a command of the run, or a
// fault on another thread, goes on in the turn already held. When the file
// cannot be opened (no root) or the wait ends, the command runs without it.
class CFirewallTurn {
public:
    CFirewallTurn();
    ~CFirewallTurn();
    CFirewallTurn(const CFirewallTurn&) = delete;
    CFirewallTurn& operator=(const CFirewallTurn&) = delete;

private:
    int m_fd = -1;
    bool m_outermost = false;
};

// true when a wait status is that of a command that found the xtables lock
// taken (exit status 4; other resource problems that share the status are
// only tried again in vain, within XTABLES_RETRY_MS).
bool XtablesLockBusy(int status);

// Pauses ms milliseconds (nanosleep; async-signal-safe).
void FirewallPause(int ms);
