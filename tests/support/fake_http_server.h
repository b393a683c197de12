// A scriptable HTTP server on a loopback port chosen by the kernel. Each
// connection gets one scripted reply (from a table, or from a function of the
// request); every request's bytes are recorded so that tests can assert what a
// client sent. Replies can misbehave on purpose: small pieces, a stall before
// answering, an early close, more bytes than announced (just put them in the
// bytes), or a connection held open after the answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ndtest {

struct SFakeReply {
    std::string bytes;             // sent once the request has been read
    size_t pieceSize = 0;          // 0: one send; n: pieces of n bytes
    int pieceDelayMs = 1;          // pause between pieces
    int stallMs = 0;               // silence before answering
    size_t closeAfter = SIZE_MAX;  // close once this many bytes are sent
    int holdMs = 0;                // silence after answering, before closing
};

// "HTTP/1.1 " status CR LF, each header line CR LF, CR LF, body.
std::string HttpResponse(const std::string& status, const std::vector<std::string>& headers,
                         const std::string& body);

class CFakeHttpServer {
public:
    using Responder = std::function<SFakeReply(const std::string& request, int index)>;

    // replies[i] answers connection i; later connections get the last reply.
    explicit CFakeHttpServer(std::vector<SFakeReply> replies);
    explicit CFakeHttpServer(Responder responder);
    ~CFakeHttpServer();
    CFakeHttpServer(const CFakeHttpServer&) = delete;
    CFakeHttpServer& operator=(const CFakeHttpServer&) = delete;

    // Listens on address (numeric, IPv4 or IPv6) with a kernel-chosen port.
    bool Start(const std::string& address = "127.0.0.1");
    void Stop();
    uint16_t Port() const { return m_port; }
    // "http://ADDRESS:PORT" + path (IPv6 addresses in brackets)
    std::string Url(const std::string& path) const;
    // the bytes received on each connection so far, in order of connection
    std::vector<std::string> Requests() const;
    int Connections() const;

private:
    void Serve();
    void Answer(int fd, int index);
    std::string ReadRequest(int fd);
    bool SleepUnlessStopped(int ms);

    std::vector<SFakeReply> m_replies;
    Responder m_responder;
    std::string m_address;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

}  // namespace ndtest
