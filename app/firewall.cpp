#include "app/firewall.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/firewall_exec.h"
#include "app/firewall_listing.h"
#include "app/firewall_lock.h"
#include "app/firewall_permission.h"
#include "base/base_time.h"
#include "base/command.h"
#include "base/detect_state.h"
#include "base/log.h"

namespace {

const char* const TOOLS[] = {"iptables", "ip6tables"};
const char* const TAG_PREFIX = "zel_nat_";
// the signal clean-up reads the listing into this buffer
const int LISTING_SIZE = 65536;
char s_listing[LISTING_SIZE];

const int TAG_SIZE = 100;

// The tag of a new rule: "zel_nat_" and the corrected time.
void FormatTag(char* tag, size_t size) {
    snprintf(tag, size, "%s%lld", TAG_PREFIX,
             static_cast<long long>(static_cast<uint32_t>(GetUnixTime(false))));
}

// The insert (op "-I") or undo (op "-D") command of a tagged ACCEPT rule for
// a port of protocol ("tcp", "udp"): iptables, or ip6tables in IPv6 mode.
void FormatRuleCommand(char* command, size_t size, const char* op, const char* protocol, int port,
                       const char* tag) {
    snprintf(command, size, "%s -t filter %s INPUT -p %s --dport %d -j ACCEPT -m comment --comment %s",
             g_useIpv6 ? "ip6tables" : "iptables", op, protocol, port, tag);
}

long long CurrentSeconds() {
    int64_t now = InSignalCleanup() ? SafeUnixTime() : GetUnixTime(false);
    return static_cast<long long>(static_cast<uint32_t>(now));
}

// "%s -S INPUT | grep %s" without snprintf (the handler builds it too)
void FormatListCommand(const char* tool, CSafeText* command) {
    command->Add(tool).Add(" -S INPUT | grep ").Add(TAG_PREFIX);
}

// Looks at one listed rule and deletes it when its tag has expired.
void ExpireListedLine(const char* tool, const char* line, size_t length) {
    FwLog(CSafeText().Add("line: [").Add(line, length).Add("]\n"));
    SListingRule rule;
    ParseListingLine(line, length, &rule);
    if (!rule.hasMarker) {
        return;
    }
    FwLog(CSafeText().Add("get timestamp str: ").Add(rule.stamp, rule.stampLength).Add("\n"));
    long long now = CurrentSeconds();
    FwLog(CSafeText()
              .AddInt(rule.stampValue)
              .Add(", ")
              .AddInt(now)
              .Add(", ")
              .AddInt(g_iptablesExpiredTime)
              .Add("\n"));
    if (!IsListingExpired(rule.stampValue, now, g_iptablesExpiredTime)) {
        return;
    }
    // The listed text comes from outside: it becomes a command only when it is
    // made of characters iptables prints, and it is run without a shell.
    char command[FIREWALL_COMMAND_SIZE];
    if (!FormatDeleteCommand(tool, rule, command, sizeof(command))) {
        FwLog(CSafeText().Add("[").Add(line, length).Add("] format does not support\n"));
        return;
    }
    RunAndLogFirewallCommand(command);
}

// The listing through the shell, as a normal run does it.
bool ListTaggedRules(const char* listCommand, std::string& output) {
    if (g_firewallCommandHook == nullptr) {
        CFirewallTurn turn;
        return ExeCmd(listCommand, output);
    }
    std::vector<char> buffer(LISTING_SIZE, '\0');
    if (g_firewallCommandHook(listCommand, buffer.data(), LISTING_SIZE) < 0) {
        return false;
    }
    buffer[LISTING_SIZE - 1] = '\0';
    output.append(buffer.data());
    return true;
}

// The listing in the signal clean-up: the tool without a shell into static
// storage; the tagged lines are picked here instead of by grep.
bool ListTaggedRulesInHandler(const char* tool, const char* listCommand, int* length) {
    *length = 0;
    if (g_firewallCommandHook != nullptr) {
        if (g_firewallCommandHook(listCommand, s_listing, LISTING_SIZE) < 0) {
            return false;
        }
        s_listing[LISTING_SIZE - 1] = '\0';
        *length = static_cast<int>(strlen(s_listing));
        return true;
    }
    const char* argv[] = {tool, "-S", "INPUT", nullptr};
    CFirewallTurn turn;
    return RunArgv(argv, s_listing, LISTING_SIZE, length, FIREWALL_COMMAND_TIMEOUT_MS) >= 0;
}

void ExpirePassInHandler(const char* tool, const char* listCommand) {
    int length = 0;
    if (!ListTaggedRulesInHandler(tool, listCommand, &length)) {
        return;
    }
    const char* p = s_listing;
    const char* end = s_listing + length;
    while (p < end) {
        const char* newline = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* lineEnd = newline != nullptr ? newline : end;
        size_t lineLength = static_cast<size_t>(lineEnd - p);
        if (FindInLine(p, lineLength, TAG_PREFIX) != nullptr) {
            ExpireListedLine(tool, p, lineLength);
        }
        p = newline != nullptr ? newline + 1 : end;
    }
}

void ExpirePass(const char* tool) {
    CSafeText listCommand;
    FormatListCommand(tool, &listCommand);
    if (InSignalCleanup()) {
        ExpirePassInHandler(tool, listCommand.Text());
        return;
    }
    std::string output;
    if (!ListTaggedRules(listCommand.Text(), output)) {
        return;
    }
    std::vector<std::string> lines;
    SplitString(output, "\n", lines, false, true);
    for (const std::string& line : lines) {
        ExpireListedLine(tool, line.data(), line.size());
    }
}

}  // namespace

bool AddIptables(int port, std::string& undo) {
    if (!FirewallCommandsPermitted()) {
        undo.clear();
        return false;
    }
    char tag[TAG_SIZE];
    FormatTag(tag, sizeof(tag));
    char insert[FIREWALL_COMMAND_SIZE];
    char remove[FIREWALL_COMMAND_SIZE];
    FormatRuleCommand(insert, sizeof(insert), "-I", "tcp", port, tag);
    FormatRuleCommand(remove, sizeof(remove), "-D", "tcp", port, tag);
    // The undo command is in place before the rule exists: a signal at any
    // moment after this finds the command that removes the rule.
    StoreUndoCommand(UNDO_TCP_RULE, remove);
    undo = remove;
    return RunAndLogFirewallCommand(insert) == 0;
}

bool OpenUdpTestPorts(int firstPort, int secondPort) {
    if (!FirewallCommandsPermitted()) {
        return false;
    }
    char tag[TAG_SIZE];
    FormatTag(tag, sizeof(tag));
    const int ports[] = {firstPort, secondPort};
    const int slots[] = {UNDO_UDP_FIRST, UNDO_UDP_SECOND};
    bool opened = true;
    for (int i = 0; i < 2; ++i) {
        char insert[FIREWALL_COMMAND_SIZE];
        char remove[FIREWALL_COMMAND_SIZE];
        FormatRuleCommand(insert, sizeof(insert), "-I", "udp", ports[i], tag);
        FormatRuleCommand(remove, sizeof(remove), "-D", "udp", ports[i], tag);
        StoreUndoCommand(slots[i], remove);
        opened = RunAndLogFirewallCommand(insert) == 0 && opened;
    }
    return opened;
}

void CloseUdpTestPorts() {
    for (int slot : {UNDO_UDP_FIRST, UNDO_UDP_SECOND}) {
        const char* undo = StoredUndoCommand(slot);
        if (undo[0] != '\0') {
            // cleared only after it ran: a signal in between runs it once more
            // (it then only reports an error) rather than never
            RunAndLogFirewallCommand(undo);
            ClearUndoCommand(slot);
        }
    }
}

void DelExpiredIptables() {
    if (!FirewallCommandsPermitted()) {
        return;
    }
    for (const char* tool : TOOLS) {
        ExpirePass(tool);
    }
}

void DelAllIptables(const std::string& undo) {
    if (!undo.empty()) {
        RunAndLogFirewallCommand(undo.c_str());
        if (undo == StoredUndoCommand(UNDO_TCP_RULE)) {
            ClearUndoCommand(UNDO_TCP_RULE);
        }
    }
    DelExpiredIptables();
}
