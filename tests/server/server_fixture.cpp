/*
 * Runs the real server binary as a child process and gives tests a small blocking socket toolkit
 * to talk to it. CServerProcess forks and execs the server with stdout and stdin on /dev/null and
 * stderr in a log file inside a temporary directory. Readiness, listener ports and exit are all
 * learned by polling that log and waitpid, each wait bounded by a deadline on the steady clock.
 * The free functions connect, send a request, read one HTTP reply framed by Content-Length, and
 * parse metrics text into a name-to-value map. Reap must be the only place that collects the
 * child, because later calls read the status it saved.
 */
#include "server_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/base_sock.h"
#include "http/md5.h"
#include "support/test_support.h"

namespace ndserver {

// Fourteen lower-case hex characters, the form the key check accepts.
const char* const TEST_KEY = "0123456789abcd";

namespace {

// ASan builds start slowly; every wait is bounded by these.
const int START_TIMEOUT_MS = 15000;
const int STOP_TIMEOUT_MS = 15000;

// A monotonic clock, so a change of wall-clock time cannot stretch or cut short a deadline.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits until fd is readable; false on time-out.
bool WaitReadable(int fd, int64_t deadlineMs) {
    int64_t left = deadlineMs - NowMs();
    // A negative poll timeout would block forever, so a passed deadline becomes a single
    // non-blocking check.
    if (left < 0) {
        left = 0;
    }
    pollfd p{fd, POLLIN, 0};
    // Also true on hang-up or error, so the following recv reports the close.
    return poll(&p, 1, static_cast<int>(left)) > 0;
}

}  // namespace

std::string MakeToken(const std::string& key, const std::string& path, int64_t expiry) {
    // The expiry is written as a 32-bit unsigned decimal, so the text signed and the text appended
    // are the same; one hour from a current time gives ten digits and an 18-character token.
    std::string expiryText = std::to_string(static_cast<uint32_t>(expiry));
    std::string text = key + "&" + expiryText + "&" + path;
    std::string digest = CMD5Checksum::GetMD5(reinterpret_cast<unsigned char*>(&text[0]),
                                              static_cast<unsigned int>(text.size()));
    // Eight digest characters followed by the expiry text, which the server splits again at the
    // fixed position 8.
    return digest.substr(12, 8) + expiryText;
}

std::string FreshToken(const std::string& path, const std::string& key) {
    return MakeToken(key, path, static_cast<int64_t>(time(nullptr)) + 3600);
}

CServerProcess::CServerProcess() {
    m_dir = ndtest::MakeTempDir("ndserver");
}

CServerProcess::~CServerProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        // Waits blocking here, because after SIGKILL the child ends soon and must not be left as a
        // zombie.
        Reap(true);
    }
    ndtest::RemoveTree(m_dir);
}

bool CServerProcess::Start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const std::vector<std::string>& listen) {
    std::vector<std::string> argStore;
    if (!listen.empty()) {
        // With explicit listeners the main port is set to 0 before them, and the caller's args
        // come last so they can override either.
        argStore = {"--port", "0"};
    }
    for (const std::string& address : listen) {
        argStore.push_back("--listen");
        argStore.push_back(address);
    }
    argStore.insert(argStore.end(), args.begin(), args.end());
    if (!Spawn(argStore, env)) {
        return false;
    }
    // Only the last listener is awaited, on the assumption that the server logs its listeners in
    // order; with no listener the STUN line marks readiness.
    const std::string ready = listen.empty() ? "STUN answering on " : "listening on " + listen.back() + " port ";
    if (!WaitForLog(ready, START_TIMEOUT_MS)) {
        ADD_FAILURE() << "server did not start; its log:\n" << Log();
        return false;
    }
    return true;
}

int CServerProcess::Run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    if (!Spawn(args, env)) {
        return -1;
    }
    const int64_t deadline = NowMs() + START_TIMEOUT_MS;
    // The child is left running after a time-out; the destructor kills it.
    while (!Reap(false)) {
        if (NowMs() > deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return m_exitStatus;
}

bool CServerProcess::Spawn(std::vector<std::string> argStore, const std::vector<std::string>& env) {
    m_logPath = m_dir + "/server.log";
    // argv[0] is the binary path, which execve also uses as the file to run.
    argStore.insert(argStore.begin(), ND_SERVER_BIN);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
        // Inherited NAT_ variables are dropped first and the test's entries are appended
        // afterwards, so a setting reaches the server only if the test gives it.
        if (strncmp(*e, "NAT_", 4) != 0) {  // the test decides every server setting
            envStore.push_back(*e);
        }
    }
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) {
        // argv and envp point into the strings of argStore and envStore, which must stay unchanged
        // until execve.
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : envStore) {
        envp.push_back(&e[0]);
    }
    envp.push_back(nullptr);
    // O_TRUNC gives each spawn a fresh log; O_CLOEXEC does not reach the server, because dup2 onto
    // stderr makes a copy without that flag.
    int logFd = open(m_logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd < 0) {
        ADD_FAILURE() << "cannot create " << m_logPath;
        return false;
    }
    m_pid = fork();
    if (m_pid == 0) {
        int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, STDIN_FILENO);
        dup2(devNull, STDOUT_FILENO);
        dup2(logFd, STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        // 127 tells Run and Stop that execve failed.
        _exit(127);
    }
    close(logFd);
    if (m_pid < 0) {
        ADD_FAILURE() << "fork failed";
        return false;
    }
    return true;
}

unsigned CServerProcess::Port(const std::string& address) const {
    const std::string marker = "listening on " + address + " port ";
    std::string log = Log();
    size_t at = log.find(marker);
    return at == std::string::npos ? 0 : static_cast<unsigned>(atoi(log.c_str() + at + marker.size()));
}

unsigned CServerProcess::MetricsPort(const std::string& address) {
    // the metrics listener starts after the service listeners
    const std::string marker = "metrics on " + address + " port ";
    if (!WaitForLog(marker, START_TIMEOUT_MS)) {
        return 0;
    }
    const std::string log = Log();
    // WaitForLog has just found the marker, so find cannot return npos here.
    return static_cast<unsigned>(atoi(log.c_str() + log.find(marker) + marker.size()));
}

bool CServerProcess::Reap(bool wait) {
    if (m_pid <= 0) {
        return true;
    }
    int status = 0;
    // With WNOHANG a child still running gives 0, and a failed waitpid gives -1; both leave m_pid
    // as it is.
    if (waitpid(m_pid, &status, wait ? 0 : WNOHANG) != m_pid) {
        return false;
    }
    // Clearing m_pid makes later Reap, Stop and Signal calls see the server as gone and return the
    // saved status.
    m_pid = -1;
    // A death by signal is stored as -1, the same value as a time-out.
    m_exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

int CServerProcess::Stop(int signal) {
    if (m_pid > 0) {
        kill(m_pid, signal);
    }
    int64_t deadline = NowMs() + STOP_TIMEOUT_MS;
    // If the server had already ended, the first Reap succeeds and the saved status comes back at
    // once.
    while (!Reap(false)) {
        if (NowMs() > deadline) {
            return -1;  // the destructor kills it
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return m_exitStatus;
}

bool CServerProcess::Signal(int signal) {
    return m_pid > 0 && kill(m_pid, signal) == 0;
}

bool CServerProcess::Running() {
    // As a side effect, a finished server is reaped here and its status saved.
    return !Reap(false);
}

bool CServerProcess::LimitOpenFiles(unsigned extra) {
    if (m_pid <= 0) {
        return false;
    }
    const std::string fdDir = "/proc/" + std::to_string(m_pid) + "/fd";
    DIR* dir = opendir(fdDir.c_str());
    if (dir == nullptr) {
        return false;
    }
    std::set<long> used;
    while (dirent* entry = readdir(dir)) {
        // Skips the "." and ".." entries; the other names are descriptor numbers.
        if (entry->d_name[0] != '.') {
            used.insert(atol(entry->d_name));
        }
    }
    closedir(dir);
    // a new descriptor takes the lowest free number, and the limit bounds the
    // numbers: below it, extra free ones
    long limitNumber = 0;
    // Walks up from 0 until extra free numbers have been seen; with used {0,1,2,5} and extra 2,
    // numbers 3 and 4 are free and the limit becomes 5. With extra 0 the limit is 0.
    for (unsigned freeBelow = 0; freeBelow < extra; ++limitNumber) {
        freeBelow += used.count(limitNumber) == 0 ? 1 : 0;
    }
    rlimit limit;
    if (prlimit(m_pid, RLIMIT_NOFILE, nullptr, &limit) != 0) {
        return false;
    }
    // Only the soft limit changes; the hard limit read just above is written back unchanged.
    limit.rlim_cur = static_cast<rlim_t>(limitNumber);
    return prlimit(m_pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

std::string CServerProcess::Log() const {
    // Rereads the whole file each call, so the result also holds what the server wrote since the
    // last call.
    std::ifstream in(m_logPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool CServerProcess::WaitForLog(const std::string& text, int timeoutMs) {
    int64_t deadline = NowMs() + timeoutMs;
    // A do loop, so the log is checked at least once even with a timeout of 0.
    do {
        if (Log().find(text) != std::string::npos) {
            return true;
        }
        if (Reap(false)) {
            // Read once more, because the text may have been written between the first read and
            // the exit.
            return Log().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (NowMs() < deadline);
    return false;
}

int ConnectTo(const std::string& address, unsigned port, const std::string& source) {
    USocketAddr target;
    if (!FormatStrToSocketAddr(address.c_str(), static_cast<uint16_t>(port), &target)) {
        return -1;
    }
    int fd = socket(target.addr.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (!source.empty()) {
        USocketAddr local;
        // Port 0 lets the kernel choose the source port on the given address.
        if (!FormatStrToSocketAddr(source.c_str(), 0, &local) || bind(fd, &local.addr, local.Size()) != 0) {
            close(fd);
            return -1;
        }
    }
    if (connect(fd, &target.addr, target.Size()) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would
        // end the test.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

SHttpReply ReadReply(int fd, int timeoutMs) {
    SHttpReply reply;
    std::string data;
    const int64_t deadline = NowMs() + timeoutMs;
    size_t wanted = std::string::npos;  // total bytes once the head is known
    char buffer[4096];
    // The deadline covers the whole reply, not each recv.
    while (wanted == std::string::npos || data.size() < wanted) {
        if (!WaitReadable(fd, deadline)) {
            break;
        }
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            reply.m_closed = true;
            break;
        }
        data.append(buffer, static_cast<size_t>(n));
        size_t headEnd = data.find("\r\n\r\n");
        if (wanted == std::string::npos && headEnd != std::string::npos) {
            // The head keeps the CRLF of the last header but not the blank line, so the body
            // starts at m_head.size() + 2.
            reply.m_head = data.substr(0, headEnd + 2);
            size_t at = reply.m_head.find("Content-Length: ");
            size_t bodyLength =
                at == std::string::npos ? 0 : strtoul(reply.m_head.c_str() + at + 16, nullptr, 10);
            // For a head ending at 100 and Content-Length 5, wanted is 100 + 4 + 5 = 109 bytes.
            wanted = headEnd + 4 + bodyLength;
        }
    }
    if (wanted != std::string::npos && data.size() >= wanted) {
        reply.m_complete = true;
        // Bytes past the announced length, such as a second reply, are not kept.
        reply.m_body = data.substr(reply.m_head.size() + 2, wanted - reply.m_head.size() - 2);
        // The status is set only for a complete reply; otherwise it stays 0.
        sscanf(reply.m_head.c_str(), "HTTP/1.%*d %d", &reply.m_status);
    }
    return reply;
}

SHttpReply Exchange(unsigned port, const std::string& request, const std::string& address,
                    const std::string& source) {
    SHttpReply reply;
    int fd = ConnectTo(address, port, source);
    if (fd < 0) {
        ADD_FAILURE() << "cannot connect to " << address << " port " << port;
        return reply;
    }
    if (SendAll(fd, request)) {
        // A send failure leaves the reply empty, with m_complete false and status 0.
        reply = ReadReply(fd, 10000);
    }
    close(fd);
    return reply;
}

std::map<std::string, double> MetricSamples(const std::string& text) {
    std::map<std::string, double> samples;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The value follows the last space, so spaces inside labels stay in the name:
        // "hits{code=\"200\"} 3" maps "hits{code=\"200\"}" to 3.
        const size_t space = line.rfind(' ');
        if (!line.empty() && line[0] != '#' && space != std::string::npos) {
            // A repeated name keeps the value of its last line.
            samples[line.substr(0, space)] = atof(line.c_str() + space + 1);
        }
    }
    return samples;
}

std::map<std::string, double> FetchMetrics(unsigned port) {
    SHttpReply reply = Exchange(port, GetRequest("/metrics"));
    EXPECT_EQ(200, reply.m_status);
    EXPECT_NE(std::string::npos, reply.m_head.find("Content-Type: text/plain; version=0.0.4"));
    // The expectations mark the test failed but let it go on, with an empty map.
    return reply.m_status == 200 ? MetricSamples(reply.m_body) : std::map<std::string, double>();
}

std::string GetRequest(const std::string& target) {
    // With keep-alive the server may leave the connection open, so ReadReply ends on
    // Content-Length rather than on the close.
    return "GET " + target + " HTTP/1.1\r\nHost: natdetect.test\r\nConnection: keep-alive\r\n\r\n";
}

bool WaitForClose(int fd, int timeoutMs, std::string* received) {
    const int64_t deadline = NowMs() + timeoutMs;
    char buffer[4096];
    while (WaitReadable(fd, deadline)) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        // Both an orderly close (0) and an error such as a reset (negative) count as closed.
        if (n <= 0) {
            return true;
        }
        if (received != nullptr) {
            received->append(buffer, static_cast<size_t>(n));
        }
    }
    return false;
}

unsigned LocalPort(int fd) {
    sockaddr_storage local;
    socklen_t length = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    // Any family other than AF_INET is read as IPv6.
    return local.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
}

int ListenOn(const std::string& address, unsigned& port, int backlog) {
    USocketAddr local;
    if (!FormatStrToSocketAddr(address.c_str(), static_cast<uint16_t>(port), &local)) {
        return -1;
    }
    int fd = socket(local.addr.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (bind(fd, &local.addr, local.Size()) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    // Reports the port actually bound, which is the kernel's choice when port was 0 on entry.
    port = LocalPort(fd);
    return fd;
}

int AcceptWithin(int listenFd, int timeoutMs, unsigned* peerPort) {
    // A single bounded wait; readiness here means a connection is queued.
    if (!WaitReadable(listenFd, NowMs() + timeoutMs)) {
        return -1;
    }
    sockaddr_storage peer;
    socklen_t length = sizeof(peer);
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0 && peerPort != nullptr) {
        *peerPort = peer.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port)
                                              : ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    }
    return fd;
}

}  // namespace ndserver
