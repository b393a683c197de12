// The five SOAP actions against the fake gateway: the exact bytes of each
// request, and what each makes of the gateway's answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/base_time.h"
#include "support/fake_igd.h"
#include "upnp/upnp.h"

namespace {

using ndtest::FakeIgd;
using ndtest::FakeIgdOptions;
using ndtest::FakeMapping;

// The service type goes both into the SOAPACTION header after "#" and into the u: namespace of
// each envelope, and every CUpnp call below is given the same value, so the expected bytes and the
// sent bytes can be compared whole.
const char* const kService = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char* const kControl = "/ctl/IPConn";

// Builds the expected SOAP body byte for byte: each argument line must already end in CRLF, and
// the body itself ends in an empty line. With declaration false the XML declaration is left out,
// which is the form GetExternalIPAddress is expected to send.
std::string Envelope(const std::string& action, const std::string& arguments, bool declaration = true) {
    return std::string(declaration ? "<?xml version=\"1.0\"?>\r\n" : "") +
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
           "<s:Body>\r\n<u:" +
           action + " xmlns:u=\"" + kService + "\">\r\n" + arguments + "</u:" + action +
           ">\r\n</s:Body>\r\n</s:Envelope>\r\n\r\n";
}

// Content-Length is the envelope's size in bytes, so any change to the envelope also changes this
// header. Header names are compared in the exact letter case written here (HOST, CONTENT-TYPE,
// SOAPACTION).
std::string Request(const FakeIgd& igd, const std::string& action, const std::string& envelope) {
    return std::string("POST ") + kControl + " HTTP/1.1\r\nHOST: " + igd.Address() + ":" +
           std::to_string(igd.HttpPort()) + "\r\nContent-Length: " + std::to_string(envelope.size()) +
           "\r\nCONTENT-TYPE: text/xml;charset=\"utf-8\"\r\nSOAPACTION: \"" + kService + "#" + action +
           "\"\r\n\r\n" + envelope;
}

// Each test calls Start before it touches m_upnp, so the fake gateway is listening and the ports
// and local address are set.
class SoapActions : public ::testing::Test {
protected:
    // A failed ASSERT inside this void helper ends only Start, not the calling test.
    void Start(const FakeIgdOptions& options = FakeIgdOptions()) {
        ASSERT_TRUE(m_igd.Start(options));
        m_upnp.m_externalPort = 5000;
        m_upnp.m_internalPort = 5001;
        m_upnp.m_localIp = inet_addr("192.168.1.10");
    }
    const char* Host() const { return m_igd.Address().c_str(); }
    FakeIgd m_igd;
    CUpnp m_upnp;
};

TEST_F(SoapActions, AddPortMappingRequestAndEffect) {
    Start();
    // The time is read before and after the call, so the stamp inside the description can be
    // checked against a range without fixing the clock.
    uint32_t before = static_cast<uint32_t>(GetUnixTime(false));
    ASSERT_EQ(0, m_upnp.AddPortMapping(Host(), "TCP", kService, m_igd.HttpPort(), kControl));
    uint32_t after = static_cast<uint32_t>(GetUnixTime(false));

    auto requests = m_igd.SoapRequests("AddPortMapping");
    ASSERT_EQ(1u, requests.size());
    // The description is this prefix followed by a decimal stamp; strtoul reads the digits and
    // stops at the '<' of the closing tag.
    std::string tag = "<NewPortMappingDescription>qptest_1.0.30_";
    size_t at = requests[0].find(tag);
    ASSERT_NE(std::string::npos, at);
    uint32_t stamp = static_cast<uint32_t>(strtoul(requests[0].c_str() + at + tag.size(), nullptr, 10));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // Expected argument order: remote host (empty), external port, protocol, internal port,
    // internal client, enabled, description, lease of 60.
    std::string arguments =
        "<NewRemoteHost></NewRemoteHost>\r\n<NewExternalPort>5000</NewExternalPort>\r\n"
        "<NewProtocol>TCP</NewProtocol>\r\n<NewInternalPort>5001</NewInternalPort>\r\n"
        "<NewInternalClient>192.168.1.10</NewInternalClient>\r\n<NewEnabled>1</NewEnabled>\r\n"
        "<NewPortMappingDescription>qptest_1.0.30_" +
        std::to_string(stamp) + "</NewPortMappingDescription>\r\n<NewLeaseDuration>60</NewLeaseDuration>\r\n";
    // The full request can only be compared once the stamp has been read back from it.
    EXPECT_EQ(Request(m_igd, "AddPortMapping", Envelope("AddPortMapping", arguments)), requests[0]);

    // The fake records what it was asked to map, which shows the request took effect, not only
    // that its bytes were right.
    auto mappings = m_igd.Mappings();
    ASSERT_EQ(1u, mappings.size());
    EXPECT_EQ(5000, mappings[0].externalPort);
    EXPECT_EQ("192.168.1.10", mappings[0].client);
    EXPECT_EQ(5001, mappings[0].internalPort);
    EXPECT_EQ(60, mappings[0].lease);
}

// A port of 0 makes DelPortMapping name m_externalPort (5000, see requests[0]); any other value is
// sent as given.
TEST_F(SoapActions, DeleteNamesThePortGivenOrTheWantedOne) {
    FakeMapping a;
    a.externalPort = 5000;
    FakeMapping b;
    b.externalPort = 8080;
    b.protocol = "UDP";
    Start();
    m_igd.SetMappings({a, b});
    EXPECT_EQ(0, m_upnp.DelPortMapping(Host(), "TCP", kService, m_igd.HttpPort(), kControl, 0));
    EXPECT_EQ(0, m_upnp.DelPortMapping(Host(), "UDP", kService, m_igd.HttpPort(), kControl, 8080));
    // nothing left: the gateway's fault is a failure
    EXPECT_EQ(1, m_upnp.DelPortMapping(Host(), "UDP", kService, m_igd.HttpPort(), kControl, 8080));
    auto requests = m_igd.SoapRequests("DeletePortMapping");
    // Three requests, because the call that fails still reaches the gateway.
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ(
        Request(m_igd, "DeletePortMapping",
                Envelope("DeletePortMapping",
                         "<NewRemoteHost></NewRemoteHost>\r\n<NewExternalPort>5000</NewExternalPort>\r\n"
                         "<NewProtocol>TCP</NewProtocol>\r\n")),
        requests[0]);
    // The second request carries the port and protocol passed in, 8080 and UDP.
    EXPECT_NE(std::string::npos,
              requests[1].find("<NewExternalPort>8080</NewExternalPort>\r\n<NewProtocol>UDP"));
    EXPECT_TRUE(m_igd.Mappings().empty());
}

// Index 0 finds the single entry and returns 1. Index 1 is past the end: the call returns 0 and
// resets the item.
TEST_F(SoapActions, ReadingEntriesByIndex) {
    FakeMapping a;
    a.externalPort = 6000;
    a.protocol = "UDP";
    a.description = "qptest_1.0.30_1700000000";
    Start();
    m_igd.SetMappings({a});
    SPortMappingItem item;
    ASSERT_EQ(1, m_upnp.GetGenericPortMappingEntry(Host(), kService, m_igd.HttpPort(), kControl, 0, item));
    EXPECT_EQ(6000, item.externalPort);
    EXPECT_EQ("UDP", item.protocol);
    EXPECT_EQ("qptest_1.0.30_1700000000", item.description);
    // past the end: 713 with status 500, and the item is emptied
    EXPECT_EQ(0, m_upnp.GetGenericPortMappingEntry(Host(), kService, m_igd.HttpPort(), kControl, 1, item));
    // These fields still held data from the first call, so this shows the item is reset and not
    // merely left alone.
    EXPECT_EQ(0, item.externalPort);
    EXPECT_EQ("", item.description);
    auto requests = m_igd.SoapRequests("GetGenericPortMappingEntry");
    ASSERT_EQ(2u, requests.size());
    // Only the second request is compared in full: the index is written in decimal.
    EXPECT_EQ(
        Request(m_igd, "GetGenericPortMappingEntry",
                Envelope("GetGenericPortMappingEntry", "<NewPortMappingIndex>1</NewPortMappingIndex>\r\n")),
        requests[1]);
}

// The address is compared in the form inet_addr returns, network byte order.
TEST_F(SoapActions, ExternalAddress) {
    FakeIgdOptions options;
    options.externalIp = "10.0.0.5";
    Start(options);
    uint32_t ip = 0;
    ASSERT_TRUE(m_upnp.GetExternalIpAddress(Host(), m_igd.HttpPort(), kService, kControl, ip));
    EXPECT_EQ(inet_addr("10.0.0.5"), ip);
    auto requests = m_igd.SoapRequests("GetExternalIPAddress");
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(Request(m_igd, "GetExternalIPAddress", Envelope("GetExternalIPAddress", "", false)),
              requests[0]);
}

// Every case puts at most one mapping at port 5000 for TCP. The code returned depends on whose
// client the mapping names and on its description.
TEST_F(SoapActions, CheckPortMappingJudgesTheGatewaysEntry) {
    struct Case {
        const char* name;
        const char* client;  // null: no mapping at the port
        const char* description;
        int code;
    } cases[] = {
        {"free port: the gateway's fault", nullptr, nullptr, 1},
        {"another client", "192.168.1.11", "Transmission", 4},
        {"this client, foreign description", "192.168.1.10", "Transmission", 8},
        {"qpnet for another client", "192.168.1.11", "qpnet", 7},
        {"our tag for another client", "192.168.1.11", "qptest_1.0.30", 6},
        {"our tag for this client", "192.168.1.10", "qptest_1.0.30", 5},
    };
    // The gateway is started once; SetMappings replaces its table before each case.
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FakeMapping> mappings;
        if (c.client != nullptr) {
            FakeMapping m;
            m.externalPort = 5000;
            m.client = c.client;
            m.description = c.description;
            mappings.push_back(m);
        }
        m_igd.SetMappings(mappings);
        EXPECT_EQ(c.code, m_upnp.CheckPortMapping(Host(), "TCP", kService, m_igd.HttpPort(), kControl));
    }
    // Each case asks about the same port and protocol, so checking the first request covers the
    // format.
    auto requests = m_igd.SoapRequests("GetSpecificPortMappingEntry");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(
        Request(m_igd, "GetSpecificPortMappingEntry",
                Envelope("GetSpecificPortMappingEntry",
                         "<NewRemoteHost></NewRemoteHost>\r\n<NewExternalPort>5000</NewExternalPort>\r\n"
                         "<NewProtocol>TCP</NewProtocol>\r\n")),
        requests[0]);
}

// With nothing listening, each call reports failure in its own way: 1 from Add, Del and Check, 0
// from the generic entry read, and false from the address read with ip left at its seed of 9.
TEST_F(SoapActions, NoGatewayThere) {
    Start();
    uint16_t port = m_igd.HttpPort();
    // Port and address are read before Stop, because the calls below still need them once the fake
    // is gone.
    std::string host = m_igd.Address();
    m_igd.Stop();
    SPortMappingItem item;
    uint32_t ip = 9;
    EXPECT_EQ(1, m_upnp.AddPortMapping(host.c_str(), "TCP", kService, port, kControl));
    EXPECT_EQ(1, m_upnp.DelPortMapping(host.c_str(), "TCP", kService, port, kControl, 0));
    EXPECT_EQ(0, m_upnp.GetGenericPortMappingEntry(host.c_str(), kService, port, kControl, 0, item));
    EXPECT_EQ(1, m_upnp.CheckPortMapping(host.c_str(), "TCP", kService, port, kControl));
    EXPECT_FALSE(m_upnp.GetExternalIpAddress(host.c_str(), port, kService, kControl, ip));
    EXPECT_EQ(9u, ip);
}

}  // namespace
