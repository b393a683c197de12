// The description walk: which control URL each kind of device yields, the base
// URL, refusing texts that do not fit, and resolving relative control URLs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/fake_igd.h"
#include "upnp/description.h"
#include "upnp/upnp.h"

namespace {

// The blank line ends the header, so the document starts right after it.
const char* const kHeader = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n";

struct Walk {
    std::string control;
    std::string base;
};

// Both buffers start zeroed and are read up to their first NUL, so a buffer the walk never wrote
// comes back as "", which the tests read as nothing found or refused.
Walk WalkResponse(const std::string& response) {
    std::vector<char> control(UPNP_URL_SIZE, 0);
    std::vector<char> base(UPNP_URL_SIZE, 0);
    CUpnp upnp;
    upnp.GetCtrlURLAndBaseURL(response.c_str(), control.data(), base.data());
    return {control.data(), base.data()};
}

// An empty expected string means the walk yields no control URL (or no base URL); the
// mixed-versions, no-WAN-service and empty-controlURL fixtures give none.
TEST(Description, ControlUrlOfEachDevice) {
    struct Case {
        const char* fixture;
        const char* control;
        const char* base;
    } cases[] = {
        {"igd_v1.xml", "/ctl/IPConn", ""},
        {"igd_v2.xml", "/ctl/IPConn2", ""},
        {"igd_mixed_versions.xml", "", ""},
        {"igd_ppp_then_ip.xml", "/upnp/control/WANIPConn1", ""},
        {"igd_ip_then_ppp.xml", "/upnp/control/WANIPConn1", ""},
        {"igd_ppp_only.xml", "/upnp/control/WANPPPConn1", ""},
        {"igd_no_wan_service.xml", "", ""},
        {"igd_empty_control_url.xml", "", ""},
        {"igd_relative_urlbase.xml", "upnp/control/WANIPConn1", "http://192.168.1.1:49000/igd/"},
        {"igd_relative_no_urlbase.xml", "control/ip", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        std::string document = ndtest::ReadUpnpFixture(c.fixture);
        ASSERT_FALSE(document.empty());
        Walk walk = WalkResponse(kHeader + document);
        EXPECT_EQ(c.control, walk.control);
        EXPECT_EQ(c.base, walk.base);
    }
}

// Each response lacks a usable document, and in every case both results must stay empty.
TEST(Description, ResponsesWithoutADocument) {
    std::string v1 = ndtest::ReadUpnpFixture("igd_v1.xml");
    struct Case {
        const char* name;
        std::string response;
    } cases[] = {
        {"no blank line after the header", "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n" + v1},
        {"not XML", std::string(kHeader) + "<html><body>Router login</body>"},
        {"empty body", kHeader},
        {"document cut in the middle", kHeader + v1.substr(0, v1.size() / 2)},
        {"binary body", std::string(kHeader) + "\x01\xff<\x80root>\xfe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Walk walk = WalkResponse(c.response);
        EXPECT_EQ("", walk.control);
        EXPECT_EQ("", walk.base);
    }
}

// A document whose controlURL and URLBase have the given lengths.
std::string WithLengths(size_t controlLength, size_t baseLength) {
    std::string document = ndtest::ReadUpnpFixture("igd_v1.xml");
    std::string control = "/" + std::string(controlLength - 1, 'c');
    document.replace(document.find("/ctl/IPConn"), strlen("/ctl/IPConn"), control);
    std::string base = "http://" + std::string(baseLength - 7, 'b');
    document.replace(document.find("<device>"), 0, "<URLBase>" + base + "</URLBase>\n");
    return kHeader + document;
}

// The body as a gateway sends it with "Transfer-Encoding: chunked".
std::string Chunked(const std::string& body, size_t chunk, const char* end = "0\r\n\r\n") {
    // Each chunk line carries the size in hex with a chunk extension, e.g. a 100-byte piece gives
    // "64;ext=1\r\n"; the last piece may be shorter. end is the closing zero chunk, and "" leaves
    // it off.
    std::string out;
    for (size_t at = 0; at < body.size(); at += chunk) {
        std::string piece = body.substr(at, chunk);
        char size[32];
        snprintf(size, sizeof(size), "%zX;ext=1\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + end;
}

// The transfer coding is found in the header whatever its case or spacing and as the last item of
// a list; a chunk size larger than the text refuses the document, while the word inside the body
// alone changes nothing.
TEST(Description, ChunkedDescriptions) {
    std::string v1 = ndtest::ReadUpnpFixture("igd_v1.xml");
    ASSERT_FALSE(v1.empty());
    struct Case {
        const char* name;
        std::string response;
        const char* control;
    } cases[] = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(v1, 100),
         "/ctl/IPConn"},
        {"field in lower case, no blank, one chunk",
         "HTTP/1.1 200 OK\r\ntransfer-encoding:Chunked\r\n\r\n" + Chunked(v1, 5000), "/ctl/IPConn"},
        {"coding list ending in chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, chunked\r\n\r\n" + Chunked(v1, 7), "/ctl/IPConn"},
        {"the last chunk missing: what came is used",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(v1, 64, ""), "/ctl/IPConn"},
        {"chunk size beyond the text", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffff\r\n" + v1,
         ""},
        {"chunk lines left in when the header does not say chunked",
         "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + Chunked(v1, 64), ""},
        {"the word in the body only", std::string(kHeader) + "<!-- Transfer-Encoding: chunked -->" + v1,
         "/ctl/IPConn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.control, WalkResponse(c.response).control);
    }
}

// 1023 characters are kept whole in both buffers; at 1024 characters of control URL and 5000 of
// base, both come back empty rather than cut.
TEST(Description, TextsThatDoNotFitAreRefused) {
    Walk fits = WalkResponse(WithLengths(1023, 1023));
    EXPECT_EQ(1023u, fits.control.size());
    EXPECT_EQ(1023u, fits.base.size());
    Walk over = WalkResponse(WithLengths(1024, 5000));
    EXPECT_EQ("", over.control);
    EXPECT_EQ("", over.base);
}

TEST(Description, DeepNestingWithinTheResponseBufferIsSafe) {
    // as deep as a full 8191-byte response can nest
    std::string response = kHeader;
    // Another "<a>" is added only while it still fits under UPNP_RESPONSE_SIZE - 1, so the
    // response never outgrows the buffer.
    while (response.size() + 3 < static_cast<size_t>(UPNP_RESPONSE_SIZE - 1)) {
        response += "<a>";
    }
    Walk walk = WalkResponse(response);
    EXPECT_EQ("", walk.control);
}

// A null document or null output gives nullptr, and so does an empty document with no root; url
// must keep its text, proving nothing was written.
TEST(Description, NullArgumentsAndMissingRoot) {
    char url[UPNP_URL_SIZE] = "untouched";
    TiXmlDocument empty;
    EXPECT_EQ(nullptr, GetControlURL(nullptr, url));
    EXPECT_EQ(nullptr, GetControlURL(&empty, nullptr));
    EXPECT_EQ(nullptr, GetControlURL(&empty, url));
    EXPECT_EQ(nullptr, GetBaseURL(&empty, url));
    EXPECT_STREQ("untouched", url);
    EXPECT_EQ(nullptr, FindNode(nullptr, "device", "x", "deviceList"));
}

// Absolute paths and full URLs pass through unchanged. A relative URL is joined to the directory
// of the URLBase path, where the last segment and any query are dropped ("/a/b.xml?x=/y" gives
// "/a/ctl"), or to the root when the base has no path. With no usable base, it is joined to the
// directory of the description's location path, and an empty control URL fails.
TEST(Description, ResolvingTheControlUrl) {
    struct Case {
        const char* control;
        const char* base;
        const char* locationPath;
        bool ok;
        const char* target;
    } cases[] = {
        {"/ctl/IPConn", "", "/rootDesc.xml", true, "/ctl/IPConn"},
        {"http://192.168.1.1:2869/upnp/control/WANIPConn1", "", "/rootDesc.xml", true,
         "http://192.168.1.1:2869/upnp/control/WANIPConn1"},
        {"upnp/control/WANIPConn1", "http://192.168.1.1:49000/igd/", "/desc.xml", true,
         "/igd/upnp/control/WANIPConn1"},
        {"upnp/control/WANIPConn1", "http://192.168.1.1:49000", "/desc.xml", true,
         "/upnp/control/WANIPConn1"},
        {"ctl", "http://192.168.1.1/a/b.xml?x=/y", "/desc.xml", true, "/a/ctl"},
        {"control/ip", "", "/dev/desc.xml", true, "/dev/control/ip"},
        {"control/ip", "", "/desc.xml", true, "/control/ip"},
        {"control/ip", "garbage", "/dev/desc.xml", true, "/dev/control/ip"},
        {"", "", "/desc.xml", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        char out[UPNP_URL_SIZE];
        // The 'x' filling shows that the function writes a terminated string even when it fails.
        memset(out, 'x', sizeof(out));
        EXPECT_EQ(c.ok, ResolveControlURL(c.control, c.base, c.locationPath, out));
        EXPECT_STREQ(c.target, out);
    }
    // a relative URL that does not fit once resolved is refused, not cut
    std::string control(1000, 'c');
    // The 1000 characters plus the 100-character directory are more than the buffer holds, so the
    // output must be empty.
    std::string base = "http://192.168.1.1/" + std::string(100, 'd') + "/";
    char out[UPNP_URL_SIZE];
    EXPECT_FALSE(ResolveControlURL(control.c_str(), base.c_str(), "/desc.xml", out));
    EXPECT_STREQ("", out);
}

}  // namespace
