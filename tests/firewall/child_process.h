// Starting the signal test program with its standard output on a pipe, and
// reading what it writes, with bounded waits.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace fwtest {

struct SChild {
    pid_t pid = -1;
    int out = -1;  // the child's standard output
    int in = -1;   // the child's standard input
};

// Starts args[0] with args; false when it cannot be started.
bool StartChild(const std::vector<std::string>& args, SChild* child);
// Reads into text until it holds marker or timeoutMs passed; true when found.
bool ReadUntil(const SChild& child, const std::string& marker, std::string* text, int timeoutMs);
// Reads into text until end of file or timeoutMs passed; true at end of file.
bool ReadToEnd(const SChild& child, std::string* text, int timeoutMs);
// Waits for the child; its wait status, or -1 when it had to be killed.
int WaitChild(SChild* child, int timeoutMs);
// Kills (SIGKILL) and reaps a child still running; closes the pipes.
void EndChild(SChild* child);
bool IsRunning(const SChild& child);

}  // namespace fwtest
