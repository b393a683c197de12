/*
 * Fetches a URL with an HTTP/1.1 GET over TCP within one overall deadline, following Location
 * headers for at most three passes. SyncHttpGet builds an SGetCall that every pass shares. RunPass
 * splits the URL, resolves the host, connects with AsynConnect and hands the socket to Exchange.
 * Exchange sends the request, reads the header into a fixed buffer, then reads the body by its
 * Content-Length or chunked framing. The header text goes to response; a body is allocated with
 * new[] and handed out through body, with its length in bodyLen.
 */
#include "http/http_get.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/address.h"
#include "base/base_sock.h"
#include "base/base_time.h"
#include "base/bounded_number.h"
#include "base/detect_state.h"
#include "base/log.h"
#include "http/connect.h"
#include "http/resolve.h"

namespace {

// Log lines print this name followed by the line number they come from.
const char* const FN = "SyncHttpGet";
// passes per call: the first request and at most two redirects
const int RELOCATION_RETRY = 3;
// One byte of the buffer stays unused, so the zeroed header buffer always remains a zero-ended
// string for the text searches.
const int HEADER_BUFFER = 4096;
const int REQUEST_BLOCK = 4096;
// First size of the raw chunked buffer, and the step it grows by each time a read fills it.
const int CHUNK_STEP = 10240;
const int SOCKET_TIMEOUT_MS = 50;
const char* const USER_AGENT = "vorelia test";

// PASS_REDIRECT: a Location field was found, and SyncHttpGet should run a new pass with that URL.
enum EPassResult { PASS_FAIL, PASS_DONE, PASS_REDIRECT };

// Closes the socket of a pass whichever way the pass ends.
class CSocketGuard {
public:
    explicit CSocketGuard(int fd) : m_fd(fd) {}
    ~CSocketGuard() { CloseSocket(m_fd); }
    CSocketGuard(const CSocketGuard&) = delete;
    CSocketGuard& operator=(const CSocketGuard&) = delete;

private:
    int m_fd;
};

// What every pass shares.
struct SGetCall {
    // Set once in SyncHttpGet, so redirected passes spend from the same time budget instead of
    // each getting a fresh one.
    int64_t start;
    // 0 means no deadline, because Expired never fires for it.
    int timeoutMs;
    const std::vector<std::string>* headers;
    std::string* response;
    // Null when the caller wants the header only; Exchange then stops after the header.
    char** body;
    int* bodyLen;
};

int64_t Elapsed(const SGetCall& call) {
    return GetTickCount() - call.start;
}

bool Expired(const SGetCall& call) {
    // The check is strictly "over": with timeoutMs 100, a check at exactly 100 ms elapsed still
    // continues.
    return call.timeoutMs != 0 && Elapsed(call) > call.timeoutMs;
}

// The deadline check with its usual message; true when the call must end,
// also when a signal stopped the run.
bool DeadlinePassed(const SGetCall& call, int line) {
    // The stop signal is checked before the time, so a stopped run logs the signal rather than a
    // timeout.
    int stop = g_runStopSignal.load();
    if (stop != 0) {
        _OUTPUT(LOG_NETERR, "%s_%d stopped by signal %d\n", FN, line, stop);
        return true;
    }
    if (!Expired(call)) {
        return false;
    }
    _OUTPUT(LOG_NETERR, "%s_%d timeout %lld\n", FN, line, static_cast<long long>(Elapsed(call)));
    return true;
}

bool Retryable(int err) {
    // Errors that only mean "not now": the loops retry and re-check the deadline each turn,
    // instead of failing.
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

bool EndsWithBlankLine(const char* data, int length) {
    return length >= 4 && memcmp(data + length - 4, "\r\n\r\n", 4) == 0;
}

const char* FindCrLf(const char* p, const char* end) {
    // Both bytes must lie before end, so a CR as the last byte is not a match.
    for (; end - p >= 2; ++p) {
        if (p[0] == '\r' && p[1] == '\n') {
            return p;
        }
    }
    return nullptr;
}

// Sends the whole request; false after logging a failure.
bool SendRequest(const SGetCall& call, int fd, const std::string& request) {
    int need = static_cast<int>(request.size());
    int sent = 0;
    while (sent < need) {
        if (Expired(call)) {
            _OUTPUT(LOG_NETERR, "%s_%d timeout %lld,iNeedSend = %d,iTotalSend = %d\n", FN, __LINE__,
                    static_cast<long long>(Elapsed(call)), need, sent);
            return false;
        }
        // With MSG_NOSIGNAL, a peer that has closed gives an error here instead of a SIGPIPE.
        ssize_t n = send(fd, request.data() + sent, static_cast<size_t>(need - sent), MSG_NOSIGNAL);
        if (n < 0 && Retryable(errno)) {
            continue;
        }
        // A send of 0 bytes is treated as a failure as well, since the loop would make no
        // progress.
        if (n <= 0) {
            _OUTPUT(LOG_NETERR, "%s_%d error = %d\n", FN, __LINE__, errno);
            return false;
        }
        sent += static_cast<int>(n);
    }
    return true;
}

// Receives until CR LF CR LF is in buffer (at most HEADER_BUFFER - 1 bytes).
// The length of the header, blank line included, or 0 after a failure.
int ReceiveHeader(const SGetCall& call, int fd, char* buffer, int* held) {
    while (true) {
        if (DeadlinePassed(call, __LINE__)) {
            return 0;
        }
        // Once held reaches HEADER_BUFFER - 1, recv is asked for 0 bytes and returns 0, so a
        // header that fills the buffer without its blank line fails.
        ssize_t n = recv(fd, buffer + *held, static_cast<size_t>(HEADER_BUFFER - 1 - *held), 0);
        if (n < 0 && Retryable(errno)) {
            continue;
        }
        if (n <= 0) {
            _OUTPUT(LOG_NETERR, "%s_%d error = %d\n", FN, __LINE__, errno);
            return 0;
        }
        *held += static_cast<int>(n);
        // The search starts from the beginning each time, so a blank line split across two reads
        // is still found. Example: held 120 with the blank line at 96..99 returns 100, and 20 body
        // bytes stay in buffer.
        const char* end = static_cast<const char*>(memmem(buffer, static_cast<size_t>(*held), "\r\n\r\n", 4));
        if (end != nullptr) {
            return static_cast<int>(end - buffer) + 4;
        }
    }
}

// One receive into [buffer + held, buffer + capacity) for the body loops: the
// count, or -1 after logging a failure (deadline, close, error). 0: try again.
int ReceiveBodyPart(const SGetCall& call, int fd, char* buffer, int held, int capacity) {
    // Unlike the header loop, this checks only the time limit, not the stop signal.
    if (Expired(call)) {
        _OUTPUT(LOG_NETERR, "%s_%d timeout %lld,iTotalRecv = %d\n", FN, __LINE__,
                static_cast<long long>(Elapsed(call)), held);
        return -1;
    }
    ssize_t n = recv(fd, buffer + held, static_cast<size_t>(capacity - held), 0);
    if (n < 0 && Retryable(errno)) {
        return 0;
    }
    if (n <= 0) {
        _OUTPUT(LOG_NETERR, "%s_%d error = %d\n", FN, __LINE__, errno);
        return -1;
    }
    return static_cast<int>(n);
}

// A body with Content-Length: the declared length is already in bodyLen.
bool ReadLengthBody(const SGetCall& call, int fd, const char* first, int firstLength) {
    // bodyLen comes in as the declared length; if a read fails, it goes out as the number of bytes
    // that arrived.
    int& bodyLen = *call.bodyLen;
    char* buffer = nullptr;
    // A declared length of zero or less allocates nothing, and body is left as the caller set it.
    if (bodyLen > 0) {
        buffer = new (std::nothrow) char[static_cast<size_t>(bodyLen) + 1];
        if (buffer == nullptr) {
            _OUTPUT(LOG_NETERR, "%s_%d error\n", FN, __LINE__);
            return false;
        }
        // The buffer is handed to the caller before any read, so after a failure the caller still
        // holds the partial body and its zero end.
        buffer[bodyLen] = '\0';
        // If more bytes came with the header than were declared, only the declared length is
        // copied.
        memcpy(buffer, first, static_cast<size_t>(firstLength < bodyLen ? firstLength : bodyLen));
        *call.body = buffer;
    }
    int held = firstLength;
    while (held < bodyLen) {
        int n = ReceiveBodyPart(call, fd, buffer, held, bodyLen);
        if (n < 0) {
            bodyLen = held;
            return false;
        }
        held += n;
    }
    // held larger than bodyLen, from extra bytes that came with the header, makes this false.
    return held == bodyLen;
}

// Makes room in the raw chunk buffer once a read has filled it; false (after
// the log line) when it cannot grow.
bool GrowRaw(std::unique_ptr<char[]>& raw, int* size, int held) {
    // This bound keeps size + CHUNK_STEP at or below HTTP_CHUNKED_RAW_LIMIT; size grows only in
    // CHUNK_STEP steps.
    if (*size > HTTP_CHUNKED_RAW_LIMIT - CHUNK_STEP) {
        _OUTPUT(LOG_NETERR, "%s_%d error\n", FN, __LINE__);
        return false;
    }
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[static_cast<size_t>(*size + CHUNK_STEP)]);
    if (!bigger) {
        _OUTPUT(LOG_NETERR, "%s_%d error\n", FN, __LINE__);
        return false;
    }
    // Only the held bytes move over; the old buffer is freed when raw takes the new one.
    memcpy(bigger.get(), raw.get(), static_cast<size_t>(held));
    raw = std::move(bigger);
    *size += CHUNK_STEP;
    return true;
}

// A chunked body: collect the raw bytes until they end in CR LF CR LF, then decode.
bool ReadChunkedBody(const SGetCall& call, int fd, const char* first, int firstLength) {
    int& bodyLen = *call.bodyLen;
    int size = CHUNK_STEP;
    std::unique_ptr<char[]> raw(new (std::nothrow) char[static_cast<size_t>(size)]);
    if (!raw) {
        _OUTPUT(LOG_NETERR, "%s_%d error\n", FN, __LINE__);
        bodyLen = firstLength;
        return false;
    }
    // firstLength is at most HEADER_BUFFER - 1, which fits in the first CHUNK_STEP bytes.
    memcpy(raw.get(), first, static_cast<size_t>(firstLength));
    int held = firstLength;
    // A body that arrived whole with the header needs no further read.
    bool complete = EndsWithBlankLine(raw.get(), held);
    if (complete) {
        _OUTPUT(LOG_TRACE, "%s_%d\n", FN, __LINE__);
    }
    while (!complete) {
        int n = ReceiveBodyPart(call, fd, raw.get(), held, size);
        if (n < 0) {
            bodyLen = held;
            return false;
        }
        held += n;
        // The buffer grows only when a read has filled it to the last byte, so the next recv
        // always has room. Example: 10240 bytes held becomes a 20480-byte buffer.
        if (held == size && !GrowRaw(raw, &size, held)) {
            bodyLen = held;
            return false;
        }
        complete = EndsWithBlankLine(raw.get(), held);
    }
    // The body is zeroed and one byte longer than the raw data; decoding never yields more bytes
    // than the raw data holds, so the result fits and stays zero-ended.
    char* body = new (std::nothrow) char[static_cast<size_t>(held) + 1]();
    if (body == nullptr) {
        _OUTPUT(LOG_NETERR, "%s_%d error\n", FN, __LINE__);
        bodyLen = held;
        return false;
    }
    *call.body = body;
    // If decoding fails, body is still handed out, and bodyLen is the number of bytes decoded up
    // to the failure.
    return DecodeChunkedBody(raw.get(), held, body, bodyLen);
}

// Steps after the header: the body by its framing. first: body bytes that came with the header.
bool ReadBody(const SGetCall& call, int fd, const char* header, int headerLength, int held) {
    const char* first = header + headerLength;
    int firstLength = held - headerLength;
    // Content-Length is used when both it and chunked framing are present.
    std::string length = HttpGetValue(header, "\r\nContent-Length: ");
    if (!length.empty()) {
        // atoi
        *call.bodyLen = static_cast<int>(strtol(length.c_str(), nullptr, 10));
        return ReadLengthBody(call, fd, first, firstLength);
    }
    if (strcasestr(header, "Transfer-Encoding: chunked") != nullptr) {
        return ReadChunkedBody(call, fd, first, firstLength);
    }
    // With no framing field, nothing further is read, so the pass succeeds only when no bytes
    // followed the header.
    return firstLength == 0;
}

// Lines in headers are appended as given, so each must end in its own CR LF. host keeps any
// ":port" taken from the URL.
std::string BuildRequest(const std::string& path, const std::string& host,
                         const std::vector<std::string>* headers) {
    char block[REQUEST_BLOCK];
    snprintf(block, sizeof(block),
             "Accept-Language: zh-cn\r\nUser-Agent: %s\r\nHost: %s\r\nConnection: Keep-Alive\r\n", USER_AGENT,
             host.c_str());
    std::string request = "GET " + path + " HTTP/1.1\r\n" + block;
    if (headers != nullptr) {
        for (const std::string& line : *headers) {
            request += line;
        }
    }
    request += "\r\n";
    return request;
}

// The exchange on a connected socket: request, header, redirect or body.
EPassResult Exchange(const SGetCall& call, int fd, const std::string& request, std::string* location) {
    if (!SendRequest(call, fd, request)) {
        return PASS_FAIL;
    }
    char header[HEADER_BUFFER];
    // Zeroing here, together with ReceiveHeader's spare byte, keeps the received text zero-ended.
    memset(header, 0, sizeof(header));
    int held = 0;
    int headerLength = ReceiveHeader(call, fd, header, &held);
    if (headerLength == 0) {
        return PASS_FAIL;
    }
    std::string headerText(header, static_cast<size_t>(headerLength));
    _OUTPUT(LOG_TRACE, "%s response = %s", FN, headerText.c_str());
    *location = HttpGetValue(header, "\r\nLocation: ");
    if (!location->empty()) {
        return PASS_REDIRECT;
    }
    *call.response = headerText;
    // Without a body pointer the pass is done after the header, even if a body follows.
    if (call.body == nullptr) {
        return PASS_DONE;
    }
    return ReadBody(call, fd, header, headerLength, held) ? PASS_DONE : PASS_FAIL;
}

EPassResult RunPass(const SGetCall& call, const std::string& url, std::string* location) {
    // The scheme only decides the default port.
    unsigned short port = url.compare(0, 8, "https://") == 0 ? 443 : 80;
    size_t scheme = url.find("://");
    size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    if (slash == std::string::npos) {
        _OUTPUT(LOG_NETERR, "%s_%d error\n", FN, __LINE__);
        return PASS_FAIL;
    }
    std::string host = url.substr(scheme + 3, slash - scheme - 3);
    std::string path = url.substr(slash);
    std::string ip = GetHostByName(host.c_str(), g_useIpv6);
    if (ip.empty()) {
        _OUTPUT(LOG_NETERR, "%s_%d GetHostByName %s timeout\n", FN, __LINE__, host.c_str());
        // the line above is the one callers know; what happened is this
        _OUTPUT(LOG_NETERR, "%s the name %s did not resolve (no time-out: the resolver gave no address)\n",
                FN, host.c_str());
        return PASS_FAIL;
    }
    size_t colon = host.find(':');
    // A port after ":" in the host replaces the default; in the example above, 8080.
    if (colon != std::string::npos) {
        port = static_cast<unsigned short>(atoi(host.c_str() + colon + 1));
    }
    USocketAddr addr;
    FormatStrToSocketAddr(ip.c_str(), port, &addr);
    // Checked again after the lookup, because name resolution also uses the time budget.
    if (DeadlinePassed(call, __LINE__)) {
        return PASS_FAIL;
    }
    int fd = QpSocket(addr.addr.sa_family, SOCK_STREAM, IPPROTO_TCP, false);
    if (fd < 0) {
        _OUTPUT(LOG_NETERR, "%s_%d error = %d\n", FN, __LINE__, errno);
        return PASS_FAIL;
    }
    // The guard closes fd on every return below, including after a successful exchange.
    CSocketGuard guard(fd);
    // Time left for the connect. Example: timeoutMs 3000 with 2950 ms spent gives 50. With
    // timeoutMs 0, or a budget already used up, this is 0 or less, and AsynConnect then allows 100
    // ms.
    int left = static_cast<int>(call.timeoutMs - static_cast<int>(Elapsed(call)));
    if (!AsynConnect(fd, &addr.addr, left)) {
        _OUTPUT(LOG_NETERR, "%s_%d error = %d\n", FN, __LINE__, errno);
        return PASS_FAIL;
    }
    if (DeadlinePassed(call, __LINE__)) {
        return PASS_FAIL;
    }
    SetSendRecvTimeout(fd, SOCKET_TIMEOUT_MS);
    std::string request = BuildRequest(path, host, call.headers);
    _OUTPUT(LOG_TRACE, "%s send->%s:%d = %s", FN, IpToStr(&addr.addr).c_str(), port, request.c_str());
    return Exchange(call, fd, request, location);
}

}  // namespace

// Passes 1 to 3 run, so a redirect on the third pass makes the call fail. Only the pass that ends
// without a redirect writes response.
bool SyncHttpGet(const char* url, std::string& response, char** body, int& bodyLen, int timeoutMs,
                 const std::vector<std::string>* headers) {
    if (url == nullptr) {
        return false;
    }
    _OUTPUT(LOG_TRACE, "%s url = %s,timeout = %d\n", FN, url, timeoutMs);
    SGetCall call = {GetTickCount(), timeoutMs, headers, &response, body, &bodyLen};
    std::string current = url;
    for (int pass = 1;; ++pass) {
        if (pass > RELOCATION_RETRY) {
            _OUTPUT(LOG_TRACE, "%s RELOCATION_RETRY more than %d\n", FN, RELOCATION_RETRY + 1);
            return false;
        }
        bodyLen = 0;
        std::string location;
        EPassResult result = RunPass(call, current, &location);
        if (result != PASS_REDIRECT) {
            return result == PASS_DONE;
        }
        // The next pass uses the Location value exactly as received, scheme and host included.
        current = location;
        _OUTPUT(LOG_TRACE, "%s location %s\n", FN, current.c_str());
    }
}

// Finds name in text without regard to case and returns the text from just after it up to the next
// CR LF, untrimmed. Example: with name "\r\nContent-Length: " in "...\r\nContent-Length: 12\r\n"
// it returns "12". It returns empty for null input, a missing name, or a value with no CR LF after
// it.
std::string HttpGetValue(const char* text, const char* name) {
    if (text == nullptr || name == nullptr) {
        return std::string();
    }
    const char* found = strcasestr(text, name);
    if (found == nullptr) {
        return std::string();
    }
    const char* value = found + strlen(name);
    const char* end = strstr(value, "\r\n");
    if (end == nullptr) {
        return std::string();
    }
    return std::string(value, static_cast<size_t>(end - value));
}

// Copies chunk data into body, which needs room for rawLength bytes; bodyLength counts the bytes
// copied so far. Example: "5\r\nhello\r\n0\r\n\r\n" gives "hello", bodyLength 5 and true. The
// result is true only on reaching a size-0 chunk.
bool DecodeChunkedBody(const char* raw, int rawLength, char* body, int& bodyLength) {
    bodyLength = 0;
    const char* cursor = raw;
    const char* end = raw + (rawLength > 0 ? rawLength : 0);
    while (cursor < end) {
        const char* after = cursor;
        // as strtol(cursor, &after, 16) reads it: an optional 0x, extensions after ";" ignored
        long long parsed = BoundedStrtoll(cursor, end, 16, &after);
        // The parsed value is clamped into the range of long before the size checks.
        long size = static_cast<long>(std::max<long long>(LONG_MIN, std::min<long long>(LONG_MAX, parsed)));
        if (size == 0) {
            return true;
        }
        // A first bound before the line end is found: no chunk can be larger than what is left
        // from its size line onward.
        if (size < 0 || size > end - cursor) {
            _OUTPUT(LOG_TRACE, "%s_%d size = %ld\n", FN, __LINE__, size);
            return false;
        }
        const char* lineEnd = FindCrLf(after, end);
        if (lineEnd == nullptr) {
            _OUTPUT(LOG_TRACE, "%s_%d\n", FN, __LINE__);
            return false;
        }
        cursor = lineEnd + 2;
        // The exact bound: the chunk's data must lie wholly within raw, after its size line.
        if (size > end - cursor) {
            _OUTPUT(LOG_TRACE, "%s_%d size = %ld\n", FN, __LINE__, size);
            return false;
        }
        memcpy(body + bodyLength, cursor, static_cast<size_t>(size));
        bodyLength += static_cast<int>(size);
        cursor += size;
        // Each chunk's data must be followed by CR LF.
        if (end - cursor < 2 || cursor[0] != '\r' || cursor[1] != '\n') {
            _OUTPUT(LOG_TRACE, "%s_%d\n", FN, __LINE__);
            return false;
        }
        cursor += 2;
    }
    // Raw data that runs out before a size-0 chunk counts as incomplete.
    return false;
}

// Only the header counts: the search stops at the blank line but keeps the CR LF that ends the
// last field, so that field's value can still be found. The field must follow a CR LF, so it never
// matches on the first line. Its value matches when it contains "chunked" in any case, such as
// "gzip, Chunked". With no blank line, the whole text is searched.
bool IsChunked(const char* header) {
    if (header == nullptr) {
        return false;
    }
    const char* blank = strstr(header, "\r\n\r\n");
    std::string head =
        blank != nullptr ? std::string(header, static_cast<size_t>(blank - header) + 2) : header;
    const char* field = strcasestr(head.c_str(), "\r\nTransfer-Encoding:");
    if (field == nullptr) {
        return false;
    }
    const char* value = field + strlen("\r\nTransfer-Encoding:");
    const char* end = strstr(value, "\r\n");
    std::string text = end != nullptr ? std::string(value, static_cast<size_t>(end - value)) : value;
    return strcasestr(text.c_str(), "chunked") != nullptr;
}
