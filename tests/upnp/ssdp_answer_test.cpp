// Reading SSDP answers: which are taken, what they yield, and that a device
// cannot name a third host as the gateway.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "upnp/ssdp_answer.h"

namespace {

// The ST used by default, a WAN IP connection service.
const char* const kIp1 = "urn:schemas-upnp-org:service:WANIPConnection:1";

// An answer in the shape miniupnpd sends, with LOCATION and ST as given.
std::string Answer(const std::string& location, const std::string& st = kIp1,
                   const std::string& locationName = "LOCATION: ", const std::string& stName = "ST: ") {
    // The header names are parameters, so cases can change their letter case and leave out the
    // blank after the colon. USN repeats ST.
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n" + stName + st +
           "\r\nUSN: uuid:00000000-0000-0000-0000-000000000000::" + st +
           "\r\nEXT:\r\nSERVER: Debian/12 UPnP/1.1 MiniUPnPd/2.3.1\r\n" + locationName + location +
           "\r\nOPT: \"http://schemas.upnp.org/upnp/1/0/\"; ns=01\r\n\r\n";
}

// host, port, path and st are checked only when accepted is true; a null path skips the path
// check.
struct Case {
    const char* name;
    std::string datagram;
    const char* sender;
    bool accepted;
    const char* host;
    uint16_t port;
    const char* path;
    const char* st;
};

TEST(SsdpAnswer, TableOfAnswers) {
    const std::string longPath(254 - strlen("http://192.168.1.1:5000"), 'p');
    const Case cases[] = {
        {"miniupnpd answer", Answer("http://192.168.1.1:5000/rootDesc.xml"), "192.168.1.1", true,
         "192.168.1.1", 5000, "/rootDesc.xml", kIp1},
        {"header names in other letter case, no blank after the colon",
         Answer("http://192.168.1.1:5000/rootDesc.xml", "urn:schemas-upnp-org:service:WANPPPConnection:1",
                "Location:", "st:"),
         "192.168.1.1", true, "192.168.1.1", 5000, "/rootDesc.xml",
         "urn:schemas-upnp-org:service:WANPPPConnection:1"},
        {"LOCATION without port: port 80", Answer("http://10.0.0.1/igd.xml"), "10.0.0.1", true, "10.0.0.1",
         80, "/igd.xml", kIp1},
        {"LOCATION of exactly 254 characters", Answer("http://192.168.1.1:5000/" + longPath.substr(1)),
         "192.168.1.1", true, "192.168.1.1", 5000, nullptr, kIp1},
        {"LOCATION of 255 characters", Answer("http://192.168.1.1:5000/" + longPath), "192.168.1.1", false,
         nullptr, 0, nullptr, nullptr},
        {"LOCATION names a third host", Answer("http://192.168.1.99:5000/rootDesc.xml"), "192.168.1.1", false,
         nullptr, 0, nullptr, nullptr},
        {"LOCATION names the host by name", Answer("http://router.lan:5000/rootDesc.xml"), "192.168.1.1",
         false, nullptr, 0, nullptr, nullptr},
        {"host longer than 15 characters", Answer("http://192.168.100.1000:5000/x.xml"), "192.168.1.1", false,
         nullptr, 0, nullptr, nullptr},
        {"LOCATION without path", Answer("http://192.168.1.1:5000"), "192.168.1.1", false, nullptr, 0,
         nullptr, nullptr},
        {"LOCATION shorter than the scheme", Answer("http:/"), "192.168.1.1", false, nullptr, 0, nullptr,
         nullptr},
        {"not a 200 OK answer",
         "NOTIFY * HTTP/1.1\r\nNT: " + std::string(kIp1) +
             "\r\nLOCATION: http://192.168.1.1:5000/r.xml\r\n\r\n",
         "192.168.1.1", false, nullptr, 0, nullptr, nullptr},
        {"no WAN connection service", Answer("http://192.168.1.1:5000/rootDesc.xml", "upnp:rootdevice"),
         "192.168.1.1", false, nullptr, 0, nullptr, nullptr},
        {"no ST header",
         "HTTP/1.1 200 OK\r\nUSN: x::" + std::string(kIp1) +
             "\r\nLOCATION: http://192.168.1.1:5000/r.xml\r\n\r\n",
         "192.168.1.1", false, nullptr, 0, nullptr, nullptr},
        {"datagram cut inside LOCATION",
         "HTTP/1.1 200 OK\r\nST: " + std::string(kIp1) + "\r\nLOCATION: http://192.168.1.1:5000/r.x",
         "192.168.1.1", false, nullptr, 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SSsdpAnswer answer;
        // The sender's address is passed in: a LOCATION whose host differs from it, or is a name
        // rather than a dotted address, is refused.
        ASSERT_EQ(c.accepted, ParseSsdpAnswer(c.datagram.c_str(), inet_addr(c.sender), answer));
        if (!c.accepted) {
            continue;
        }
        EXPECT_STREQ(c.host, answer.host);
        EXPECT_EQ(c.port, answer.port);
        if (c.path != nullptr) {
            EXPECT_STREQ(c.path, answer.path);
        }
        EXPECT_STREQ(c.st, answer.st);
        // Whatever is accepted, the stored location never goes over 254 characters.
        EXPECT_LE(strlen(answer.location), 254u);
    }
}

// A null datagram gives false rather than being read.
TEST(SsdpAnswer, NullDatagramIsRefused) {
    SSsdpAnswer answer;
    EXPECT_FALSE(ParseSsdpAnswer(nullptr, inet_addr("192.168.1.1"), answer));
}

}  // namespace
