// One small HTTP exchange with a gateway: the description and every SOAP action.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/base_sock.h"
#include "base/base_time.h"
#include "http/connect.h"
#include "http/http_get.h"
#include "upnp/upnp.h"

// Header and content length as far as the text received so far shows them.
static void ScanHeader(const char* text, int& headerLength, int& contentLength) {
    if (headerLength == 0) {
        const char* blank = strstr(text, "\r\n\r\n");
        if (blank != nullptr) {
            headerLength = static_cast<int>(blank - text) + 4;
        }
    }
    if (contentLength == 0 && headerLength != 0) {
        const char* field = strcasestr(text, "\r\nContent-Length: ");
        if (field != nullptr) {
            contentLength = atoi(field + strlen("\r\nContent-Length: "));
        }
    }
}

// true when the text is a chunked answer whose last chunk (size 0, no
// trailer) has come in.
static bool LastChunkIn(const char* text, int headerLength, int received) {
    static const char kLast[] = "0\r\n\r\n";
    const int lastLength = static_cast<int>(sizeof(kLast) - 1);
    if (received - headerLength < lastLength ||
        memcmp(text + received - lastLength, kLast, lastLength) != 0) {
        return false;
    }
    if (received - headerLength > lastLength && text[received - lastLength - 1] != '\n') {
        return false;
    }
    return IsChunked(text);  // reads the header only
}

// Waits until fd is readable: at most one second, never past deadline.
static bool WaitReadable(int fd, int64_t deadline) {
    int64_t left = deadline - GetTickCount();
    if (left <= 0) {
        return false;
    }
    pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    return poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 1000))) > 0;
}

int CUpnp::SimpleHttp(uint32_t ip, uint16_t port, const char* request, char* response, int size) {
    if (request == nullptr || response == nullptr || size <= 0) {
        return 0;
    }
    // a gateway that trickles or never stops sending must not hold the run
    int64_t deadline = GetTickCount() + UPNP_HTTP_LIMIT_MS;
    if (m_passDeadline != 0) {
        deadline = std::min(deadline, m_passDeadline);
    }
    int received = 0;
    response[0] = '\0';
    int64_t left = deadline - GetTickCount();
    if (left <= 0) {
        return 0;
    }
    int fd = QpSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, false);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = ip;
    if (!AsynConnect(fd, reinterpret_cast<sockaddr*>(&to), static_cast<int>(std::min<int64_t>(left, 1000)))) {
        CloseSocket(fd);
        return 0;
    }
    SetSendRecvTimeout(fd, 1000);
    send(fd, request, strlen(request), MSG_NOSIGNAL);
    int headerLength = 0;
    int contentLength = 0;
    while (received < size - 1 && WaitReadable(fd, deadline)) {
        ssize_t n = recv(fd, response + received, static_cast<size_t>(size - 1 - received), 0);
        if (n <= 0) {
            break;
        }
        received += static_cast<int>(n);
        response[received] = '\0';
        ScanHeader(response, headerLength, contentLength);
        if (contentLength > 0 && static_cast<int64_t>(headerLength) + contentLength == received) {
            break;
        }
        if (contentLength == 0 && headerLength != 0 && LastChunkIn(response, headerLength, received)) {
            break;  // a chunked answer is complete with its chunk of size 0
        }
    }
    CloseSocket(fd);
    return received;
}
