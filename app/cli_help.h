// The text of "natdetect --help".
#pragma once

// Usage, options, settings, codes and exit statuses; ends in a newline.
const char* CliHelpText();
