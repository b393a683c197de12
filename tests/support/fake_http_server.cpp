/*
 * Runs a one-thread HTTP server for tests. Start binds a TCP listener on a numeric IPv4 or IPv6
 * address with a port chosen by the kernel, then launches Serve. Serve handles accepted
 * connections one at a time: it appends an empty slot to m_requests, ReadRequest fills that slot
 * as bytes arrive, and Answer picks a reply by connection index and sends it with the reply's
 * stall, piecing, truncation and hold. m_requests is shared with the test thread under m_mutex.
 * m_stop is atomic and every wait loop checks it, so Stop cuts short any pending wait.
 */
#include "fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace ndtest {

namespace {

// how long the server waits for a complete request before answering anyway
const int REQUEST_WAIT_MS = 2000;
// largest request body it reads (Content-Length)
const size_t REQUEST_BODY_LIMIT = 1 << 20;

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Content-Length of a request header, 0 when absent.
size_t RequestBodyLength(const std::string& header) {
    // Putting "\r\n" in front of the name means only a header at the start of a line matches,
    // never the request line; strncasecmp makes the match case-insensitive.
    const char* name = "\r\ncontent-length:";
    for (size_t i = 0; i + strlen(name) <= header.size(); ++i) {
        if (strncasecmp(header.c_str() + i, name, strlen(name)) == 0) {
            // strtoul skips leading spaces and yields 0 for a non-numeric value; larger values are
            // clamped to REQUEST_BODY_LIMIT, so ReadRequest never waits for more than 1 MiB of
            // body.
            size_t n = strtoul(header.c_str() + i + strlen(name), nullptr, 10);
            return n < REQUEST_BODY_LIMIT ? n : REQUEST_BODY_LIMIT;
        }
    }
    return 0;
}

}  // namespace

// For example, ("200 OK", {"Content-Length: 2"}, "hi") gives "HTTP/1.1 200 OK\r\nContent-Length:
// 2\r\n\r\nhi"; no header is added automatically.
std::string HttpResponse(const std::string& status, const std::vector<std::string>& headers,
                         const std::string& body) {
    std::string text = "HTTP/1.1 " + status + "\r\n";
    for (const std::string& h : headers) {
        text += h + "\r\n";
    }
    return text + "\r\n" + body;
}

CFakeHttpServer::CFakeHttpServer(std::vector<SFakeReply> replies) : m_replies(std::move(replies)) {}

CFakeHttpServer::CFakeHttpServer(Responder responder) : m_responder(std::move(responder)) {}

CFakeHttpServer::~CFakeHttpServer() {
    Stop();
}

bool CFakeHttpServer::Start(const std::string& address) {
    m_address = address;
    // A ':' in the address selects IPv6; the port stays 0 so the kernel picks one, and getsockname
    // reads it back into ss.
    bool v6 = address.find(':') != std::string::npos;
    m_listenFd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) {
        return false;
    }
    int one = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t len;
    if (v6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
        a6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr);
        len = sizeof(*a6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
        a4->sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &a4->sin_addr);
        len = sizeof(*a4);
    }
    if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(m_listenFd, 16) != 0 ||
        getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // The thread starts only once m_port is known, so Port() and Url() are valid as soon as Start
    // returns true.
    m_thread = std::thread(&CFakeHttpServer::Serve, this);
    return true;
}

// The thread is joined before the listener is closed, so Serve never polls a closed descriptor; a
// second call, as the destructor makes, finds nothing to join or close.
void CFakeHttpServer::Stop() {
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_listenFd >= 0) {
        close(m_listenFd);
        m_listenFd = -1;
    }
}

std::string CFakeHttpServer::Url(const std::string& path) const {
    bool v6 = m_address.find(':') != std::string::npos;
    std::string host = v6 ? "[" + m_address + "]" : m_address;
    return "http://" + host + ":" + std::to_string(m_port) + path;
}

std::vector<std::string> CFakeHttpServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// Equals the number of accepted connections, because Serve adds one slot per connection before
// reading it.
int CFakeHttpServer::Connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_requests.size());
}

// Sleeps in steps of at most 20 ms; it returns true once ms have passed and false if a stop is
// requested first. With ms <= 0 it returns true at once, unless a stop has already been requested.
bool CFakeHttpServer::SleepUnlessStopped(int ms) {
    int64_t end = NowMs() + ms;
    while (!m_stop) {
        int64_t left = end - NowMs();
        if (left <= 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(left < 20 ? left : 20));
    }
    return false;
}

void CFakeHttpServer::Serve() {
    // Counts accepted connections from 0; Answer uses it to pick the reply.
    int index = 0;
    while (!m_stop) {
        struct pollfd pfd = {m_listenFd, POLLIN, 0};
        // The 20 ms timeout bounds how long this loop takes to notice m_stop.
        if (poll(&pfd, 1, 20) <= 0) {
            continue;
        }
        int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The slot is added before any read, so a connection that sends nothing is still
            // recorded, as an empty request.
            m_requests.emplace_back();
        }
        Answer(fd, index++);
        close(fd);
    }
}

std::string CFakeHttpServer::ReadRequest(int fd) {
    std::string data;
    // Stays npos until the blank line arrives, so the loop first reads up to the end of the header
    // and then up to the end of the header plus the body.
    size_t need = std::string::npos;  // total bytes once the header is complete
    int64_t end = NowMs() + REQUEST_WAIT_MS;
    while (!m_stop && data.size() < need) {
        int64_t left = end - NowMs();
        if (left <= 0) {
            break;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left < 20 ? left : 20)) <= 0) {
            continue;
        }
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        data.append(buf, static_cast<size_t>(n));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The record is refreshed after each recv, so tests can also see requests that were
            // cut off by the deadline or by the peer.
            m_requests.back() = data;
        }
        size_t blank = data.find("\r\n\r\n");
        if (need == std::string::npos && blank != std::string::npos) {
            // For example, a blank line at offset 30 with Content-Length 5 gives need = 30 + 4 + 5
            // = 39.
            need = blank + 4 + RequestBodyLength(data.substr(0, blank + 2));
        }
    }
    return data;
}

void CFakeHttpServer::Answer(int fd, int index) {
    std::string request = ReadRequest(fd);
    SFakeReply reply;
    // A responder takes precedence over the table. With neither, the default SFakeReply has no
    // bytes, so the connection is closed after the read without an answer.
    if (m_responder) {
        reply = m_responder(request, index);
    } else if (!m_replies.empty()) {
        // Past the end of the table the last reply is reused; with two replies, connection 5 gets
        // replies[1].
        reply = m_replies[static_cast<size_t>(index) < m_replies.size() ? index : m_replies.size() - 1];
    }
    if (!SleepUnlessStopped(reply.stallMs)) {
        return;
    }
    // closeAfter truncates the reply; the default SIZE_MAX sends all of it.
    size_t total = reply.bytes.size() < reply.closeAfter ? reply.bytes.size() : reply.closeAfter;
    size_t sent = 0;
    while (sent < total && !m_stop) {
        // pieceSize 0 sends the rest in one call; send may still write less, in which case the
        // loop goes on from where it stopped.
        size_t piece = reply.pieceSize == 0 ? total - sent : reply.pieceSize;
        if (piece > total - sent) {
            piece = total - sent;
        }
        ssize_t n = send(fd, reply.bytes.data() + sent, piece, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<size_t>(n);
        // The delay falls only between pieces, never after the last one.
        if (reply.pieceSize != 0 && sent < total && !SleepUnlessStopped(reply.pieceDelayMs)) {
            return;
        }
    }
    // Keeps the connection open after the answer until Serve closes it; Stop cuts this short.
    SleepUnlessStopped(reply.holdMs);
}

}  // namespace ndtest
