/*
 * Turns argv into an SCliArgs in one pass. Each known option sets a field or a flag, and each
 * unknown or incomplete argument gets a warning line and is skipped. The flags then pick one mode
 * by precedence. ReadInterval checks the value of --every, and Shown makes any argument quoted in
 * a warning printable and short.
 */
#include "app/cli_args.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// An argument as it may be shown on a terminal: every byte outside
// printable ASCII becomes '?', and it is cut after 64 bytes.
std::string Shown(const char* text) {
    std::string out;
    // A 100-byte argument shows as its first 64 bytes, each non-printable byte as '?'.
    for (const char* p = text; *p != '\0' && out.size() < 64; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        out += c >= 0x20 && c <= 0x7e ? static_cast<char>(c) : '?';
    }
    return out;
}

// The seconds of --every: at least WATCH_MIN_SECONDS; 0 when text is not a
// whole number.
int ReadInterval(const char* text, FILE* warnings) {
    char* end = nullptr;
    errno = 0;
    long seconds = strtol(text, &end, 10);
    // No digits (end == text), trailing text such as "45s", or a value beyond int all end here,
    // with 0 and no watch.
    if (end == text || *end != '\0' || errno == ERANGE || seconds > INT_MAX) {
        fprintf(warnings, "natdetect: --every needs a whole number of seconds, not \"%s\": no watch\n",
                Shown(text).c_str());
        return 0;
    }
    // Negative values land here too: "--every -5" and "--every 10" both give 30 with a warning.
    if (seconds < WATCH_MIN_SECONDS) {
        fprintf(warnings, "natdetect: --every %ld is below the minimum: a detection every %d seconds\n",
                seconds, WATCH_MIN_SECONDS);
        return WATCH_MIN_SECONDS;
    }
    return static_cast<int>(seconds);
}

}  // namespace

SCliArgs ReadCliArgs(int argc, char** argv, FILE* warnings) {
    SCliArgs args;
    bool help = false, version = false, json = false, summary = false;
    // A program name of exactly "-6" selects IPv6 mode as well.
    args.ipv6 = argc > 0 && argv[0] != nullptr && strcmp(argv[0], "-6") == 0;
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const char* arg = argv[i];
        bool takesValue = strcmp(arg, "-i") == 0 || strcmp(arg, "-p") == 0 || strcmp(arg, "--every") == 0;
        // A missing value can only follow the last argument, so the option is skipped without
        // consuming anything and the loop ends.
        if (takesValue && (i + 1 >= argc || argv[i + 1] == nullptr)) {
            fprintf(warnings, "natdetect: %s needs a value: ignored\n", arg);
        } else if (strcmp(arg, "-i") == 0) {
            args.interface = argv[++i];
        } else if (strcmp(arg, "-p") == 0) {
            args.port = argv[++i];
        } else if (strcmp(arg, "--every") == 0) {
            args.everySeconds = ReadInterval(argv[++i], warnings);
        } else if (strcmp(arg, "-6") == 0) {
            args.ipv6 = true;
        } else if (strcmp(arg, "--help") == 0) {
            help = true;
        } else if (strcmp(arg, "--version") == 0) {
            version = true;
        } else if (strcmp(arg, "--json") == 0) {
            json = true;
        } else if (strcmp(arg, "--summary") == 0) {
            summary = true;
        } else {
            fprintf(warnings, "natdetect: unknown argument \"%s\" ignored\n", Shown(arg).c_str());
        }
    }
    if (help) {
        args.mode = CLI_HELP;
    } else if (version) {
        args.mode = CLI_VERSION;
    } else if (json || args.everySeconds > 0) {
        args.mode = CLI_JSON;
    } else if (summary) {
        args.mode = CLI_SUMMARY;
    }
    return args;
}
