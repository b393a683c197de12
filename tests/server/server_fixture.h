// The real natdetect-server as a child process on loopback, and a plain-socket
// HTTP client to talk to it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ndserver {

// Signing key the tests give the server (NAT_SIGN_KEY).
extern const char* const TEST_KEY;

// Token as the client builds it: digest characters 12..19 of
// MD5(key "&" expiry "&" path), then the expiry in decimal.
std::string MakeToken(const std::string& key, const std::string& path, int64_t expiry);
// A token for path that is good for the next hour.
std::string FreshToken(const std::string& path, const std::string& key = TEST_KEY);

class CServerProcess {
public:
    CServerProcess();
    ~CServerProcess();
    // Starts the server with args (plus "--port 0" and "--listen 127.0.0.1"
    // unless listen is given) and env entries "NAME=VALUE" added to its
    // environment; waits until it listens (with listen empty: STUN alone,
    // until it answers STUN). Fails the test (returns false) when it does not
    // within a bounded time.
    bool Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               const std::vector<std::string>& listen = {"127.0.0.1"});
    // Runs the server with args and env (nothing added) expecting it to end by
    // itself, as on bad settings; its exit status, or -1 when it did not end.
    int Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
    // Port of the listener on address (as logged), 0 when unknown.
    unsigned Port(const std::string& address = "127.0.0.1") const;
    // Port of the metrics listener on address, once it has logged it (bounded
    // wait); 0 when it does not.
    unsigned MetricsPort(const std::string& address = "127.0.0.1");
    // Sends signal and waits (bounded) for the exit; the exit status, or -1
    // when it did not end or ended by a signal.
    int Stop(int signal);
    // Sends signal without waiting; false when the server is not running.
    bool Signal(int signal);
    // True while the server runs.
    bool Running();
    // Lets the running server open at most extra more file descriptors (its
    // soft RLIMIT_NOFILE is lowered); false when that cannot be done.
    bool LimitOpenFiles(unsigned extra);
    // Everything the server logged so far.
    std::string Log() const;
    // Waits (bounded) until the log contains text.
    bool WaitForLog(const std::string& text, int timeoutMs);
    const std::string& Dir() const { return m_dir; }

private:
    // Collects the exit status when the process has ended; true if it has.
    bool Reap(bool wait);
    bool Spawn(std::vector<std::string> argStore, const std::vector<std::string>& env);

    pid_t m_pid = -1;
    int m_exitStatus = -1;
    std::string m_dir;
    std::string m_logPath;
};

struct SHttpReply {
    bool m_complete = false;  // a status line, headers and the whole body arrived
    bool m_closed = false;    // the server closed (or reset) the connection
    int m_status = 0;
    std::string m_head;  // status line and headers
    std::string m_body;
};

// A TCP connection to address:port, from source (numeric, empty: any); -1 on failure.
int ConnectTo(const std::string& address, unsigned port, const std::string& source = "");
bool SendAll(int fd, const std::string& data);
// Reads one response (head, then Content-Length bytes of body) within timeoutMs.
SHttpReply ReadReply(int fd, int timeoutMs);
// Connects, sends one request and reads the reply; closes the socket.
SHttpReply Exchange(unsigned port, const std::string& request, const std::string& address = "127.0.0.1",
                    const std::string& source = "");
// The samples of a metrics text, "name{labels}" -> value.
std::map<std::string, double> MetricSamples(const std::string& text);
// The samples the metrics listener at port serves now (GET /metrics); empty
// (with a failure) when it does not answer 200.
std::map<std::string, double> FetchMetrics(unsigned port);

// "GET target HTTP/1.1" with the headers the detector sends.
std::string GetRequest(const std::string& target);
// Waits until the peer closes (true) or timeoutMs pass (false); data read on
// the way is appended to received.
bool WaitForClose(int fd, int timeoutMs, std::string* received = nullptr);
// Local port of a socket.
unsigned LocalPort(int fd);
// A listening TCP socket on address with a kernel-chosen port (or port).
int ListenOn(const std::string& address, unsigned& port, int backlog = 4);
// Accepts one connection within timeoutMs; -1 when none came. peerPort gets its source port.
int AcceptWithin(int listenFd, int timeoutMs, unsigned* peerPort = nullptr);

}  // namespace ndserver
