// The text of "natdetect --help".
#pragma once

#include <string>

// Usage, options, settings, codes and exit statuses; ends in a newline.
std::string CliHelpText();
