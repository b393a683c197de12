/*
 * Spawns a test program with its standard input and output on pipes, then reads its output and
 * waits for it, each step bounded by a millisecond timeout. StartChild fills the SChild that the
 * other functions use. EndChild sets each field to -1 once it is released, so a second call does
 * nothing. A child reaped by WaitChild keeps its pipes open until EndChild runs.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace fwtest {

namespace {

// Monotonic milliseconds, so the deadlines below do not move when the wall clock is changed.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One read with a wait of at most timeoutMs: bytes read, 0 at end of file, -1 on time-out.
int ReadSome(int fd, std::string* text, int timeoutMs) {
    struct pollfd pfd = {fd, POLLIN, 0};
    // A poll error is reported the same way as a time-out.
    if (poll(&pfd, 1, timeoutMs) <= 0) {
        return -1;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
        text->append(buf, static_cast<size_t>(n));
    }
    return n < 0 ? 0 : static_cast<int>(n);
}

}  // namespace

bool StartChild(const std::vector<std::string>& args, SChild* child) {
    int out[2];
    int in[2];
    // Both pipes are close-on-exec; the dup2 actions give the child copies without that flag, so
    // only its standard input and output survive the exec.
    if (pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // argv[0] is taken as a path as given, with no PATH search; the argv pointers point into args,
    // which outlives the call.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends so that the output pipe reaches end of file once the child
    // exits.
    close(out[1]);
    close(in[0]);
    if (rc != 0) {
        close(out[0]);
        close(in[1]);
        return false;
    }
    child->pid = pid;
    child->out = out[0];
    child->in = in[1];
    return true;
}

bool ReadUntil(const SChild& child, const std::string& marker, std::string* text, int timeoutMs) {
    int64_t end = NowMs() + timeoutMs;
    // If text already holds the marker, this returns true without reading.
    while (text->find(marker) == std::string::npos) {
        int64_t left = end - NowMs();
        if (left <= 0 || ReadSome(child.out, text, static_cast<int>(left)) <= 0) {
            return text->find(marker) != std::string::npos;
        }
    }
    return true;
}

bool ReadToEnd(const SChild& child, std::string* text, int timeoutMs) {
    int64_t end = NowMs() + timeoutMs;
    while (true) {
        int64_t left = end - NowMs();
        if (left <= 0) {
            return false;
        }
        int n = ReadSome(child.out, text, static_cast<int>(left));
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return false;
        }
    }
}

// Polls every 10 ms; on time-out the child is killed and its pipes are closed. A reaped child's
// status is the raw wait status, for the W* macros.
int WaitChild(SChild* child, int timeoutMs) {
    int64_t end = NowMs() + timeoutMs;
    int status = 0;
    while (NowMs() < end) {
        pid_t r = waitpid(child->pid, &status, WNOHANG);
        if (r == child->pid) {
            child->pid = -1;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EndChild(child);
    return -1;
}

void EndChild(SChild* child) {
    if (child->pid > 0) {
        kill(child->pid, SIGKILL);
        waitpid(child->pid, nullptr, 0);
        child->pid = -1;
    }
    if (child->out >= 0) {
        close(child->out);
        child->out = -1;
    }
    if (child->in >= 0) {
        close(child->in);
        child->in = -1;
    }
}

bool IsRunning(const SChild& child) {
    return child.pid > 0 && waitpid(child.pid, nullptr, WNOHANG) == 0;
}

}  // namespace fwtest
