// The command runner and small text helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Runs command through the shell (popen "r") and appends its standard output to
// output. false when command is null or popen fails.
bool ExeCmd(const char* command, std::string& output);
// Appends the pieces of text between occurrences of delimiter to pieces.
void SplitString(std::string text, const std::string& delimiter, std::vector<std::string>& pieces,
                 bool skipEmpty, bool noTrailingEmpty);
std::string Int2Str(int value);
std::string Int2Str(int64_t value);

// Running a program without a shell. Everything below is async-signal-safe (no
// allocation, no stdio, no locks), so the signal clean-up can use it.

// Most words RunArgv and SplitCommandWords handle, the terminating null excluded.
const int COMMAND_MAX_WORDS = 63;

// Splits text in place at spaces into words (runs of spaces count as one);
// argv gets at most maxWords pointers into text and a terminating null, so it
// must hold maxWords + 1 entries. The number of words, or -1 when there are more.
int SplitCommandWords(char* text, const char* argv[], int maxWords);

// Runs argv[0] (looked up in PATH unless it holds a "/") with argv, without a
// shell, and waits at most timeoutMs for it (then kills it). Its standard
// output is the caller's, or, when output is not null, is read into output
// (at most size - 1 bytes, zero-terminated; *length gets the count; the rest
// is read and dropped). The raw wait status as system() gives it (127 << 8 when
// the program cannot be run), or -1 when no process could be started.
int RunArgv(const char* const argv[], char* output, int size, int* length, int timeoutMs);

// Waits (at most timeoutMs) for a program that RunArgv started and that has not
// been waited for yet, for example when a signal handler interrupted RunArgv.
void WaitRunningCommand(int timeoutMs);
