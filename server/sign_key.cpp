#include "server/sign_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/settings.h"

namespace {

// Longest key file read; a key is far shorter.
const size_t KEY_FILE_LIMIT = 4096;

bool ReadKeyFile(const std::string& path, std::string& key, std::string& error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open key file " + path + ": " + strerror(errno);
        return false;
    }
    char buffer[KEY_FILE_LIMIT];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    int readError = errno;
    close(fd);
    if (n < 0) {
        error = "cannot read key file " + path + ": " + strerror(readError);
        return false;
    }
    size_t end = 0;
    while (end < static_cast<size_t>(n) && buffer[end] != '\n' && buffer[end] != '\r') {
        ++end;
    }
    while (end > 0 && (buffer[end - 1] == ' ' || buffer[end - 1] == '\t')) {
        --end;
    }
    key.assign(buffer, end);
    memset(buffer, 0, sizeof(buffer));
    if (key.empty()) {
        error = "key file " + path + " holds no key on its first line";
        return false;
    }
    return true;
}

}  // namespace

bool LoadSignKey(const std::string& keyFile, std::string& key, std::string& source, std::string& error) {
    key.clear();
    if (!keyFile.empty()) {
        source = "key file " + keyFile;
        return ReadKeyFile(keyFile, key, error);
    }
    const char* env = getenv("NAT_SIGN_KEY");
    source = (env != nullptr && env[0] != '\0') ? "NAT_SIGN_KEY" : "the key built in";
    key = GetSignKeySetting();
    if (key.empty()) {
        error = "the signing key is empty";
        return false;
    }
    return true;
}
