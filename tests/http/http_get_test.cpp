// SyncHttpGet against the loopback fake server: framing, redirects, deadlines
// and misbehaving servers, with the bytes the server received.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/base_time.h"
#include "base/log.h"
#include "support/fake_http_server.h"
#include "http/http_get.h"

using ndtest::CFakeHttpServer;
using ndtest::HttpResponse;
using ndtest::SFakeReply;

namespace {

// Sentinel the response string starts out as, so a case can tell that SyncHttpGet never wrote to
// it; cases expect it untouched on every failure before a full header arrives.
const char* const UNCHANGED = "<unchanged>";
// Sentinel body text kept when SyncHttpGet hands back no body buffer; distinct from "", which
// means a buffer came back holding zero bytes.
const char* const NO_BODY = "<no body>";

// A fake reply with only its bytes set; every other SFakeReply field keeps its default.
SFakeReply Reply(const std::string& bytes) {
    SFakeReply r;
    r.bytes = bytes;
    return r;
}

// The same reply with pieceSize set; the cases use this to have the bytes arrive in pieces of that
// many bytes, for example 1 to split every header line and chunk size.
SFakeReply Pieces(const std::string& bytes, size_t piece) {
    SFakeReply r = Reply(bytes);
    r.pieceSize = piece;
    return r;
}

// Replaces every "{BASE}" in text with base.
std::string WithBase(std::string text, const std::string& base) {
    for (size_t at = text.find("{BASE}"); at != std::string::npos; at = text.find("{BASE}", at)) {
        text.replace(at, 6, base);
    }
    return text;
}

// The result of one RunGet; each field starts at a value SyncHttpGet would not produce, so a check
// can see whether the call wrote it.
struct SGetResult {
    bool ok = false;
    std::string response = UNCHANGED;
    std::string body = NO_BODY;
    // -12345 marks a bodyLen the call never set; NullUrlFailsAndLeavesBodyLenAlone relies on the
    // same idea with 77.
    int bodyLen = -12345;
    long long elapsedMs = 0;
    // One entry per connection the server accepted, holding the bytes it received; its size is
    // what the cases compare with their connections count.
    std::vector<std::string> requests;
};

// Runs one GET of base + path against a server that answers connection i with
// replies[i] ("{BASE}" in a reply becomes the server's base URL).
SGetResult RunGet(const std::vector<SFakeReply>& replies, const std::string& path, bool wantBody = true,
                  int timeoutMs = 3000, const std::vector<std::string>* headers = nullptr,
                  const std::string& scheme = "http://") {
    // The handler captures base by reference and reads it only while SyncHttpGet runs, after the
    // port is known and base has been filled in below.
    std::string base;
    CFakeHttpServer server([&](const std::string&, int index) {
        // A connection index past the end reuses the last reply; "redirect three times" gives one
        // 302 that every connection then receives.
        SFakeReply r = replies[static_cast<size_t>(index) < replies.size() ? index : replies.size() - 1];
        r.bytes = WithBase(r.bytes, base);
        return r;
    });
    EXPECT_TRUE(server.Start());
    // The scheme is part of the base, so a path such as "{BASE}" with no slash still carries it.
    base = scheme + "127.0.0.1:" + std::to_string(server.Port());
    SGetResult result;
    char* body = nullptr;
    // The elapsed time is measured around the call alone, excluding server start and stop; the
    // deadline test bounds it.
    int64_t start = GetTickCount();
    // With wantBody false, a null body pointer is passed; NullBodyPointerStopsAfterTheHeader shows
    // the call then ends once the header is read.
    result.ok = SyncHttpGet(WithBase(path, base).c_str(), result.response, wantBody ? &body : nullptr,
                            result.bodyLen, timeoutMs, headers);
    result.elapsedMs = GetTickCount() - start;
    // A buffer comes back only on some paths; once it does, it belongs to this code and must be
    // freed with delete[].
    if (body != nullptr) {
        // A negative bodyLen such as -5 is clamped to 0, so assign never gets a size_t that
        // wrapped to a huge value.
        int shown = result.bodyLen > 0 ? result.bodyLen : 0;
        result.body.assign(body, static_cast<size_t>(shown));
        // Only a successful call promises that the buffer is terminated right after its bodyLen
        // bytes.
        if (result.ok) {
            // the byte after a complete body is 0
            EXPECT_EQ(body[shown], '\0');
        }
        delete[] body;
    }
    // The received requests are read only after the server has stopped.
    server.Stop();
    result.requests = server.Requests();
    return result;
}

// The exact bytes SyncHttpGet sends: the path as given, fixed headers in this order, then any
// extra headers before the closing blank line.
std::string ExpectedRequest(const std::string& path, const std::string& host, const std::string& extra = "") {
    return "GET " + path +
           " HTTP/1.1\r\nAccept-Language: zh-cn\r\nUser-Agent: vorelia test\r\nHost: " + host +
           "\r\nConnection: Keep-Alive\r\n" + extra + "\r\n";
}

// The prefix every "200 OK" answer starts with; the cases compare only this prefix of the
// response.
const std::string OK_HEADER = "HTTP/1.1 200 OK\r\n";

// One case of the framing table; connections is the number of requests the server received, 0 when
// the URL is refused before any connect.
struct SGetCase {
    const char* name;
    std::vector<SFakeReply> replies;
    std::string path;
    bool ok;
    int bodyLen;
    std::string body;      // NO_BODY: no buffer handed out
    std::string response;  // prefix of the response; UNCHANGED: untouched
    int connections;
};

// Worked numbers: "5\r\nhello\r\n" is 1+2+5+2 = 10 raw bytes, the bodyLen reported when the zero
// chunk never comes; 0x4E20 is 20000 and 0x1F is 31, matching big and chunkData.
TEST(HttpGetTest, FramingAndMisbehaviourTable) {
    const std::string big(20000, 'x');
    const std::string chunkData(31, 'y');
    const SGetCase cases[] = {
        {"content-length in 1-byte pieces",
         {Pieces(HttpResponse("200 OK", {"Content-Length: 5"}, "hello"), 1)},
         "{BASE}/a",
         true,
         5,
         "hello",
         OK_HEADER,
         1},
        {"content-length larger than one read",
         {Pieces(HttpResponse("200 OK", {"Content-Length: 20000"}, big), 3000)},
         "{BASE}/a",
         true,
         20000,
         big,
         OK_HEADER,
         1},
        {"content-length 0 without body bytes",
         {Reply(HttpResponse("200 OK", {"Content-Length: 0"}, ""))},
         "{BASE}/a",
         true,
         0,
         NO_BODY,
         OK_HEADER,
         1},
        {"content-length 0 with body bytes",
         {Reply(HttpResponse("200 OK", {"Content-Length: 0"}, "zz"))},
         "{BASE}/a",
         false,
         0,
         NO_BODY,
         OK_HEADER,
         1},
        {"negative content-length",
         {Reply(HttpResponse("200 OK", {"Content-Length: -5"}, ""))},
         "{BASE}/a",
         false,
         -5,
         NO_BODY,
         OK_HEADER,
         1},
        {"more bytes than announced",
         {Reply(HttpResponse("200 OK", {"Content-Length: 3"}, "abcdef"))},
         "{BASE}/a",
         false,
         3,
         "abc",
         OK_HEADER,
         1},
        {"fewer bytes than announced, then close",
         {Reply(HttpResponse("200 OK", {"Content-Length: 10"}, "abcd"))},
         "{BASE}/a",
         false,
         4,
         "abcd",
         OK_HEADER,
         1},
        {"content-length wins over chunked",
         {Reply(HttpResponse("200 OK", {"Transfer-Encoding: chunked", "Content-Length: 4"}, "3\r\na"))},
         "{BASE}/a",
         true,
         4,
         "3\r\na",
         OK_HEADER,
         1},
        {"no framing, no body bytes",
         {Reply(HttpResponse("204 No Content", {}, ""))},
         "{BASE}/a",
         true,
         0,
         NO_BODY,
         "HTTP/1.1 204",
         1},
        {"no framing with body bytes",
         {Reply(HttpResponse("200 OK", {}, "stray"))},
         "{BASE}/a",
         false,
         0,
         NO_BODY,
         OK_HEADER,
         1},
        {"chunked, upper-case sizes, 1-byte pieces",
         {Pieces(HttpResponse("200 OK", {"Transfer-Encoding: chunked"},
                              "A\r\n0123456789\r\n1F\r\n" + chunkData + "\r\n0\r\n\r\n"),
                 1)},
         "{BASE}/a",
         true,
         41,
         "0123456789" + chunkData,
         OK_HEADER,
         1},
        {"chunked, lower-case name and extension",
         {Reply(HttpResponse("200 OK", {"transfer-encoding: Chunked"}, "5;ext=1\r\nhello\r\n0\r\n\r\n"))},
         "{BASE}/a",
         true,
         5,
         "hello",
         OK_HEADER,
         1},
        {"chunked, body beyond the first raw buffer",
         {Pieces(HttpResponse("200 OK", {"Transfer-Encoding: chunked"}, "4E20\r\n" + big + "\r\n0\r\n\r\n"),
                 4096)},
         "{BASE}/a",
         true,
         20000,
         big,
         OK_HEADER,
         1},
        {"chunked, missing zero chunk, then close",
         {Reply(HttpResponse("200 OK", {"Transfer-Encoding: chunked"}, "5\r\nhello\r\n"))},
         "{BASE}/a",
         false,
         10,
         NO_BODY,
         OK_HEADER,
         1},
        {"chunked, size beyond the bytes held",
         {Reply(HttpResponse("200 OK", {"Transfer-Encoding: chunked"}, "FF\r\nabc\r\n\r\n"))},
         "{BASE}/a",
         false,
         0,
         "",
         OK_HEADER,
         1},
        {"chunked, decoded part kept on failure",
         {Reply(HttpResponse("200 OK", {"Transfer-Encoding: chunked"}, "2\r\nok\r\n-1\r\n\r\n"))},
         "{BASE}/a",
         false,
         2,
         "ok",
         OK_HEADER,
         1},
        {"close before the header ends",
         {Reply("HTTP/1.1 200 OK\r\nContent-Le")},
         "{BASE}/a",
         false,
         0,
         NO_BODY,
         UNCHANGED,
         1},
        {"header longer than 4095 bytes",
         {Reply(HttpResponse("200 OK", {"X-Long: " + std::string(4200, 'h')}, ""))},
         "{BASE}/a",
         false,
         0,
         NO_BODY,
         UNCHANGED,
         1},
        {"redirect twice, then success",
         {Reply(HttpResponse("302 Found", {"Location: {BASE}/b"}, "")),
          Reply(HttpResponse("301 Moved", {"Location: {BASE}/c"}, "")),
          Reply(HttpResponse("200 OK", {"Content-Length: 2"}, "hi"))},
         "{BASE}/a",
         true,
         2,
         "hi",
         OK_HEADER,
         3},
        {"redirect three times",
         {Reply(HttpResponse("302 Found", {"Location: {BASE}/again"}, ""))},
         "{BASE}/a",
         false,
         0,
         NO_BODY,
         UNCHANGED,
         3},
        {"status 200 with Location is followed",
         {Reply(HttpResponse("200 OK", {"Location: {BASE}/b", "Content-Length: 0"}, "")),
          Reply(HttpResponse("200 OK", {"Content-Length: 3"}, "end"))},
         "{BASE}/a",
         true,
         3,
         "end",
         OK_HEADER,
         2},
        {"relative Location",
         {Reply(HttpResponse("302 Found", {"Location: /b"}, ""))},
         "{BASE}/a",
         false,
         0,
         NO_BODY,
         UNCHANGED,
         1},
        {"no slash after the host",
         {Reply(HttpResponse("200 OK", {}, ""))},
         "{BASE}",
         false,
         0,
         NO_BODY,
         UNCHANGED,
         0},
        {"no scheme",
         {Reply(HttpResponse("200 OK", {}, ""))},
         "127.0.0.1/a",
         false,
         0,
         NO_BODY,
         UNCHANGED,
         0},
    };
    for (const SGetCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses the defaults: a body is wanted, the deadline is 3000 ms, and no extra
        // headers are sent.
        SGetResult r = RunGet(c.replies, c.path);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.bodyLen, c.bodyLen);
        EXPECT_EQ(r.body, c.body);
        // When the case expects UNCHANGED, the whole string must still be the sentinel, not just
        // its start.
        if (c.response == UNCHANGED) {
            EXPECT_EQ(r.response, UNCHANGED);
        } else {
            EXPECT_EQ(r.response.compare(0, c.response.size(), c.response), 0) << r.response;
            // The response string must end at the blank line, so it holds the header only and
            // never body bytes.
            EXPECT_EQ(r.response.substr(r.response.size() - 4), "\r\n\r\n");
        }
        EXPECT_EQ(static_cast<int>(r.requests.size()), c.connections);
    }
}

// The extra headers are sent verbatim and in order, and the query with "%20" goes out without
// being decoded or re-encoded.
TEST(HttpGetTest, SendsTheExactRequest) {
    std::vector<std::string> extra = {"Ovda-Uid: vorelia test\r\n", "X-Second: 2\r\n"};
    SGetResult r = RunGet({Reply(HttpResponse("200 OK", {"Content-Length: 0"}, ""))}, "{BASE}/p/q?x=1&y=%20",
                          true, 3000, &extra);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.requests.size(), 1u);
    std::string host = r.requests[0].substr(r.requests[0].find("Host: ") + 6);
    host = host.substr(0, host.find("\r\n"));
    EXPECT_EQ(host.rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(r.requests[0],
              ExpectedRequest("/p/q?x=1&y=%20", host, "Ovda-Uid: vorelia test\r\nX-Second: 2\r\n"));
}

// Every connection gets the same 302 to /next?n=1; after three requests the call gives up and logs
// "more than 4".
TEST(HttpGetTest, RedirectsGoWhereLocationSaysAndStopAtTheFourthPass) {
    g_detailLog.clear();
    SGetResult r =
        RunGet({Reply(HttpResponse("302 Found", {"Location: {BASE}/next?n=1"}, ""))}, "{BASE}/first");
    EXPECT_FALSE(r.ok);
    // The first request goes to the original path and the later ones go to the Location path,
    // query included.
    ASSERT_EQ(r.requests.size(), 3u);
    EXPECT_EQ(r.requests[0].rfind("GET /first HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(r.requests[1].rfind("GET /next?n=1 HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(g_detailLog.find("SyncHttpGet RELOCATION_RETRY more than 4\n"), std::string::npos);
    EXPECT_NE(g_detailLog.find("SyncHttpGet location http://127.0.0.1:"), std::string::npos);
}

TEST(HttpGetTest, NamedHostAndHttpsSchemeUseTheGivenPortInPlainText) {
    for (const char* prefix : {"http://localhost:", "https://127.0.0.1:"}) {
        SCOPED_TRACE(prefix);
        // This server is built from a reply list rather than a handler, since no "{BASE}" needs
        // filling in.
        CFakeHttpServer server({Reply(HttpResponse("200 OK", {"Content-Length: 2"}, "ok"))});
        ASSERT_TRUE(server.Start());
        // hostPart is the text after "//" plus the port, for example "localhost:" followed by the
        // port; it must appear unchanged in the Host header.
        std::string hostPart =
            std::string(prefix).substr(std::string(prefix).find("//") + 2) + std::to_string(server.Port());
        std::string url = std::string(prefix) + std::to_string(server.Port()) + "/z";
        std::string response;
        char* body = nullptr;
        int bodyLen = 0;
        // The https scheme still reaches this plain-text server, and the call succeeds.
        EXPECT_TRUE(SyncHttpGet(url.c_str(), response, &body, bodyLen, 3000, nullptr));
        // Freeing a null pointer with delete[] does nothing, so this is sound even if no buffer
        // came back.
        delete[] body;
        server.Stop();
        ASSERT_EQ(server.Requests().size(), 1u);
        EXPECT_EQ(server.Requests()[0], ExpectedRequest("/z", hostPart));
    }
}

// Without a body pointer, even a 500 status and a body that is not valid chunked data give
// success; the response is exactly the header, and bodyLen is 0.
TEST(HttpGetTest, NullBodyPointerStopsAfterTheHeader) {
    SGetResult r = RunGet({Reply(HttpResponse("500 Oops", {"Transfer-Encoding: chunked"}, "zz-not-chunked"))},
                          "{BASE}/a", false);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.response, "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(r.bodyLen, 0);
}

// A null URL fails before anything is written: bodyLen keeps 77 and the response keeps the
// sentinel.
TEST(HttpGetTest, NullUrlFailsAndLeavesBodyLenAlone) {
    std::string response = UNCHANGED;
    int bodyLen = 77;
    EXPECT_FALSE(SyncHttpGet(nullptr, response, nullptr, bodyLen, 100, nullptr));
    EXPECT_EQ(bodyLen, 77);
    EXPECT_EQ(response, UNCHANGED);
}

TEST(HttpGetTest, DeadlineEndsStalledExchanges) {
    SFakeReply silent = Reply(HttpResponse("200 OK", {"Content-Length: 2"}, "ok"));
    // stallMs makes the server stay silent before it answers, so nothing arrives within the 300 ms
    // deadline.
    silent.stallMs = 4000;
    SFakeReply halfBody = Reply(HttpResponse("200 OK", {"Content-Length: 10"}, "abc"));
    // holdMs keeps the connection open after the partial bytes are sent, so only the deadline can
    // end the read.
    halfBody.holdMs = 4000;
    SFakeReply halfChunked = Reply(HttpResponse("200 OK", {"Transfer-Encoding: chunked"}, "5\r\nhel"));
    halfChunked.holdMs = 4000;
    struct {
        const char* name;
        SFakeReply reply;
        int bodyLen;
        std::string body;
    } cases[] = {
        {"no answer", silent, 0, NO_BODY},
        {"content-length body stalls", halfBody, 3, "abc"},
        {"chunked body stalls", halfChunked, 6, NO_BODY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A 300 ms deadline against 4000 ms server delays.
        SGetResult r = RunGet({c.reply}, "{BASE}/slow", true, 300);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.bodyLen, c.bodyLen);
        EXPECT_EQ(r.body, c.body);
        // a generous bound: the call must end long before the server speaks again
        EXPECT_LT(r.elapsedMs, 2500);
    }
}

TEST(HttpGetTest, ChunkedBodyBeyondTheRawLimitFails) {
    // The chunk's data alone is exactly the limit, so the raw stream exceeds it by the size line
    // and the trailing bytes.
    std::string data(HTTP_CHUNKED_RAW_LIMIT, 'c');
    char size[32];
    // The chunk size line is written in upper-case hex, as the decoder expects it.
    snprintf(size, sizeof(size), "%X\r\n", static_cast<unsigned>(data.size()));
    SGetResult r =
        RunGet({Pieces(HttpResponse("200 OK", {"Transfer-Encoding: chunked"}, size + data + "\r\n0\r\n\r\n"),
                       65536)},
               "{BASE}/huge", true, 10000);
    EXPECT_FALSE(r.ok);
    // The failure reports bodyLen equal to the limit and hands back no buffer.
    EXPECT_EQ(r.bodyLen, HTTP_CHUNKED_RAW_LIMIT);
    EXPECT_EQ(r.body, NO_BODY);
}

// The name matches without regard to case, leading CR LF included, and the value ends at the next
// CR LF; a value with no CR LF after it, like X-Open at the end, gives "", as do an absent name
// and null text.
TEST(HttpGetValueTest, FindsNameIgnoringCaseUpToCrLf) {
    const char* text = "HTTP/1.1 200 OK\r\ncontent-length: 12\r\nLocation: http://x/\r\nX-Open: tail";
    EXPECT_EQ(HttpGetValue(text, "\r\nContent-Length: "), "12");
    EXPECT_EQ(HttpGetValue(text, "\r\nLOCATION: "), "http://x/");
    EXPECT_EQ(HttpGetValue(text, "\r\nX-Open: "), "");
    EXPECT_EQ(HttpGetValue(text, "\r\nAbsent: "), "");
    EXPECT_EQ(HttpGetValue(nullptr, "x"), "");
}

// One decoder case: ok is the expected return value, and body is the decoded bytes expected even
// when decoding fails.
struct SChunkCase {
    const char* name;
    std::string raw;
    bool ok;
    std::string body;
};

// The size line is read as hex up to ";" or CR LF; "zz" reads as size 0 and ends the body, so a
// blank line in place of the zero chunk also ends it successfully.
TEST(DecodeChunkedBodyTest, Table) {
    const SChunkCase cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", true, "hello"},
        {"upper and lower case", "a\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n\r\n", true,
         "0123456789abcdefghij"},
        {"extension ignored", "3;name=v\r\nabc\r\n0\r\n\r\n", true, "abc"},
        {"no digits reads as 0", "zz\r\n\r\n", true, ""},
        {"missing zero chunk reads the blank line as 0", "5\r\nhello\r\n\r\n", true, "hello"},
        {"size beyond the raw bytes", "FFFF\r\nabc\r\n\r\n", false, ""},
        {"huge size", "FFFFFFFFFFFFFFFFFFFFFFFF\r\nabc\r\n\r\n", false, ""},
        {"negative size", "2\r\nok\r\n-5\r\nabcde\r\n\r\n", false, "ok"},
        {"data not followed by CR LF", "3\r\nabcd\r\n\r\n", false, "abc"},
        {"size line without CR LF", "3", false, ""},
        {"data runs past the end", "8\r\nabc\r\n\r\n", false, ""},
        {"empty", "", false, ""},
    };
    for (const SChunkCase& c : cases) {
        SCOPED_TRACE(c.name);
        // exactly sized copies, so that a read or write outside them is caught by ASan
        std::vector<char> raw(c.raw.begin(), c.raw.end());
        // The body buffer is one byte larger than the raw bytes, which is the most any decoding
        // can produce.
        std::vector<char> body(raw.size() + 1, '\0');
        // It starts at -1, and every case expects it overwritten with the count of bytes decoded,
        // even on failure, such as "ok" before the -5.
        int bodyLength = -1;
        EXPECT_EQ(DecodeChunkedBody(raw.data(), static_cast<int>(raw.size()), body.data(), bodyLength), c.ok);
        EXPECT_EQ(std::string(body.data(), static_cast<size_t>(bodyLength)), c.body);
    }
}

}  // namespace
