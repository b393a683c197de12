// A fake UPnP Internet Gateway Device for tests: it answers SSDP searches sent
// by unicast to UDP port 1900 of its own address, serves a device description
// and the port-mapping SOAP actions over HTTP (TCP port from the kernel) from a
// table of mappings it keeps, records every request it received, and misbehaves
// on demand.
//
// On loopback each instance takes a 127.0.0.N of its own (the first N whose
// port 1900 is free), so tests running in parallel never share a gateway.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ndtest {

struct FakeMapping {
    uint16_t externalPort = 0;
    std::string protocol = "TCP";
    uint16_t internalPort = 0;
    std::string client;
    std::string description;
    int lease = 0;
    bool listed = true;  // false: GetGenericPortMappingEntry does not show it
};

struct FakeIgdOptions {
    // address to serve on; empty: a free 127.0.0.N
    std::string address;
    // body of the device description (see ReadUpnpFixture)
    std::string description = DefaultDescription();
    // service types the device answers searches for
    std::vector<std::string> services = {"urn:schemas-upnp-org:service:WANIPConnection:1",
                                         "urn:schemas-upnp-org:service:WANPPPConnection:1"};
    // LOCATION value to announce instead of http://ADDRESS:PORT/rootDesc.xml
    // ("%s" and "%d" stand for the own address and port when present, "%n"
    // for the number of the copy, see ssdpCopies)
    std::string location;
    // a whole SSDP answer to send instead of the normal one
    std::string ssdpAnswer;
    // each search is answered with this many datagrams, as LAN devices that
    // flood the searcher do (a "%n" in location makes each copy name a
    // description of its own), ssdpCopiesPerMs a millisecond (0: at once)
    int ssdpCopies = 1;
    int ssdpCopiesPerMs = 32;
    // UDP on 0.0.0.0:1900, member of the SSDP multicast group on the
    // interface of address: hears multicast searches, as a device on a real
    // LAN does (namespace scenarios only)
    bool joinGroup = false;
    // > 0: after the first search, send the answer again every this many ms, forever
    int ssdpRepeatMs = 0;
    std::string externalIp = "5.6.7.2";

    enum LengthStyle { kContentLength, kLowerCaseLength, kNoLength };
    LengthStyle lengthStyle = kContentLength;
    // keep each connection open this long after the answer (0: close at once)
    int holdOpenMs = 0;
    // > 0: send every HTTP answer one byte at a time, this many ms apart, and
    // keep sending spaces after it until the client goes away
    int trickleMs = 0;
    // GetGenericPortMappingEntry never runs out of entries
    bool answerEveryIndex = false;
    // AddPortMapping fails with 718 ConflictInMappingEntry (for every service,
    // or only for the service type failAddFor when that is set)
    bool failAdd = false;
    std::string failAddFor;
    // sent this many ms after each HTTP answer, on the same connection
    std::string lateExtra;
    int lateExtraMs = 500;
    // raw HTTP answers that replace the normal one, by SOAP action name
    std::map<std::string, std::string> soapAnswers;
    // wait this many ms before answering a search (orders the answers of
    // several gateways)
    int ssdpDelayMs = 0;
    // wait this many ms before each HTTP answer: a slow gateway
    int answerDelayMs = 0;
    // AddPortMapping with a lease other than 0 fails with 725
    // OnlyPermanentLeasesSupported, as on routers that keep only permanent leases
    bool onlyPermanentLeases = false;
    // > 0: the description goes out with "Transfer-Encoding: chunked", in
    // chunks of this many bytes (so chunk lines fall inside the XML)
    int descriptionChunk = 0;
    // the value tags of SOAP answers carry attributes, as some routers send them:
    // <NewInternalClient xmlns:dt="urn:schemas-microsoft-com:datatypes" dt:dt="string">
    bool valueAttributes = false;

    static std::string DefaultDescription();
    // Not a gateway: a LAN device (a media renderer) that answers every
    // search, whatever it asks for, with copies datagrams.
    static FakeIgdOptions FloodingDevice(int copies);
};

class FakeIgd {
public:
    FakeIgd() = default;
    ~FakeIgd();
    FakeIgd(const FakeIgd&) = delete;
    FakeIgd& operator=(const FakeIgd&) = delete;

    // Binds UDP ADDRESS:1900 and TCP ADDRESS:0 and starts serving; false when no
    // address could be bound.
    bool Start(const FakeIgdOptions& options);
    void Stop();

    const std::string& Address() const { return m_address; }
    uint32_t Ip() const;  // network order
    uint16_t HttpPort() const { return m_httpPort; }

    void SetMappings(const std::vector<FakeMapping>& mappings);
    std::vector<FakeMapping> Mappings() const;
    std::vector<std::string> SsdpRequests() const;
    // the source port of each search, in the order of SsdpRequests
    std::vector<uint16_t> SsdpSourcePorts() const;
    std::vector<std::string> HttpRequests() const;
    // HTTP requests whose SOAPACTION names action
    std::vector<std::string> SoapRequests(const std::string& action) const;

private:
    void Run();
    void AnswerSearch(const std::string& datagram, const void* from);
    std::string Location(int copy) const;
    void ServeConnection(int fd);
    std::string Respond(const std::string& request);
    std::string SoapAnswer(const std::string& action, const std::string& request);
    std::string HttpAnswer(const std::string& status, const std::string& body) const;
    std::string ChunkedAnswer(const std::string& body, size_t chunk) const;
    void SendAnswer(int fd, const std::string& answer);
    void CloseDue(bool all);
    std::vector<FakeMapping> Listed() const;  // caller holds m_mutex

    FakeIgdOptions m_options;
    std::string m_address;
    uint16_t m_httpPort = 0;
    int m_udp = -1;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<FakeMapping> m_mappings;
    std::vector<std::string> m_ssdpRequests;
    std::vector<uint16_t> m_ssdpSourcePorts;
    std::vector<std::string> m_httpRequests;
    std::vector<std::pair<int, int64_t>> m_held;  // connections kept open, close time
    std::vector<char> m_repeatTo;                 // sender of the first search (repeat mode)
    int64_t m_nextRepeat = 0;
    std::string m_repeatAnswer;
};

// Reads tests/fixtures/upnp/<name>; empty when missing.
std::string ReadUpnpFixture(const std::string& name);

}  // namespace ndtest
