// Reading the SOAP answers: the tag extractor, the entry read by index, the
// external address and the judgement of the mapping at the wanted port.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "upnp/soap_answer.h"

namespace {

// A minimal 200 answer with no Content-Length, which hands the scanners plain text around the
// given arguments.
std::string Ok(const std::string& arguments) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<s:Envelope><s:Body><u:R>" + arguments +
           "</u:R></s:Body></s:Envelope>";
}

// A 500 answer carrying UPnP error 713, used wherever the gateway refuses.
const char* const kFault =
    "HTTP/1.1 500 Internal Server Error\r\n\r\n<s:Envelope><s:Body><s:Fault><detail><UPnPError>"
    "<errorCode>713</errorCode><errorDescription>SpecifiedArrayIndexInvalid</errorDescription>"
    "</UPnPError></detail></s:Fault></s:Body></s:Envelope>";

// The value is the text between the first opening tag of that exact name and its closing tag. 254
// characters are kept and 255 give "". A namespace prefix does not match, while attributes, even
// after a line break, are allowed. A longer name is skipped. A self-closing element gives "" even
// when a full element follows.
TEST(SoapAnswer, TagExtractor) {
    struct Case {
        const char* name;
        std::string text;
        std::string value;
    } cases[] = {
        {"plain", "<NewProtocol>TCP</NewProtocol>", "TCP"},
        {"first of two", "<NewProtocol>UDP</NewProtocol><NewProtocol>TCP</NewProtocol>", "UDP"},
        {"empty", "<NewProtocol></NewProtocol>", ""},
        {"254 characters", "<NewProtocol>" + std::string(254, 'x') + "</NewProtocol>", std::string(254, 'x')},
        {"255 characters", "<NewProtocol>" + std::string(255, 'x') + "</NewProtocol>", ""},
        {"no closing tag", "<NewProtocol>TCP", ""},
        {"closing tag only before", "</NewProtocol><NewProtocol>TCP", ""},
        {"namespace prefix", "<m:NewProtocol>TCP</m:NewProtocol>", ""},
        {"attribute", "<NewProtocol a=\"1\">TCP</NewProtocol>", "TCP"},
        {"datatype attributes",
         "<NewProtocol xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"string\">TCP</NewProtocol>",
         "TCP"},
        {"line break before the attribute", "<NewProtocol\r\n dt:dt=\"string\">TCP</NewProtocol>", "TCP"},
        {"longer name first", "<NewProtocols>UDP</NewProtocols><NewProtocol>TCP</NewProtocol>", "TCP"},
        {"empty element", "<NewProtocol/><NewProtocol>TCP</NewProtocol>", ""},
        {"empty element with attribute", "<NewProtocol dt:dt=\"string\" />", ""},
        {"opening tag never closed", "<NewProtocol dt:dt=\"string\"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value, ExtractTagValue(c.text.c_str(), "NewProtocol"));
    }
}

// Any 200 answer returns 1, even one without tags; fields that are missing stay at 0 or "". A
// fault returns 0.
TEST(SoapAnswer, GenericEntry) {
    SPortMappingItem item;
    ASSERT_EQ(1, ScanGenericEntryAnswer(
                     Ok("<NewExternalPort>5000</NewExternalPort><NewProtocol>UDP</NewProtocol>"
                        "<NewPortMappingDescription>qptest_1.0.30_17</NewPortMappingDescription>")
                         .c_str(),
                     item));
    EXPECT_EQ(5000, item.externalPort);
    EXPECT_EQ("UDP", item.protocol);
    EXPECT_EQ("qptest_1.0.30_17", item.description);

    SPortMappingItem bare;
    EXPECT_EQ(1, ScanGenericEntryAnswer(Ok("").c_str(), bare));
    EXPECT_EQ(0, bare.externalPort);
    EXPECT_EQ("", bare.protocol);
    EXPECT_EQ("", bare.description);

    SPortMappingItem none;
    EXPECT_EQ(0, ScanGenericEntryAnswer(kFault, none));
}

// A closed value of up to 15 characters counts as found. An empty or unreadable value is still
// found and gives what inet_addr gives for a bad string, the same as 255.255.255.255. A value of
// 16 characters, a fault, a value never closed, or a closing tag with no opening tag is refused,
// even when "200 OK" appears later.
TEST(SoapAnswer, ExternalAddress) {
    struct Case {
        const char* name;
        std::string response;
        bool found;
        const char* address;
    } cases[] = {
        {"public address", Ok("<NewExternalIPAddress>5.6.7.2</NewExternalIPAddress>"), true, "5.6.7.2"},
        {"longest dotted address", Ok("<NewExternalIPAddress>255.255.255.254</NewExternalIPAddress>"), true,
         "255.255.255.254"},
        {"empty value", Ok("<NewExternalIPAddress></NewExternalIPAddress>"), true, "255.255.255.255"},
        {"not an address", Ok("<NewExternalIPAddress>none</NewExternalIPAddress>"), true, "255.255.255.255"},
        {"value of 16 characters", Ok("<NewExternalIPAddress>1234567890123456</NewExternalIPAddress>"), false,
         nullptr},
        {"fault", kFault, false, nullptr},
        {"200 OK but no closing tag", Ok("<NewExternalIPAddress>5.6.7.2"), false, nullptr},
        {"closing tag at the very start", "</NewExternalIPAddress> 200 OK", false, nullptr},
        {"short value near the start", "1.2.3.4</NewExternalIPAddress> 200 OK", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ip is seeded with 7, so a refused answer can be seen to leave it untouched.
        uint32_t ip = 7;
        EXPECT_EQ(c.found, ScanExternalIpAnswer(c.response.c_str(), ip));
        EXPECT_EQ(c.found ? inet_addr(c.address) : 7u, ip);
    }
}

TEST(SoapAnswer, JudgingTheWantedPort) {
    const std::string version = "qptest_1.0.30";
    // Builds a 200 answer with an entry for internal port 5000, naming the client and description
    // given.
    auto entry = [](const std::string& client, const std::string& description) {
        return Ok("<NewInternalPort>5000</NewInternalPort><NewInternalClient>" + client +
                  "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" + description +
                  "</NewPortMappingDescription><NewLeaseDuration>60</NewLeaseDuration>");
    };
    struct Case {
        const char* name;
        std::string response;
        int code;
    } cases[] = {
        {"another client, foreign description", entry("192.168.1.11", "Skype"), 4},
        {"another client, our tag with a time", entry("192.168.1.11", "qptest_1.0.30_1700000000"), 4},
        {"this client, foreign description", entry("192.168.1.10", "Skype"), 8},
        {"this client, our tag with a time", entry("192.168.1.10", "qptest_1.0.30_1700000000"), 8},
        {"another client, qpnet", entry("192.168.1.11", "qpnet"), 7},
        {"this client, qptest", entry("192.168.1.10", "qptest"), 7},
        {"another client, exactly our tag", entry("192.168.1.11", version), 6},
        {"this client, exactly our tag", entry("192.168.1.10", version), 5},
        {"no such entry", kFault, 1},
        {"no client", Ok("<NewPortMappingDescription>Skype</NewPortMappingDescription>"), 1},
        {"description of 300 characters", entry("192.168.1.11", std::string(300, 'd')), 1},
        {"description never closed",
         Ok("<NewInternalClient>192.168.1.11</NewInternalClient>"
            "<NewPortMappingDescription>Skype"),
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The arguments are the client to compare against, the version tag and the wanted port.
        EXPECT_EQ(c.code, JudgePortMappingAnswer(c.response.c_str(), "192.168.1.10", version, 5000));
    }
}

}  // namespace
