// Fuzz target: one line of an iptables listing, as the expiry pass reads it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/firewall_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> line(data, data + size);
    SListingRule rule;
    ParseListingLine(line.data(), line.size(), &rule);
    IsListingExpired(rule.stampValue, 1700000000, 300);
    char command[1024];
    if (FormatDeleteCommand("ip6tables", rule, command, sizeof(command))) {
        // a command is made only of characters iptables prints and fits its buffer
        for (const char* p = command; *p != '\0'; ++p) {
            if (strchr("$`;|&<>()'\"\\\n\r\t*?[]{}#~", *p) != nullptr) {
                __builtin_trap();
            }
        }
        if (strlen(command) >= sizeof(command)) {
            __builtin_trap();
        }
    }
    return 0;
}
