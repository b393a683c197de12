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
