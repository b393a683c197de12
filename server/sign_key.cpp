/*
 * Finds the signing key and checks its form: 14 lower-case hexadecimal characters. LoadSignKey
 * takes the first source that is given, in this order: key file, NAT_SIGN_KEY, built-in
 * development key. It never falls back to a later source when that one is unreadable or malformed.
 * For each of these sources, source is set before the check, so a refused key can still be named.
 */
#include "server/sign_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/settings.h"

namespace {

// More than a key file may hold: a key and one newline.
const size_t KEY_FILE_READ = 64;

const char* const MALFORMED =
    "must be exactly 14 lower-case hexadecimal characters (for example: "
    "head -c7 /dev/urandom | od -An -tx1 | tr -d ' \\n')";

bool ReadKeyFile(const std::string& path, std::string& key, std::string& error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open key file " + path + ": " + strerror(errno);
        return false;
    }
    // Reading up to 64 bytes, rather than only a key and a newline, lets an overlong file reach
    // the length check and be refused. It is not cut to a valid-looking prefix.
    char buffer[KEY_FILE_READ];
    size_t used = 0;
    ssize_t n = 0;
    // Reads until end of file, a read error other than EINTR, or a full buffer. An interrupted
    // read is retried.
    do {
        n = read(fd, buffer + used, sizeof(buffer) - used);
        used += n > 0 ? static_cast<size_t>(n) : 0;
    } while ((n > 0 || (n < 0 && errno == EINTR)) && used < sizeof(buffer));
    // errno is saved before close, which may change it. It is only used when n is negative, that
    // is, when the last read failed.
    int readError = errno;
    close(fd);
    if (n < 0) {
        error = "cannot read key file " + path + ": " + strerror(readError);
        return false;
    }
    size_t end = used;
    // Example: a 15-byte file holding key and newline ends at 14. A second newline stays in the
    // key and fails the length check.
    if (end > 0 && buffer[end - 1] == '\n') {
        --end;  // one trailing newline, as editors and echo write it
    }
    key.assign(buffer, end);
    // The stack copy of the file's bytes is wiped once key holds them.
    memset(buffer, 0, sizeof(buffer));
    if (!IsWellFormedSignKey(key)) {
        key.clear();
        error = "key file " + path + ": the key " + MALFORMED + ", optionally followed by one newline";
        return false;
    }
    return true;
}

}  // namespace

bool IsWellFormedSignKey(const std::string& text) {
    if (text.size() != SIGN_KEY_CHARS) {
        return false;
    }
    for (char c : text) {
        // Upper-case hexadecimal digits are refused, like any other character outside 0-9 and a-f.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool LoadSignKey(const std::string& keyFile, bool allowDevKey, std::string& key, std::string& source,
                 std::string& error) {
    key.clear();
    if (!keyFile.empty()) {
        source = "key file " + keyFile;
        return ReadKeyFile(keyFile, key, error);
    }
    // An empty NAT_SIGN_KEY counts as unset and moves on to the development-key case.
    const char* env = getenv("NAT_SIGN_KEY");
    if (env != nullptr && env[0] != '\0') {
        source = "NAT_SIGN_KEY";
        if (!IsWellFormedSignKey(env)) {
            error = std::string("NAT_SIGN_KEY ") + MALFORMED;
            return false;
        }
        key = env;
        return true;
    }
    if (!allowDevKey) {
        error =
            "no signing key: give --key-file FILE or NAT_SIGN_KEY (the key the clients are built with); "
            "--insecure-dev-key runs with the public development key, for tests only";
        return false;
    }
    source = "the public development key (--insecure-dev-key: anyone can sign requests)";
    // The built-in key is checked like the other sources and refused the same way.
    key = GetSignKeySetting();
    if (!IsWellFormedSignKey(key)) {
        key.clear();
        error = std::string("the key built in ") + MALFORMED;
        return false;
    }
    return true;
}
