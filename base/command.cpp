#include "base/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/log.h"

extern char** environ;

namespace {

// fgets buffer of ExeCmd
const int EXE_CMD_BUFFER = 102400;
// used when the environment has no PATH
const char* const DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// pid of the program RunArgv waits for; 0 when none
volatile sig_atomic_t s_runningPid = 0;

int64_t MonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Reads the environment directly (getenv is not on the async-signal-safe list).
const char* PathVariable() {
    for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
        if (strncmp(*env, "PATH=", 5) == 0) {
            return *env + 5;
        }
    }
    return DEFAULT_PATH;
}

// In the child: exec argv[0], searching PATH like the shell does. Never returns.
[[noreturn]] void ExecSearch(const char* const argv[]) {
    char* const* args = const_cast<char* const*>(argv);
    const char* file = argv[0];
    if (strchr(file, '/') != nullptr) {
        execve(file, args, environ);
        _exit(127);
    }
    size_t fileLen = strlen(file);
    char full[4096];
    const char* dir = PathVariable();
    while (true) {
        const char* colon = strchr(dir, ':');
        size_t dirLen = colon != nullptr ? static_cast<size_t>(colon - dir) : strlen(dir);
        size_t used = 0;
        if (dirLen == 0) {
            full[used++] = '.';
        } else if (dirLen < sizeof(full)) {
            memcpy(full, dir, dirLen);
            used = dirLen;
        }
        if (used > 0 && used + 1 + fileLen < sizeof(full)) {
            full[used++] = '/';
            memcpy(full + used, file, fileLen + 1);
            execve(full, args, environ);
        }
        if (colon == nullptr) {
            break;
        }
        dir = colon + 1;
    }
    _exit(127);
}

// In a child between fork and exec, with every signal still blocked: gives each
// signal the program handles its default action, and SIGPIPE too, then
// unblocks them all, as posix_spawn does. A signal that arrives before exec
// then acts on the child as on the program it is about to run; the program's
// own handlers (the clean-up) never run in the child.
void ResetSignalsForChild() {
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) != 0) {
            continue;  // not a signal number in use
        }
        bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                       (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        if (handled || sig == SIGPIPE) {
            sigaction(sig, &dfl, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Waits for pid until deadlineMs (monotonic), then kills it. The raw wait status.
int WaitChild(pid_t pid, int64_t deadlineMs) {
    int status = 0;
    while (true) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return status;
        }
        if (r < 0 && errno != EINTR) {
            return -1;
        }
        if (MonotonicMs() >= deadlineMs) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        }
        SleepMs(2);
    }
}

// Reads fd until end of file or deadlineMs into output (bounded), dropping the rest.
void ReadAll(int fd, char* output, int size, int* length, int64_t deadlineMs) {
    int held = 0;
    char drop[512];
    while (true) {
        int64_t left = deadlineMs - MonotonicMs();
        if (left <= 0) {
            break;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        int pr = poll(&pfd, 1, static_cast<int>(left));
        if (pr < 0 && errno == EINTR) {
            continue;
        }
        if (pr <= 0) {
            break;
        }
        ssize_t n;
        if (held < size - 1) {
            n = read(fd, output + held, static_cast<size_t>(size - 1 - held));
        } else {
            n = read(fd, drop, sizeof(drop));
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (held < size - 1) {
            held += static_cast<int>(n);
        }
    }
    output[held] = '\0';
    if (length != nullptr) {
        *length = held;
    }
}

}  // namespace

bool ExeCmd(const char* command, std::string& output) {
    if (command == nullptr) {
        return false;
    }
    FILE* stream = popen(command, "r");
    if (stream == nullptr) {
        _OUTPUT(LOG_TRACE, "%s popen(%s) error = %d", "ExeCmd", command, errno);
        return false;
    }
    std::vector<char> buffer(EXE_CMD_BUFFER);
    while (fgets(buffer.data(), EXE_CMD_BUFFER, stream) != nullptr) {
        output.append(buffer.data());
    }
    pclose(stream);
    return true;
}

void SplitString(std::string text, const std::string& delimiter, std::vector<std::string>& pieces,
                 bool skipEmpty, bool noTrailingEmpty) {
    if (delimiter.empty()) {
        return;
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t found = text.find(delimiter, pos);
        if (found == std::string::npos) {
            pieces.push_back(text.substr(pos));
            return;
        }
        if (found > pos) {
            pieces.push_back(text.substr(pos, found - pos));
        } else if (!skipEmpty) {
            pieces.push_back(std::string());
        }
        pos = found + delimiter.size();
        if (pos >= text.size() && !noTrailingEmpty) {
            pieces.push_back(std::string());
        }
    }
}

std::string Int2Str(int value) {
    char buffer[100];
    snprintf(buffer, sizeof(buffer), "%d", value);
    return buffer;
}

std::string Int2Str(int64_t value) {
    char buffer[100];
    snprintf(buffer, sizeof(buffer), "%lld", static_cast<long long>(value));
    return buffer;
}

int SplitCommandWords(char* text, const char* argv[], int maxWords) {
    int count = 0;
    char* p = text;
    while (*p != '\0') {
        while (*p == ' ') {
            *p++ = '\0';
        }
        if (*p == '\0') {
            break;
        }
        if (count == maxWords) {
            argv[count] = nullptr;
            return -1;
        }
        argv[count++] = p;
        while (*p != '\0' && *p != ' ') {
            ++p;
        }
    }
    argv[count] = nullptr;
    return count;
}

int RunArgv(const char* const argv[], char* output, int size, int* length, int timeoutMs) {
    if (length != nullptr) {
        *length = 0;
    }
    if (output != nullptr && size > 0) {
        output[0] = '\0';
    }
    if (argv == nullptr || argv[0] == nullptr) {
        return -1;
    }
    bool capture = output != nullptr && size > 0;
    int fds[2] = {-1, -1};
    if (capture && pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    int64_t deadline = MonotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
    // Signals stay blocked until the child's pid is recorded, so that a signal
    // handler always knows which program to wait for.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    // _Fork, unlike fork, runs no fork handlers and takes no allocator lock:
    // it is async-signal-safe. The child only does async-signal-safe calls.
    pid_t pid = _Fork();
    if (pid == 0) {
        ResetSignalsForChild();
        if (capture) {
            dup2(fds[1], STDOUT_FILENO);
        }
        ExecSearch(argv);
    }
    int err = errno;
    if (pid > 0) {
        s_runningPid = pid;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        if (capture) {
            close(fds[0]);
            close(fds[1]);
        }
        errno = err;
        return -1;
    }
    if (capture) {
        close(fds[1]);
        ReadAll(fds[0], output, size, length, deadline);
        close(fds[0]);
    }
    int status = WaitChild(pid, deadline);
    s_runningPid = 0;
    return status;
}

void WaitRunningCommand(int timeoutMs) {
    pid_t pid = s_runningPid;
    if (pid > 0) {
        WaitChild(pid, MonotonicMs() + timeoutMs);
        s_runningPid = 0;
    }
}
