/*
 * Simulates the address query and connect-back services over plain HTTP with a single poll loop,
 * keeping each request and connect-back as one text line. Open binds the listen sockets and must
 * run before Start or Serve. Loop then accepts clients, and Receive buffers each client until its
 * header ends. Handle routes the request by path to AnswerAddr or AnswerConn, and AnswerConn may
 * call ConnectBack on the same thread, so the loop stalls while that connection is tried. Client
 * and socket state is touched only by the loop thread; m_records is shared with the test thread,
 * guarded by m_mutex in Record and Records.
 */
#include "standin_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "http/md5.h"

namespace {

// Header bytes allowed before the blank line that ends a request; it is checked only while that
// blank line is still missing.
const size_t REQUEST_LIMIT = 4096;
// Longest wait, in milliseconds, for a connect-back to complete, and the budget of
// WaitForPeerClose.
const int CONNECT_BACK_MS = 2000;
// Poll timeout of each loop round; it is also the longest delay before Loop sees m_stop after Stop
// sets it.
const int POLL_MS = 50;

// Returns the value of the first "name=" pair, with no percent-decoding. For example,
// "a=1&upt=abc" with name "upt" gives "abc". A key that only starts with the name, such as
// "uptx=1", does not match, because the '=' is part of the compared prefix. A missing pair gives
// an empty string.
std::string QueryValue(const std::string& query, const std::string& name) {
    size_t pos = 0;
    while (pos < query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string::npos) {
            end = query.size();
        }
        std::string pair = query.substr(pos, end - pos);
        // Comparing name plus '=' as a prefix is what rules out a longer key that merely begins
        // with name.
        if (pair.compare(0, name.size() + 1, name + "=") == 0) {
            return pair.substr(name.size() + 1);
        }
        pos = end + 1;
    }
    return std::string();
}

// Accepts "ADDR", "ADDR:PORT" or "[V6]:PORT", with a default port of 80. Text with several colons
// and no brackets, such as "::1", is taken whole as the host. A port that is not a number reads as
// 0, and the port is cut to 16 bits, so 70000 becomes 4464. IPv4 is tried before IPv6, and false
// means neither family parses.
bool ParseListen(const std::string& text, sockaddr_storage& out, socklen_t& len) {
    std::string host = text;
    int port = 80;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) {
            return false;
        }
        host = text.substr(1, close - 1);
        if (close + 1 < text.size() && text[close + 1] == ':') {
            port = atoi(text.c_str() + close + 2);
        }
    } else if (text.find(':') != std::string::npos && text.find(':') == text.rfind(':')) {
        host = text.substr(0, text.find(':'));
        port = atoi(text.c_str() + text.find(':') + 1);
    }
    // Zeroing first leaves the IPv6 flow info and scope id at 0.
    memset(&out, 0, sizeof(out));
    auto* a4 = reinterpret_cast<sockaddr_in*>(&out);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Any family other than AF_INET6 is read as IPv4; the port comes back in host order through the
// out-parameter.
std::string AddrText(const sockaddr_storage& addr, int& port) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof(text));
        port = ntohs(a6->sin6_port);
    } else {
        const auto* a4 = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a4->sin_addr, text, sizeof(text));
        port = ntohs(a4->sin_port);
    }
    return text;
}

void SendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE and ending the
        // process; on an error or a zero-byte send the rest is dropped without notice.
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        off += static_cast<size_t>(n);
    }
}

// The body is always labelled JSON, and "Connection: close" matches the service closing every
// client after its one answer.
std::string HttpAnswer(const char* status, const std::string& body) {
    return std::string("HTTP/1.1 ") + status +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Bytes of every value, NUL included, but never the text a port is read after.
std::string Garbage() {
    std::string bytes = "HTTP/1.1 200 OK\r\n\r\n{\"";
    // A fixed seed makes every call yield the same 600 bytes, so a failing run repeats exactly.
    uint32_t state = 12345;
    for (int i = 0; i < 600; ++i) {
        state = state * 1103515245u + 12345u;
        char c = static_cast<char>((state >> 16) & 0xFF);
        bytes.push_back(c == 'p' ? 'q' : c);
    }
    return bytes;
}

// Reads and drops what fd receives until the peer closes (bounded wait).
void WaitForPeerClose(int fd) {
    char buf[256];
    // At most 40 rounds of up to 50 ms; rounds in which data arrives end early, so a peer that
    // keeps sending is released sooner.
    for (int waited = 0; waited < CONNECT_BACK_MS; waited += POLL_MS) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, POLL_MS) == 1 && recv(fd, buf, sizeof(buf), 0) <= 0) {
            return;
        }
    }
}

}  // namespace

CStandinService::CStandinService(const SStandinOptions& options) : m_options(options) {}

// Stop joins the loop thread first, so no thread is still polling these descriptors when they are
// closed.
CStandinService::~CStandinService() {
    Stop();
    for (int fd : m_listenFds) {
        close(fd);
    }
    for (SClient& c : m_clients) {
        close(c.fd);
    }
}

bool CStandinService::Open() {
    // On a failure it returns at once; sockets already opened stay in m_listenFds and are closed
    // by the destructor.
    for (const std::string& text : m_options.listen) {
        sockaddr_storage addr;
        socklen_t len = 0;
        if (!ParseListen(text, addr, len)) {
            fprintf(stderr, "standin: bad listen address %s\n", text.c_str());
            return false;
        }
        int fd = socket(addr.ss_family, SOCK_STREAM, 0);
        int on = 1;
        // SO_REUSEADDR lets a rerun bind a port that still has connections in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (addr.ss_family == AF_INET6) {
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        }
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) {
            fprintf(stderr, "standin: cannot listen on %s: %s\n", text.c_str(), strerror(errno));
            if (fd >= 0) {
                close(fd);
            }
            return false;
        }
        // Non-blocking, so an accept in Loop cannot hang when a reported connection is already
        // gone.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        m_listenFds.push_back(fd);
    }
    return true;
}

bool CStandinService::Start() {
    m_thread = std::thread([this] { Loop(); });
    return true;
}

void CStandinService::Stop() {
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void CStandinService::Serve() {
    Loop();
}

// Returns a copy taken under the lock, so the test thread can read it while Loop keeps appending.
std::vector<std::string> CStandinService::Records() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

void CStandinService::Record(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back(line);
    if (!m_options.logFile.empty()) {
        // The file is opened and closed for each line, so every line written so far is on disk
        // even if the process is ended by a signal.
        FILE* f = fopen(m_options.logFile.c_str(), "a");
        if (f != nullptr) {
            fprintf(f, "%s\n", line.c_str());
            fclose(f);
        }
    }
}

void CStandinService::Loop() {
    while (!m_stop) {
        // The poll set is rebuilt each round: listen sockets first, then clients, so entry i past
        // the listen sockets belongs to client i minus the listen count.
        std::vector<pollfd> fds;
        for (int fd : m_listenFds) {
            fds.push_back({fd, POLLIN, 0});
        }
        for (SClient& c : m_clients) {
            fds.push_back({c.fd, POLLIN, 0});
        }
        // A timeout or an error simply starts the next round, which rechecks m_stop.
        if (poll(fds.data(), fds.size(), POLL_MS) <= 0) {
            continue;
        }
        size_t i = 0;
        for (; i < m_listenFds.size(); ++i) {
            if (fds[i].revents != 0) {
                Accept(m_listenFds[i]);
            }
        }
        // clients accepted just now are polled next round
        for (size_t k = 0; i < fds.size(); ++i, ++k) {
            if (fds[i].revents != 0) {
                Receive(m_clients[k]);
            }
        }
        // Closed clients only get fd -1 during the round and are erased afterwards, so the client
        // indices used above stay aligned with the poll entries.
        for (size_t k = 0; k < m_clients.size();) {
            if (m_clients[k].fd < 0) {
                m_clients.erase(m_clients.begin() + static_cast<long>(k));
            } else {
                ++k;
            }
        }
    }
}

void CStandinService::Accept(int listenFd) {
    sockaddr_storage addr;
    socklen_t len = sizeof(addr);
    int fd = accept(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (fd < 0) {
        return;
    }
    SClient client;
    client.fd = fd;
    client.peer = AddrText(addr, client.peerPort);
    m_clients.push_back(client);
}

void CStandinService::Receive(SClient& client) {
    char buf[1024];
    ssize_t n = recv(client.fd, buf, sizeof(buf), 0);
    // Zero or a negative count means the peer closed or the read failed, and this is the only path
    // by which a silent or answered client is closed.
    if (n <= 0) {
        close(client.fd);
        client.fd = -1;
        return;
    }
    if (client.done) {
        return;  // the program may send more; nothing of it is answered
    }
    client.data.append(buf, static_cast<size_t>(n));
    size_t end = client.data.find("\r\n\r\n");
    if (end == std::string::npos) {
        // The limit counts everything buffered, so a peer that never sends a blank line is cut off
        // after just over 4096 bytes.
        if (client.data.size() > REQUEST_LIMIT) {
            Record("oversized request from " + client.peer);
            close(client.fd);
            client.fd = -1;
        }
        return;
    }
    // "GET <target> HTTP/1.1"
    std::string line = client.data.substr(0, client.data.find("\r\n"));
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    // The target lies between the first and the last space. For "GET /get_addr?upt=x HTTP/1.1" it
    // is "/get_addr?upt=x"; a line with a single space gives an empty target, which Handle answers
    // with 404.
    std::string target = (sp1 != std::string::npos && sp2 > sp1) ? line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
    client.done = true;
    Handle(client, target);
}

void CStandinService::Handle(SClient& client, const std::string& target) {
    size_t q = target.find('?');
    // With no '?', substr up to npos takes the whole target and the query stays empty.
    std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    if (path == "/get_addr") {
        AnswerAddr(client, query);
    } else if (path == "/tcpconn") {
        AnswerConn(client, query);
    } else {
        Record("other " + target);
        SendAll(client.fd, HttpAnswer("404 Not Found", ""));
        close(client.fd);
        client.fd = -1;
    }
}

void CStandinService::AnswerAddr(SClient& client, const std::string& query) {
    // The match is case-sensitive and needs a header line before it, so a Host on the request line
    // itself is not seen.
    bool hostOk = client.data.find("\r\nHost: ") != std::string::npos;
    // The record is kept before any answer, so it exists even in silent mode.
    Record("get_addr peer=" + client.peer + " port=" + std::to_string(client.peerPort) + " token=" +
           TokenVerdict(QueryValue(query, "upt"), "/get_addr") + " host=" + (hostOk ? "ok" : "missing"));
    const std::string& mode = m_options.addrMode;
    std::string ip = "\"ip\":\"" + client.peer + "\"";
    // Silent leaves the client open with done set; it is closed only when the peer closes.
    if (mode == "silent") {
        return;
    }
    if (mode == "ok") {
        SendAll(client.fd,
                HttpAnswer("200 OK", "{" + ip + ",\"port\":" + std::to_string(client.peerPort) + "}"));
    } else if (mode == "big") {
        // Puts the port first and adds 65536, for example 5000 becomes 70536, so a reader must
        // reject a value above 16 bits.
        SendAll(client.fd, HttpAnswer("200 OK", "{\"port\":" + std::to_string(client.peerPort + 65536) + "," +
                                                    ip + "}"));
    } else if (mode == "shifted") {
        SendAll(client.fd,
                HttpAnswer("200 OK", "{" + ip + ",\"port\":" + std::to_string(client.peerPort + 1) + "}"));
    } else if (mode == "noip") {
        SendAll(client.fd, HttpAnswer("200 OK", "{\"port\":" + std::to_string(client.peerPort) + "}"));
    } else if (mode == "garbage") {
        SendAll(client.fd, Garbage());
    }
    close(client.fd);
    client.fd = -1;
}

void CStandinService::AnswerConn(SClient& client, const std::string& query) {
    std::string portText = QueryValue(query, "http_port");
    // This is an exact, case-sensitive match on the whole header line.
    bool uid = client.data.find("\r\nOvda-Uid: vorelia test\r\n") != std::string::npos;
    const std::string ask = QueryValue(query, "outcome");
    Record("tcpconn peer=" + client.peer + " http_port=" + portText +
           " token=" + TokenVerdict(QueryValue(query, "upt"), "/tcpconn") +
           " uid=" + (uid ? "ok" : "missing") + " outcome=" + (ask.empty() ? "-" : ask));
    // The outcome body is sent only for status 200 with outcome=1 and a report name set; otherwise
    // status 200 gives the plain result body.
    if (m_options.connStatus == 200 && ask == "1" && !m_options.report.empty()) {
        SendAll(client.fd, HttpAnswer("200 OK", "{\"outcome\":\"" + m_options.report + "\",\"ms\":0}"));
    } else if (m_options.connStatus == 200) {
        SendAll(client.fd, HttpAnswer("200 OK", "{\"result\":0}"));
    } else if (m_options.connStatus > 0) {
        // A status such as 503 becomes the line "503 Refused"; a status of 0 sends nothing before
        // closing.
        SendAll(client.fd, HttpAnswer((std::to_string(m_options.connStatus) + " Refused").c_str(), ""));
    }
    std::string peer = client.peer;
    close(client.fd);
    client.fd = -1;
    if (m_options.connStatus == 200 && m_options.connectBack) {
        // The connect-back runs on the loop thread after the client is closed, blocking other
        // clients for up to two waits of CONNECT_BACK_MS; a missing http_port reads as port 0.
        ConnectBack(peer, atoi(portText.c_str()));
    }
}

void CStandinService::ConnectBack(const std::string& requester, int port) {
    const std::string& peer = m_options.connectTo.empty() ? requester : m_options.connectTo;
    sockaddr_storage to;
    socklen_t toLen = 0;
    // IPv6 text is bracketed so ParseListen reads the appended port instead of taking the whole
    // text as the host.
    std::string target = peer.find(':') != std::string::npos ? "[" + peer + "]:" : peer + ":";
    if (!ParseListen(target + std::to_string(port), to, toLen)) {
        Record("connect " + peer + " bad address");
        return;
    }
    int fd = socket(to.ss_family, SOCK_STREAM, 0);
    const std::string& from = to.ss_family == AF_INET6 ? m_options.connectFrom6 : m_options.connectFrom4;
    if (!from.empty()) {
        sockaddr_storage src;
        socklen_t srcLen = 0;
        std::string fromText = to.ss_family == AF_INET6 ? "[" + from + "]:0" : from + ":0";
        // A source that does not parse is skipped, leaving the kernel to choose the source
        // address.
        if (ParseListen(fromText, src, srcLen)) {
            bind(fd, reinterpret_cast<sockaddr*>(&src), srcLen);
        }
    }
    // A non-blocking connect bounds the wait by CONNECT_BACK_MS instead of the kernel's own
    // connect timeout.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), toLen);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p = {fd, POLLOUT, 0};
        // ETIMEDOUT stands unless poll reports the socket writable, in which case SO_ERROR gives
        // the real result of the connect.
        err = ETIMEDOUT;
        if (poll(&p, 1, CONNECT_BACK_MS) == 1) {
            socklen_t len = sizeof(err);
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
    }
    if (err == 0 && m_options.junk) {
        // The explicit length keeps the bytes after the embedded NUL, which the const char*
        // constructor would drop.
        SendAll(fd, std::string("\x16\x03\x01\x00\xffjunk\r\n\r\n\0GET / HTTP/1.1\r\n", 29));
    }
    if (err == 0 && m_options.holdConnectBack) {
        WaitForPeerClose(fd);
    }
    Record("connect " + peer + ":" + std::to_string(port) + " from " + (from.empty() ? "-" : from) +
           " result=" + (err == 0 ? "ok" : strerror(err)));
    close(fd);
}

// A token is 8 signature characters followed by decimal expiry seconds. The signature must equal
// characters 12 to 19 of the MD5 hex digest of "key&expiry&path". The verdict is "ok" only when
// the expiry lies more than 3500 and at most 3600 seconds ahead: at time 1000, expiry 4590 leaves
// 3590 and is "ok", while 4000 leaves 3000 and is "stale".
std::string CStandinService::TokenVerdict(const std::string& token, const std::string& path) const {
    // Eight characters or fewer leave no expiry digits, so such a token is always "bad".
    if (token.size() <= 8) {
        return "bad";
    }
    std::string expiry = token.substr(8);
    if (expiry.find_first_not_of("0123456789") != std::string::npos) {
        return "bad";
    }
    std::string signedText = m_options.key + "&" + expiry + "&" + path;
    std::string digest = CMD5Checksum::GetMD5(reinterpret_cast<unsigned char*>(&signedText[0]),
                                              static_cast<unsigned int>(signedText.size()));
    if (digest.size() != 32 || digest.compare(12, 8, token, 0, 8) != 0) {
        return "bad";
    }
    long long left = atoll(expiry.c_str()) - static_cast<long long>(time(nullptr));
    return (left > 3500 && left <= 3600) ? "ok" : "stale";
}
