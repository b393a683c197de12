// detect_probe: runs one command and reports what the process itself used,
// its children excluded: wall time, CPU time (user + system) and peak resident
// memory (VmHWM). The process is traced only to stop it at its exit, while its
// memory is still there to be read; every other stop is passed straight on.
//
//   detect_probe RESULT_FILE CMD [ARGS...]
//
// RESULT_FILE gets one line: wall_ms=N cpu_ms=N user_ms=N sys_ms=N hwm_kb=N status=N
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long long NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long ReadHwmKb(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = fopen(path.c_str(), "r");
    long long kb = -1;
    char line[256];
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "VmHWM:", 6) == 0) {
            kb = atoll(line + 6);
        }
    }
    if (f != nullptr) {
        fclose(f);
    }
    return kb;
}

// utime and stime (fields 14 and 15 of /proc/PID/stat) in milliseconds
void ReadCpuMs(pid_t pid, long long& userMs, long long& sysMs) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    char buf[1024] = {0};
    size_t n = f != nullptr ? fread(buf, 1, sizeof(buf) - 1, f) : 0;
    if (f != nullptr) {
        fclose(f);
    }
    buf[n] = '\0';
    const char* p = strrchr(buf, ')');  // the command name may hold spaces
    unsigned long long ut = 0;
    unsigned long long st = 0;
    if (p == nullptr ||
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2) {
        userMs = sysMs = -1;
        return;
    }
    long hz = sysconf(_SC_CLK_TCK);
    userMs = static_cast<long long>(ut) * 1000 / hz;
    sysMs = static_cast<long long>(st) * 1000 / hz;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: detect_probe RESULT_FILE CMD [ARGS...]\n");
        return 2;
    }
    long long start = NowMs();
    pid_t pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);  // the SIGSTOP above
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    long long hwm = -1, userMs = -1, sysMs = -1, wall = -1;
    while (waitpid(pid, &status, 0) == pid) {
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            break;
        }
        int sig = WSTOPSIG(status);
        if (sig == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXIT) {
            wall = NowMs() - start;
            hwm = ReadHwmKb(pid);
            ReadCpuMs(pid, userMs, sysMs);
            sig = 0;
        } else if (sig == SIGTRAP) {
            sig = 0;  // the stop after exec
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FILE* out = fopen(argv[1], "w");
    if (out != nullptr) {
        fprintf(out, "wall_ms=%lld cpu_ms=%lld user_ms=%lld sys_ms=%lld hwm_kb=%lld status=%d\n", wall,
                userMs + sysMs, userMs, sysMs, hwm, code);
        fclose(out);
    }
    return code;
}
