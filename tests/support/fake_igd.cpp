/*
 * Emulates a UPnP Internet Gateway Device for tests on one background thread. A UDP socket on port
 * 1900 answers SSDP M-SEARCH datagrams with a LOCATION that points at a TCP listener on the same
 * address. That listener serves the device description for GET and SOAP control actions for POST.
 * Run polls the UDP socket, the listener and a wake pipe in 20 ms slices, handles each datagram or
 * connection in turn, closes held connections when they fall due and resends a scheduled SSDP
 * answer. Port mappings and the recorded SSDP datagrams, source ports and HTTP requests sit behind
 * m_mutex, so tests can set and inspect them while the thread runs; FakeIgdOptions scripts delays,
 * floods, trickled or chunked bodies, faults and canned answers.
 */
#include "fake_igd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace ndtest {

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The value of header name (case-insensitive, at a line start), trimmed.
std::string HeaderValue(const std::string& text, const char* name) {
    // Putting "\r\n" in front makes only a header at a line start match, and strcasestr ignores
    // case; callers include the colon in name, as in "ST:". Only the first match counts, only
    // leading spaces are trimmed, and a missing header gives an empty string.
    std::string needle = std::string("\r\n") + name;
    const char* found = strcasestr(text.c_str(), needle.c_str());
    if (found == nullptr) {
        return std::string();
    }
    const char* value = found + needle.size();
    while (*value == ' ') {
        ++value;
    }
    const char* end = strstr(value, "\r\n");
    return end == nullptr ? std::string(value) : std::string(value, static_cast<size_t>(end - value));
}

// Finds the first exact "<name>", so an opening tag with attributes is not found; a missing
// opening or closing tag gives "". For example, "<NewProtocol>TCP</NewProtocol>" gives "TCP".
std::string Tag(const std::string& text, const std::string& name) {
    std::string open = "<" + name + ">";
    size_t start = text.find(open);
    if (start == std::string::npos) {
        return std::string();
    }
    start += open.size();
    size_t end = text.find("</" + name + ">", start);
    return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

std::string Arg(const char* name, const std::string& value) {
    return std::string("<") + name + ">" + value + "</" + name + ">";
}

const char* const kEnvelopeStart =
    "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
const char* const kEnvelopeEnd = "</s:Body></s:Envelope>\r\n";

// A SOAP fault whose UPnPError detail carries code and text; SoapAnswer sends it with status 500.
std::string Fault(int code, const char* text) {
    return std::string(kEnvelopeStart) +
           "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
           std::to_string(code) + "</errorCode><errorDescription>" + text +
           "</errorDescription></UPnPError></detail></s:Fault>" + kEnvelopeEnd;
}

// withKey adds the key arguments (an empty remote host, the external port and the protocol), which
// GetGenericPortMappingEntry returns but GetSpecificPortMappingEntry leaves out because the
// request already carried them. NewEnabled is always 1.
std::string EntryArgs(const FakeMapping& m, bool withKey) {
    std::string args;
    if (withKey) {
        args += Arg("NewRemoteHost", "") + Arg("NewExternalPort", std::to_string(m.externalPort)) +
                Arg("NewProtocol", m.protocol);
    }
    args += Arg("NewInternalPort", std::to_string(m.internalPort)) + Arg("NewInternalClient", m.client) +
            Arg("NewEnabled", "1") + Arg("NewPortMappingDescription", m.description) +
            Arg("NewLeaseDuration", std::to_string(m.lease));
    return args;
}

}  // namespace

std::string ReadUpnpFixture(const std::string& name) {
    // ND_FIXTURE_DIR is a macro set at build time; if the file cannot be opened, nothing is
    // streamed and the result is empty.
    std::ifstream in(std::string(ND_FIXTURE_DIR) + "/upnp/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string FakeIgdOptions::DefaultDescription() {
    return ReadUpnpFixture("igd_v1.xml");
}

FakeIgdOptions FakeIgdOptions::FloodingDevice(int copies) {
    FakeIgdOptions options;
    // A fixed answer for another device type. Because ssdpAnswer is not empty, AnswerSearch sends
    // it to every M-SEARCH whatever its ST, copies times per search.
    options.ssdpAnswer =
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
        "USN: uuid:5f9ec1b3-ed59-4900-9000-000000000042::urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
        "EXT:\r\nSERVER: Linux/5.4 UPnP/1.0 Renderer/2.1\r\nLOCATION: http://192.168.7.42:49152/dmr.xml\r\n\r\n";
    options.ssdpCopies = copies;
    return options;
}

FakeIgd::~FakeIgd() {
    Stop();
}

uint32_t FakeIgd::Ip() const {
    // inet_addr returns network byte order, which is what sockaddr_in fields and the tests'
    // address comparisons take directly.
    return inet_addr(m_address.c_str());
}

// UDP port 1900 of address; with joinGroup port 1900 of every address, in the
// SSDP multicast group on address's interface.
static int BindUdp(const std::string& address, bool joinGroup) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1900);
    // A socket that joins the group binds the wildcard address because group datagrams are not
    // addressed to the interface's own address; otherwise it binds the given address, so different
    // loopback addresses can each hold port 1900.
    addr.sin_addr.s_addr = joinGroup ? htonl(INADDR_ANY) : inet_addr(address.c_str());
    ip_mreq group;
    memset(&group, 0, sizeof(group));
    group.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
    group.imr_interface.s_addr = inet_addr(address.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        (joinGroup && setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool FakeIgd::Start(const FakeIgdOptions& options) {
    m_options = options;
    if (!options.address.empty()) {
        m_address = options.address;
        m_udp = BindUdp(m_address, options.joinGroup);
    } else {
        std::random_device seed;
        int first = static_cast<int>(seed() % 250);
        for (int i = 0; i < 250 && m_udp < 0; ++i) {
            m_address = "127.0.0." + std::to_string(2 + (first + i) % 250);
            m_udp = BindUdp(m_address, false);
        }
    }
    if (m_udp < 0) {
        return false;
    }
    // The HTTP listener uses the same address with port 0, and getsockname reads back the kernel's
    // choice for LOCATION.
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = Ip();
    socklen_t length = sizeof(addr);
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(m_listen, 16) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &length) != 0 || pipe(m_wake) != 0) {
        // The thread has not started yet, so Stop has nothing to join and only closes the
        // descriptors that were opened.
        Stop();
        return false;
    }
    m_httpPort = ntohs(addr.sin_port);
    // Cleared here so that a Start after Stop runs the loop again.
    m_stop = false;
    m_thread = std::thread(&FakeIgd::Run, this);
    return true;
}

void FakeIgd::Stop() {
    m_stop = true;
    if (m_thread.joinable()) {
        // The byte on the wake pipe makes Run's poll return at once instead of waiting out its
        // slice.
        ssize_t n = write(m_wake[1], "x", 1);
        (void)n;
        m_thread.join();
    }
    CloseDue(true);
    // Each descriptor is reset to -1 so that a later Stop, such as the destructor's, does not
    // close it again.
    for (int* fd : {&m_udp, &m_listen, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

void FakeIgd::SetMappings(const std::vector<FakeMapping>& mappings) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mappings = mappings;
}

std::vector<FakeMapping> FakeIgd::Mappings() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mappings;
}

std::vector<std::string> FakeIgd::SsdpRequests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ssdpRequests;
}

std::vector<uint16_t> FakeIgd::SsdpSourcePorts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ssdpSourcePorts;
}

std::vector<std::string> FakeIgd::HttpRequests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_httpRequests;
}

std::vector<std::string> FakeIgd::SoapRequests(const std::string& action) const {
    std::vector<std::string> out;
    for (const std::string& request : HttpRequests()) {
        // The SOAPACTION value ends in "#Action\"", so the closing quote keeps "AddPortMapping"
        // from also matching longer action names that begin with it.
        if (request.find("#" + action + "\"") != std::string::npos) {
            out.push_back(request);
        }
    }
    return out;
}

// Only mappings marked listed can be reached by index through GetGenericPortMappingEntry. This
// reads m_mappings without locking because its caller, SoapAnswer, already holds m_mutex, and
// std::mutex is not recursive.
std::vector<FakeMapping> FakeIgd::Listed() const {
    std::vector<FakeMapping> listed;
    for (const FakeMapping& m : m_mappings) {
        if (m.listed) {
            listed.push_back(m);
        }
    }
    return listed;
}

void FakeIgd::Run() {
    while (!m_stop) {
        // Checked on every pass, so held connections close within about one 20 ms slice of their
        // deadline.
        CloseDue(false);
        pollfd fds[3] = {{m_udp, POLLIN, 0}, {m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // A poll error ends the thread; a timeout simply runs the loop again.
        if (poll(fds, 3, 20) < 0) {
            break;
        }
        if (fds[0].revents & POLLIN) {
            char buffer[8192];
            sockaddr_in from;
            socklen_t length = sizeof(from);
            ssize_t n =
                recvfrom(m_udp, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n > 0) {
                AnswerSearch(std::string(buffer, static_cast<size_t>(n)), &from);
            }
        }
        if (fds[1].revents & POLLIN) {
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd >= 0) {
                // The connection is served to completion on this thread, so any delay in it also
                // delays SSDP answers and repeats.
                ServeConnection(fd);
            }
        }
        // m_nextRepeat 0 means no repeat is scheduled. The next due time is advanced by the
        // interval rather than set from now, so the schedule does not drift; after a late wake,
        // one missed send is made per pass.
        if (m_nextRepeat != 0 && NowMs() >= m_nextRepeat) {
            sendto(m_udp, m_repeatAnswer.data(), m_repeatAnswer.size(), 0,
                   reinterpret_cast<const sockaddr*>(m_repeatTo.data()), sizeof(sockaddr_in));
            m_nextRepeat += m_options.ssdpRepeatMs;
        }
    }
}

void FakeIgd::AnswerSearch(const std::string& datagram, const void* from) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Every datagram is recorded, searches or not, together with its source port.
        m_ssdpRequests.push_back(datagram);
        m_ssdpSourcePorts.push_back(ntohs(static_cast<const sockaddr_in*>(from)->sin_port));
    }
    // Waits in 10 ms steps, so the delay is rounded up; 15 ms gives two sleeps, about 20 ms.
    for (int waited = 0; waited < m_options.ssdpDelayMs && !m_stop; waited += 10) {
        usleep(10000);
    }
    // A datagram shorter than nine bytes compares unequal and is ignored here.
    if (datagram.compare(0, 9, "M-SEARCH ") != 0) {
        return;  // a NOTIFY, or an answer: devices answer searches only
    }
    std::string st = HeaderValue(datagram, "ST:");
    // Without a fixed answer, a reply goes out only when ST exactly equals one of the offered
    // services, case included.
    if (m_options.ssdpAnswer.empty()) {
        bool offered = false;
        for (const std::string& service : m_options.services) {
            offered = offered || service == st;
        }
        if (!offered) {
            return;
        }
    }
    std::string answer;
    int64_t start = NowMs();
    // At least one copy is sent even when ssdpCopies is 0 or negative.
    for (int copy = 0; copy < std::max(1, m_options.ssdpCopies) && !m_stop; ++copy) {
        // at the pace of a LAN (a late start is caught up)
        while (m_options.ssdpCopiesPerMs > 0 && copy >= m_options.ssdpCopiesPerMs * (NowMs() - start + 1)) {
            usleep(100);
        }
        answer = m_options.ssdpAnswer;
        if (answer.empty()) {
            // The default answer echoes the searched ST in ST and USN; LOCATION can differ per
            // copy through %n.
            answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
                     "\r\nUSN: uuid:fa4e0000-0000-0000-0000-000000000001::" + st +
                     "\r\nEXT:\r\nSERVER: Linux UPnP/1.1 FakeIGD/1.0\r\nLOCATION: " + Location(copy) +
                     "\r\n\r\n";
        }
        sendto(m_udp, answer.data(), answer.size(), 0, static_cast<const sockaddr*>(from), sizeof(sockaddr_in));
    }
    // Only the first search schedules repeats; the last copy sent is what gets repeated, to that
    // searcher's address.
    if (m_options.ssdpRepeatMs > 0 && m_nextRepeat == 0) {
        const char* raw = static_cast<const char*>(from);
        m_repeatTo.assign(raw, raw + sizeof(sockaddr_in));
        m_repeatAnswer = answer;
        m_nextRepeat = NowMs() + m_options.ssdpRepeatMs;
    }
}

std::string FakeIgd::Location(int copy) const {
    if (m_options.location.empty()) {
        return "http://" + m_address + ":" + std::to_string(m_httpPort) + "/rootDesc.xml";
    }
    const std::string& pattern = m_options.location;
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 2, "%s") == 0) {
            out += m_address;
            ++i;
        } else if (pattern.compare(i, 2, "%d") == 0) {
            out += std::to_string(m_httpPort);
            ++i;
        } else if (pattern.compare(i, 2, "%n") == 0) {
            out += std::to_string(copy);
            ++i;
        } else {
            out += pattern[i];
        }
    }
    // The result is capped at 511 characters.
    return out.substr(0, 511);
}

void FakeIgd::ServeConnection(int fd) {
    std::string request;
    int64_t deadline = NowMs() + 2000;
    while (!m_stop && NowMs() < deadline) {
        size_t header = request.find("\r\n\r\n");
        if (header != std::string::npos) {
            // atoi turns a missing or non-numeric Content-Length into 0, so such a request is
            // complete at its blank line.
            size_t body = static_cast<size_t>(atoi(HeaderValue(request, "Content-Length:").c_str()));
            if (request.size() >= header + 4 + body) {
                break;
            }
        }
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) {
            continue;
        }
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            break;
        }
        request.append(buffer, static_cast<size_t>(n));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded even if empty or cut off by the 2 s deadline.
        m_httpRequests.push_back(request);
    }
    for (int waited = 0; waited < m_options.answerDelayMs && !m_stop; waited += 10) {
        usleep(10000);
    }
    SendAnswer(fd, Respond(request));
    // lateExtra is sent after the answer on the same connection, after its own delay, to model a
    // device that sends more than it announced.
    if (!m_options.lateExtra.empty()) {
        for (int waited = 0; waited < m_options.lateExtraMs && !m_stop; waited += 10) {
            usleep(10000);
        }
        SendAnswer(fd, m_options.lateExtra);
    }
    if (m_options.holdOpenMs > 0 && !m_stop) {
        // Held connections are closed later by CloseDue from Run, or all at once by Stop; while
        // stopping, the connection is closed now.
        m_held.push_back({fd, NowMs() + m_options.holdOpenMs});
    } else {
        close(fd);
    }
}

void FakeIgd::SendAnswer(int fd, const std::string& answer) {
    if (m_options.trickleMs <= 0) {
        size_t sent = 0;
        while (sent < answer.size()) {
            // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE, which
            // would end the test process.
            ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<size_t>(n);
        }
        return;
    }
    // one byte at a time, then spaces until the client goes away
    for (size_t i = 0; !m_stop; ++i) {
        char c = i < answer.size() ? answer[i] : ' ';
        if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
            return;
        }
        usleep(static_cast<useconds_t>(m_options.trickleMs) * 1000);
    }
}

void FakeIgd::CloseDue(bool all) {
    int64_t now = NowMs();
    for (size_t i = 0; i < m_held.size();) {
        if (all || now >= m_held[i].second) {
            close(m_held[i].first);
            // i is not advanced after an erase because the next entry moves into position i.
            m_held.erase(m_held.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

std::string FakeIgd::HttpAnswer(const std::string& status, const std::string& body) const {
    std::string text =
        "HTTP/1.1 " + status + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n";
    // kLowerCaseLength tests case-insensitive clients; kNoLength leaves the end of the body to the
    // close that Connection: close announces.
    switch (m_options.lengthStyle) {
        case FakeIgdOptions::kContentLength:
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
            break;
        case FakeIgdOptions::kLowerCaseLength:
            text += "content-length: " + std::to_string(body.size()) + "\r\n";
            break;
        case FakeIgdOptions::kNoLength:
            break;
    }
    return text + "\r\n" + body;
}

std::string FakeIgd::ChunkedAnswer(const std::string& body, size_t chunk) const {
    std::string text =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n";
    // Chunk sizes are lowercase hex. A 300-byte body in chunks of 256 gives "100", then "2c" for
    // the remaining 44 bytes, then the terminating "0" chunk; an empty body gives only the
    // terminator.
    for (size_t at = 0; at < body.size(); at += chunk) {
        std::string piece = body.substr(at, chunk);
        char size[32];
        snprintf(size, sizeof(size), "%zx\r\n", piece.size());
        text += size + piece + "\r\n";
    }
    return text + "0\r\n\r\n";
}

// Gives every opening value tag (<NewSomething>) the attributes some routers send.
static std::string WithAttributes(const std::string& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        // Only opening tags start with "<New"; closing tags begin "</New" and are copied
        // unchanged. For example, "<NewProtocol>TCP</NewProtocol>" gets the attributes inserted
        // before the first '>'.
        if (args.compare(i, 4, "<New") == 0) {
            size_t close = args.find('>', i);
            out += args.substr(i, close - i) +
                   " xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"string\">";
            i = close;
        } else {
            out += args[i];
        }
    }
    return out;
}

std::string FakeIgd::Respond(const std::string& request) {
    // A GET of any path returns the description, chunked when descriptionChunk is positive; any
    // method other than GET or POST gets 400.
    if (request.compare(0, 4, "GET ") == 0) {
        if (m_options.descriptionChunk > 0) {
            return ChunkedAnswer(m_options.description, static_cast<size_t>(m_options.descriptionChunk));
        }
        return HttpAnswer("200 OK", m_options.description);
    }
    if (request.compare(0, 5, "POST ") != 0) {
        return HttpAnswer("400 Bad Request", std::string());
    }
    std::string soapAction = HeaderValue(request, "SOAPACTION:");
    size_t hash = soapAction.find('#');
    // The action is the text after '#' with the closing quote removed. For example,
    // "\"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"" gives
    // GetExternalIPAddress.
    std::string action = hash == std::string::npos ? std::string() : soapAction.substr(hash + 1);
    if (!action.empty() && action.back() == '"') {
        action.pop_back();
    }
    auto canned = m_options.soapAnswers.find(action);
    if (canned != m_options.soapAnswers.end()) {
        // A canned answer is returned verbatim as the whole HTTP response and changes no mapping.
        return canned->second;
    }
    return SoapAnswer(action, request);
}

std::string FakeIgd::SoapAnswer(const std::string& action, const std::string& request) {
    size_t ns = request.find("xmlns:u=\"");
    std::string service;
    if (ns != std::string::npos) {
        // The service type is taken from the request's xmlns:u attribute; it is echoed in the
        // response namespace and compared with failAddFor.
        service = request.substr(ns + 9, request.find('"', ns + 9) - ns - 9);
    }
    std::string args;
    int fault = 0;
    const char* faultText = "";
    // Held for the rest of the call, which covers every read and write of m_mappings, including
    // through Listed().
    std::lock_guard<std::mutex> lock(m_mutex);
    uint16_t port = static_cast<uint16_t>(atoi(Tag(request, "NewExternalPort").c_str()));
    std::string protocol = Tag(request, "NewProtocol");
    // A mapping is identified by external port and protocol only; the remote host is ignored.
    auto sameKey = [&](const FakeMapping& m) { return m.externalPort == port && m.protocol == protocol; };
    if (action == "GetExternalIPAddress") {
        args = Arg("NewExternalIPAddress", m_options.externalIp);
    } else if (action == "GetGenericPortMappingEntry") {
        size_t index = static_cast<size_t>(atoi(Tag(request, "NewPortMappingIndex").c_str()));
        if (m_options.answerEveryIndex) {
            FakeMapping other;
            // Every index is answered with an invented entry, so a client enumerating mappings
            // never gets fault 713. Index 5 and index 40005 both give port 20005.
            other.externalPort = static_cast<uint16_t>(20000 + index % 40000);
            other.client = "10.9.9.9";
            other.description = "other-app";
            args = EntryArgs(other, true);
        } else if (index < Listed().size()) {
            args = EntryArgs(Listed()[index], true);
        } else {
            // An index past the listed entries gets 713, the fault that ends an enumeration.
            fault = 713;
            faultText = "SpecifiedArrayIndexInvalid";
        }
    } else if (action == "GetSpecificPortMappingEntry") {
        fault = 714;
        faultText = "NoSuchEntryInArray";
        // There is no break, so when several mappings share the key, the last one found is
        // returned.
        for (const FakeMapping& m : m_mappings) {
            if (sameKey(m)) {
                args = EntryArgs(m, false);
                fault = 0;
            }
        }
    } else if (action == "AddPortMapping") {
        if (m_options.failAdd || (!m_options.failAddFor.empty() && m_options.failAddFor == service)) {
            fault = 718;
            faultText = "ConflictInMappingEntry";
        } else if (m_options.onlyPermanentLeases && atoi(Tag(request, "NewLeaseDuration").c_str()) != 0) {
            fault = 725;
            faultText = "OnlyPermanentLeasesSupported";
        } else {
            FakeMapping added;
            added.externalPort = port;
            added.protocol = protocol;
            added.internalPort = static_cast<uint16_t>(atoi(Tag(request, "NewInternalPort").c_str()));
            added.client = Tag(request, "NewInternalClient");
            added.description = Tag(request, "NewPortMappingDescription");
            added.lease = atoi(Tag(request, "NewLeaseDuration").c_str());
            bool replaced = false;
            // Adding a key that already exists replaces the entry in place, keeping its index,
            // instead of appending a duplicate.
            for (FakeMapping& m : m_mappings) {
                if (sameKey(m)) {
                    m = added;
                    replaced = true;
                }
            }
            if (!replaced) {
                m_mappings.push_back(added);
            }
        }
    } else if (action == "DeletePortMapping") {
        fault = 714;
        faultText = "NoSuchEntryInArray";
        for (size_t i = 0; i < m_mappings.size(); ++i) {
            if (sameKey(m_mappings[i])) {
                // the gap closes: later entries move down one index
                m_mappings.erase(m_mappings.begin() + static_cast<long>(i));
                fault = 0;
                break;
            }
        }
    } else {
        fault = 401;
        faultText = "Invalid Action";
    }
    // Any fault replaces the arguments and is sent with status 500.
    if (fault != 0) {
        return HttpAnswer("500 Internal Server Error", Fault(fault, faultText));
    }
    if (m_options.valueAttributes) {
        args = WithAttributes(args);
    }
    // The response element is named after the action plus "Response", in the request's namespace.
    return HttpAnswer("200 OK", std::string(kEnvelopeStart) + "<u:" + action + "Response xmlns:u=\"" +
                                    service + "\">" + args + "</u:" + action + "Response>" + kEnvelopeEnd);
}

}  // namespace ndtest
