// natdetect-server's STUN service without sockets: what CStunResponder
// answers to which datagram, from which of the four sockets, which sources it
// never answers, the answer budget per destination, and the counts it logs.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/server_options.h"
#include "server/stun/stun_counters.h"
#include "server/stun/stun_request.h"
#include "server/stun/stun_responder.h"
#include "server/stun/stun_setup.h"
#include "stun/fingerprint.h"
#include "stun/mapped_address.h"
#include "stun/stun_codec.h"
#include "stun_service_util.h"

using namespace stuntest;
using namespace stunservice;

namespace {

// kA and kB become the primary and other IPv4 address because MakeStunSetup takes the first
// address of a family as primary. kA6 and kB6 play the same roles for IPv6.
const char kA[] = "5.6.8.10";
const char kB[] = "5.6.8.11";
const char kA6[] = "2001:db8:8::10";
const char kB6[] = "2001:db8:8::11";
// The primary port and the alternate one. The settings test shows an alternate port equal to the
// primary port is rejected.
const uint16_t kPort = 3478;
const uint16_t kAltPort = 3479;
// A fixed clock in milliseconds, passed explicitly to every Respond call, so the budget's refill
// is deterministic. Later steps add 19, 20 or 1020 ms to it.
const int64_t kNow = 100000;

// Empties m_listen and sets only the STUN addresses. Port, alternate port, rate and burst keep the
// SServerOptions defaults, which the budget test relies on.
SServerOptions StunOptions(const std::vector<std::string>& addresses) {
    SServerOptions options;
    options.m_listen.clear();
    options.m_stunAddresses = addresses;
    return options;
}

class StunResponderTest : public ::testing::Test {
protected:
    // Two addresses per family make both IPv4 and IPv6 served, with all four sockets per family.
    StunResponderTest() {
        SStunSetup setup = MakeStunSetup(StunOptions({kA, kB, kA6, kB6}));
        setup.m_never.push_back(Peer("5.6.8.255", 0));  // as a broadcast address of the host
        // m_counters is declared before m_responder, so it is built first and destroyed last while
        // the responder records into it.
        m_responder.reset(new CStunResponder(setup, m_counters));
    }
    // The datagram at socket receivedOn of the family of source; true when answered.
    bool Respond(const std::string& datagram, const SPeerAddress& source, int receivedOn = 0,
                 int64_t nowMs = kNow) {
        std::vector<unsigned char> exact(datagram.begin(), datagram.end());  // reads beyond show in ASan
        // The socket family follows the source's family, so an IPv6 peer lands on the IPv6 socket
        // set. The mismatched cases are called directly in SourcesNeverAnswered.
        const int family = source.m_family == AF_INET6 ? STUN_FAMILY_V6 : STUN_FAMILY_V4;
        return m_responder->Respond(exact.data(), exact.size(), family, receivedOn, source, nowMs, m_answer);
    }

    CStunCounters m_counters;
    std::unique_ptr<CStunResponder> m_responder;
    SStunAnswer m_answer;
    // Most requests come from this one source, so they all draw on one destination budget. They
    // stay far below the default burst except in the budget test.
    const SPeerAddress m_client = Peer("5.6.7.2", 40000);
};

// A classic request with CHANGE-REQUEST 0 arriving at socket 0 is answered from socket 0. The
// header length 36 is three IPv4 address attributes of 12 bytes each: 4 bytes of type and length,
// then 1 zero, 1 family, 2 port and 4 address bytes.
TEST_F(StunResponderTest, ClassicAnswerGolden) {
    ASSERT_TRUE(Respond(Request(false, Change(0)), m_client));
    EXPECT_EQ(0, m_answer.m_socket);
    EXPECT_EQ(STUN_ANSWER_CLASSIC, m_answer.m_kind);
    const std::string golden = Be16(0x0101) + Be16(36) + GoldenId() +          // header
                               Attr(0x0001, AddressValue("5.6.7.2", 40000)) +  // MAPPED-ADDRESS
                               Attr(0x0004, AddressValue(kA, kPort)) +         // SOURCE-ADDRESS
                               Attr(0x0005, AddressValue(kB, kAltPort));       // CHANGED-ADDRESS
    EXPECT_EQ(golden, std::string(m_answer.m_bytes, m_answer.m_size));

    // natdetect's own client reads it as a usable answer
    StunMessage msg;
    std::vector<char> copy(m_answer.m_bytes, m_answer.m_bytes + m_answer.m_size);
    ASSERT_TRUE(stunParseMessage(copy.data(), m_answer.m_size, msg, false));
    StunAddress4 mapped;
    unsigned int other = 0;
    ASSERT_TRUE(stunUsableMappedAddress(msg, mapped));
    EXPECT_EQ(40000, mapped.port);
    EXPECT_EQ(0x05060702u, mapped.ip);
    // Given the primary address kA as a 32-bit value, the parser accepts CHANGED-ADDRESS and
    // yields kB.
    ASSERT_TRUE(stunUsableChangedIp(msg, 0x0506080Au, other));
    EXPECT_EQ(0x0506080Bu, other);
}

// Trace: the request arrives at STUN_OTHER_PORT, i.e. kA6:kAltPort. CHANGE-IP flips the address
// bit, so kB6:kAltPort sends. OTHER-ADDRESS is the receiver's opposite in both address and port,
// i.e. kB6:kPort.
TEST_F(StunResponderTest, Rfc5389AnswerOverIpv6WithFingerprint) {
    // RFC 5769 2.3's client address and identifier give its XOR-MAPPED-ADDRESS
    const SPeerAddress client = Peer("2001:db8:1234:5678:11:2233:4455:6677", 32853);
    const std::string request = WithFingerprint(Request(true, Change(ChangeIpFlag)));
    ASSERT_TRUE(Respond(request, client, STUN_OTHER_PORT));
    EXPECT_EQ(STUN_ANSWER_RFC5389, m_answer.m_kind);
    EXPECT_EQ(STUN_OTHER_PORT | STUN_OTHER_ADDRESS, m_answer.m_socket) << "other address, same port";
    const SReadAnswer a = ReadAnswer(std::string(m_answer.m_bytes, m_answer.m_size));
    EXPECT_EQ(0x0101, a.m_type);
    // Bytes 4 to 19 hold the magic cookie and the 12-byte identifier, and the answer echoes all
    // 16.
    EXPECT_EQ(request.substr(4, 16), a.m_id);
    EXPECT_EQ(
        (std::vector<uint16_t>{XorMappedAddress, MappedAddress, ResponseOrigin, OtherAddress, Fingerprint}),
        a.m_order);
    EXPECT_EQ(
        std::string("\x00\x02\xa1\x47\x01\x13\xa9\xfa\xa5\xd3\xf1\x79\xbc\x25\xf4\xb5\xbe\xd2\xb9\xd9", 20),
        a.Value(XorMappedAddress));
    EXPECT_EQ(AddressValue("2001:db8:1234:5678:11:2233:4455:6677", 32853), a.Value(MappedAddress));
    EXPECT_EQ(AddressValue(kB6, kAltPort), a.Value(ResponseOrigin)) << "the socket that sends it";
    EXPECT_EQ(AddressValue(kB6, kPort), a.Value(OtherAddress)) << "other address and port of the receiver";
    // The CRC covers everything before the FINGERPRINT attribute, and that attribute is 8 bytes: a
    // 4-byte header and a 4-byte value.
    EXPECT_EQ(Be32(stunFingerprint(m_answer.m_bytes, m_answer.m_size - 8)), a.Value(Fingerprint));
}

TEST_F(StunResponderTest, ChangeRequestPicksTheSendingSocket) {
    // The expectations read as a two-bit socket index: 0 is kA:kPort, 1 kB:kPort, 2 kA:kAltPort
    // and 3 kB:kAltPort. Change flags flip bits of the receiving socket's index, while the other
    // address is always the receiver's with both bits flipped. For example, received on 1 gives
    // kA:kAltPort.
    struct SCase {
        int receivedOn;
        uint32_t flags;
        int sender;
        const char* senderAddress;
        uint16_t senderPort;
        const char* otherAddress;  // CHANGED-ADDRESS / OTHER-ADDRESS: the receiver's opposite
        uint16_t otherPort;
    } cases[] = {
        {0, 0, 0, kA, kPort, kB, kAltPort},
        {0, ChangeIpFlag, 1, kB, kPort, kB, kAltPort},
        {0, ChangePortFlag, 2, kA, kAltPort, kB, kAltPort},
        {0, ChangeIpFlag | ChangePortFlag, 3, kB, kAltPort, kB, kAltPort},
        {3, ChangeIpFlag | ChangePortFlag, 0, kA, kPort, kA, kPort},
        {1, ChangePortFlag, 3, kB, kAltPort, kA, kAltPort},
        {2, ChangeIpFlag, 3, kB, kAltPort, kB, kPort},
        {1, 0xFFFFFFFF, 2, kA, kAltPort, kA, kAltPort},  // the other bits change nothing
    };
    // Each row runs once as classic and once with the cookie. Classic answers carry SOURCE-ADDRESS
    // and CHANGED-ADDRESS; cookie answers carry RESPONSE-ORIGIN and OTHER-ADDRESS with the same
    // values.
    for (bool cookie : {false, true}) {
        for (const SCase& c : cases) {
            SCOPED_TRACE(std::string(cookie ? "RFC 5389" : "classic") + ", received on " +
                         std::to_string(c.receivedOn) + ", flags " + std::to_string(c.flags));
            // These 16 answers all draw on m_client's budget, well within the burst.
            ASSERT_TRUE(Respond(Request(cookie, Change(c.flags)), m_client, c.receivedOn));
            EXPECT_EQ(c.sender, m_answer.m_socket);
            const SReadAnswer a = ReadAnswer(std::string(m_answer.m_bytes, m_answer.m_size));
            EXPECT_EQ(AddressValue(c.senderAddress, c.senderPort),
                      a.Value(cookie ? ResponseOrigin : SourceAddress));
            EXPECT_EQ(AddressValue(c.otherAddress, c.otherPort),
                      a.Value(cookie ? OtherAddress : ChangedAddress));
            EXPECT_EQ(AddressValue("5.6.7.2", 40000), a.Value(MappedAddress)) << "always the source";
        }
    }
}

TEST_F(StunResponderTest, UnknownComprehensionRequiredAttributesGet420) {
    // PRIORITY (0x0024), RESPONSE-PORT (0x0027: never honoured) and XOR-ONLY
    // are not understood; SOFTWARE (0x8022) may be skipped; RESPONSE-ADDRESS,
    // USERNAME and MESSAGE-INTEGRITY are understood and change nothing
    const std::string attrs = Attr(0x8022, "test") + Attr(0x0024, Be32(1)) + Change(ChangeIpFlag) +
                              Attr(ResponseAddress, AddressValue("9.9.9.9", 9)) +
                              Attr(0x0027, Be32(0x12340000)) + Attr(Username, "user") + Attr(XorOnly, "");
    for (bool cookie : {false, true}) {
        SCOPED_TRACE(cookie ? "RFC 5389" : "classic");
        const std::string request = WithFingerprint(Request(cookie, attrs));
        // Received on socket 2, i.e. kA:kAltPort for an IPv4 client.
        ASSERT_TRUE(Respond(request, m_client, 2));
        EXPECT_EQ(STUN_ANSWER_UNKNOWN_ATTRIBUTE, m_answer.m_kind);
        EXPECT_EQ(2, m_answer.m_socket) << "an error comes from the socket the request came to";
        const SReadAnswer a = ReadAnswer(std::string(m_answer.m_bytes, m_answer.m_size));
        EXPECT_EQ(0x0111, a.m_type);
        EXPECT_EQ(request.substr(4, 16), a.m_id);
        EXPECT_EQ((std::vector<uint16_t>{ErrorCode, UnknownAttribute, Fingerprint}), a.m_order);
        // Two zero bytes, then class 4 and number 0x14 (20) make 420. The 17-character reason
        // phrase is padded with spaces to 20 bytes, so the value is 4 + 20 = 24 bytes.
        EXPECT_EQ(std::string("\0\0\x04\x14Unknown Attribute   ", 24), a.Value(ErrorCode));
        // three types, the last repeated to fill 4-byte words
        EXPECT_EQ(Be16(0x0024) + Be16(0x0027) + Be16(XorOnly) + Be16(XorOnly), a.Value(UnknownAttribute));
    }
    // at most eight types are listed
    std::string many;
    // Ten empty, unknown, comprehension-required types, 0x0030 to 0x0039. Only eight are listed,
    // at 2 bytes each, giving 16 bytes.
    for (uint16_t t = 0x0030; t < 0x003A; ++t) {
        many += Attr(t, "");
    }
    ASSERT_TRUE(Respond(Request(true, many), m_client));
    EXPECT_EQ(16u, ReadAnswer(std::string(m_answer.m_bytes, m_answer.m_size)).Value(UnknownAttribute).size());
    EXPECT_LE(m_answer.m_size, STUN_ANSWER_MAX_SIZE);
}

// Each case must return false and raise exactly its own refusal counter by one.
TEST_F(StunResponderTest, MalformedAndOtherMessagesGetNothing) {
    const std::string good = Request(true, Change(0));
    std::string badFingerprint = WithFingerprint(good);
    // Flipping the lowest bit of the CRC's last byte breaks the fingerprint.
    badFingerprint.back() ^= 1;
    std::string lengthTooLong = good;
    // The header length's low byte goes from 8 (one CHANGE-REQUEST) to 12, claiming 4 bytes the
    // datagram lacks. The low byte does not overflow here.
    lengthTooLong[3] = static_cast<char>(lengthTooLong[3] + 4);
    const struct {
        const char* name;
        std::string datagram;
        int reason;
    } cases[] = {
        {"empty", "", STUN_REFUSED_MALFORMED},
        {"19 bytes", good.substr(0, 19), STUN_REFUSED_MALFORMED},
        {"first bits not zero", "\xc0" + good.substr(1), STUN_REFUSED_MALFORMED},
        {"header length beyond the datagram", lengthTooLong, STUN_REFUSED_MALFORMED},
        {"length no multiple of 4", Request(false, "") + "ab", STUN_REFUSED_MALFORMED},
        {"attribute beyond the message", Request(false, Be16(ChangeRequest) + Be16(8) + Be32(0)),
         STUN_REFUSED_MALFORMED},
        {"CHANGE-REQUEST of 8 bytes", Request(false, Attr(ChangeRequest, Be32(0) + Be32(0))),
         STUN_REFUSED_MALFORMED},
        {"wrong FINGERPRINT", badFingerprint, STUN_REFUSED_MALFORMED},
        {"FINGERPRINT not last", Request(true, Attr(Fingerprint, Be32(0)) + Change(0)),
         STUN_REFUSED_MALFORMED},
        {"Binding Response", Request(false, "", BindResponseMsg), STUN_REFUSED_NOT_REQUEST},
        {"Binding Indication", Request(true, "", 0x0011), STUN_REFUSED_NOT_REQUEST},
        {"Shared Secret Request", Request(false, "", SharedSecretRequestMsg), STUN_REFUSED_NOT_REQUEST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counters are compared before and after each case, since all cases share one responder.
        const SStunCounts before = m_counters.Totals();
        EXPECT_FALSE(Respond(c.datagram, m_client));
        const SStunCounts after = m_counters.Totals();
        EXPECT_EQ(before.m_refusals[c.reason] + 1, after.m_refusals[c.reason]);
    }
    // Nothing in the loop above was answered.
    EXPECT_EQ(0u, m_counters.Totals().m_answers[STUN_ANSWER_CLASSIC]);
    EXPECT_TRUE(Respond(WithFingerprint(good), m_client)) << "a right FINGERPRINT is accepted";
}

TEST_F(StunResponderTest, SourcesNeverAnswered) {
    const std::string request = Request(false, Change(0));
    SPeerAddress mapped;  // ::ffff:5.6.7.2 kept as IPv6, as no socket of ours would read it
    mapped.m_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:5.6.7.2", mapped.m_addr);
    mapped.m_port = 4000;
    const struct {
        const char* name;
        SPeerAddress source;
    } refused[] = {
        {"limited broadcast", Peer("255.255.255.255", 4000)},
        {"a broadcast address of the host", Peer("5.6.8.255", 4000)},
        {"multicast", Peer("224.0.0.251", 5353)},
        {"multicast, top of the range", Peer("239.255.255.250", 1900)},
        {"this network", Peer("0.1.2.3", 4000)},
        {"the server's own address", Peer(kA, 4000)},
        {"its other address", Peer(kB, kPort)},
        {"its own IPv6 address", Peer(kB6, 4000)},
        {"port 0", Peer("5.6.7.2", 0)},
        {"IPv6 multicast", Peer("ff02::1", 4000)},
        {"IPv6 unspecified", Peer("::", 4000)},
        {"v4-mapped IPv6", mapped},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Respond(request, c.source));
    }
    // Each refused source counts once under STUN_REFUSED_SOURCE, twelve in all.
    EXPECT_EQ(sizeof(refused) / sizeof(refused[0]), m_counters.Totals().m_refusals[STUN_REFUSED_SOURCE]);
    // an IPv4 source at an IPv6 socket is not ours to answer either
    SStunAnswer answer;
    const std::vector<unsigned char> bytes(request.begin(), request.end());
    // An IPv4 source delivered on the IPv6 socket set is refused.
    EXPECT_FALSE(m_responder->Respond(bytes.data(), bytes.size(), STUN_FAMILY_V6, 0, m_client, kNow, answer));
    // Socket index 4 names none of the four sockets 0 to 3.
    EXPECT_FALSE(m_responder->Respond(bytes.data(), bytes.size(), STUN_FAMILY_V4, 4, m_client, kNow, answer));
    // loopback, private and other addresses are answered
    for (const char* ok : {"127.0.0.1", "192.168.7.20", "5.6.8.12", "::1", "2001:db8:8::12", "fe80::1"}) {
        EXPECT_TRUE(Respond(request, Peer(ok, 4000))) << ok;
    }
}

TEST_F(StunResponderTest, BudgetPerDestinationCountsEveryAnswer) {
    // default: a burst of 200, then 50 a second; answers from the other
    // address and error answers count; datagrams left unanswered do not
    const std::string plain = Request(false, Change(0));
    const std::string changed = Request(true, Change(ChangeIpFlag | ChangePortFlag));
    const std::string unknown = Request(true, Attr(0x0024, Be32(1)));
    // A 10-byte truncation is refused as malformed before any budget is spent.
    const std::string bad = plain.substr(0, 10);
    int answered = 0;
    // 300 answerable requests arrive at kNow, so only the burst of 200 passes and 100 are refused
    // by budget. The requests mix classic answers, changed-socket answers and 420 errors, over
    // sockets 0 to 3.
    for (int i = 0; i < 300; ++i) {
        Respond(bad, m_client);
        const std::string& request = i % 3 == 0 ? plain : (i % 3 == 1 ? changed : unknown);
        answered += Respond(request, m_client, i % STUN_SOCKET_COUNT) ? 1 : 0;
    }
    EXPECT_EQ(200, answered);
    EXPECT_EQ(100u, m_counters.Totals().m_refusals[STUN_REFUSED_BUDGET]);
    // Same address, other port: the budget is still empty.
    EXPECT_FALSE(Respond(plain, Peer("5.6.7.2", 40001))) << "the address is the destination, not the port";
    EXPECT_TRUE(Respond(plain, Peer("5.6.7.3", 40000))) << "another address has its own budget";
    // At 50 a second one answer refills every 20 ms, so 19 ms is not enough.
    EXPECT_FALSE(Respond(plain, m_client, 0, kNow + 19)) << "not a whole answer's worth yet";
    EXPECT_TRUE(Respond(plain, m_client, 0, kNow + 20));
    answered = 0;
    // From kNow + 20 (where the refilled answer was spent) to kNow + 1020 is 1000 ms, refilling 50
    // answers.
    for (int i = 0; i < 100; ++i) {
        answered += Respond(plain, m_client, 0, kNow + 1020) ? 1 : 0;
    }
    EXPECT_EQ(50, answered) << "50 a second";

    // IPv6: one /64 is one destination
    const SPeerAddress home = Peer("2001:db8:7:1::20", 5000);
    answered = 0;
    for (int i = 0; i < 200; ++i) {
        answered += Respond(plain, home) ? 1 : 0;
    }
    EXPECT_EQ(200, answered);
    // Another host in the same /64 shares the exhausted budget.
    EXPECT_FALSE(Respond(plain, Peer("2001:db8:7:1::ffff", 5001)));
    // the next /64s each have their own budget: the /56 and /48 none (the
    // HTTP requests' limiter would stop a /56 at four times a /64's)
    char text[64];
    // Networks 1 to 6 of 2001:db8:7 all lie in one /56, yet each gets a full 200. That makes 1200
    // answers at one instant.
    for (int net = 2; net <= 6; ++net) {
        snprintf(text, sizeof(text), "2001:db8:7:%d::20", net);
        answered = 0;
        for (int i = 0; i < 200; ++i) {
            answered += Respond(plain, Peer(text, 5000)) ? 1 : 0;
        }
        EXPECT_EQ(200, answered) << text;
    }
}

TEST_F(StunResponderTest, CountsAreLoggedInOneLinePerInterval) {
    // With nothing counted, TakeLine returns an empty string.
    EXPECT_EQ("", m_counters.TakeLine(60));
    Respond(Request(false, Change(0)), m_client);
    Respond(Request(false, Change(0)), m_client);
    Respond(Request(true, Change(0)), m_client);
    // Four bytes are shorter than a STUN header, so this counts as malformed, and its source is
    // kept as the last one for that reason.
    Respond("junk", Peer("5.6.7.9", 4000));
    Respond(Request(false, Change(0)), Peer("255.255.255.255", 4000));
    EXPECT_EQ(
        "STUN in the last 60 s: answered classic 2, RFC 5389 1; unanswered: malformed 1 (last 5.6.7.9), "
        "source never answered 1 (last 255.255.255.255)",
        m_counters.TakeLine(60));
    // TakeLine resets the interval's counts.
    EXPECT_EQ("", m_counters.TakeLine(60)) << "counted afresh";
    Respond(Request(true, Attr(0x0024, "")), m_client);
    // An interval of 0 switches the wording to "so far", and only non-zero counts appear.
    EXPECT_EQ("STUN so far: answered 420 unknown attribute 1", m_counters.TakeLine(0));
    const SStunCounts totals = m_counters.Totals();
    // Totals survive the TakeLine calls above.
    EXPECT_EQ(2u, totals.m_answers[STUN_ANSWER_CLASSIC]) << "totals are kept since the start";
    EXPECT_EQ(1u, totals.m_refusals[STUN_REFUSED_MALFORMED]);
}

TEST(StunRequest, ReadsWhatTheAnswerNeeds) {
    SStunRequest request;
    // Two CHANGE-REQUESTs are sent, ChangePortFlag first.
    const std::string classic = Request(false, Change(ChangePortFlag) + Change(ChangeIpFlag));
    ASSERT_EQ(STUN_REQUEST_BINDING, ReadStunRequest(reinterpret_cast<const unsigned char*>(classic.data()),
                                                    classic.size(), request));
    EXPECT_FALSE(request.m_cookie);
    EXPECT_TRUE(request.m_hasChangeRequest);
    EXPECT_EQ(ChangePortFlag, request.m_changeFlags) << "the first CHANGE-REQUEST counts";
    EXPECT_FALSE(request.m_fingerprint);
    // m_cookieAndId holds the 16 bytes after type and length, which for a classic request is
    // GoldenId.
    EXPECT_EQ(0, memcmp(request.m_cookieAndId, GoldenId().data(), 16));
    // classic messages may hold values whose padding is the next attribute's
    // header in RFC 5389 terms: a 4-byte multiple throughout, so the same
    const std::string bare = Request(true, "");
    ASSERT_EQ(STUN_REQUEST_BINDING,
              ReadStunRequest(reinterpret_cast<const unsigned char*>(bare.data()), bare.size(), request));
    EXPECT_TRUE(request.m_cookie);
    EXPECT_FALSE(request.m_hasChangeRequest);
    // The 5-byte USERNAME value is followed by 3 zero bytes of padding, so CHANGE-REQUEST starts
    // on a 4-byte boundary and the message length stays a multiple of 4.
    const std::string padded = Request(true, Attr(Username, "abcde") + std::string(3, '\0') + Change(4));
    ASSERT_EQ(STUN_REQUEST_BINDING,
              ReadStunRequest(reinterpret_cast<const unsigned char*>(padded.data()), padded.size(), request));
    EXPECT_EQ(4u, request.m_changeFlags);
}

TEST(StunSettings, AddressesPortsAndBudget) {
    // Accepted cases have zero or exactly two addresses per family and an alternate port that
    // differs from the port. Rejected cases have one or three addresses, a duplicate (also one
    // written differently, as with the IPv6 pair), an unspecified, multicast or broadcast address,
    // or the alternate port equal to the port.
    struct SCase {
        std::vector<std::string> addresses;
        unsigned altPort;
        bool ok;
    } cases[] = {
        {{kA, kB}, kAltPort, true},
        {{kA6, kB6}, kAltPort, true},
        {{kA, kA6, kB, kB6}, kAltPort, true},
        {{}, kAltPort, true},
        {{kA}, kAltPort, false},
        {{kA, kB, "5.6.8.12"}, kAltPort, false},
        {{kA, kB, kA6}, kAltPort, false},
        {{kA, kA}, kAltPort, false},
        {{kA6, "2001:db8:8:0::10"}, kAltPort, false},
        {{kA, "0.0.0.0"}, kAltPort, false},
        {{kA, "224.0.0.1"}, kAltPort, false},
        {{kA, "255.255.255.255"}, kAltPort, false},
        {{"::", kB6}, kAltPort, false},
        {{kA, kB}, kPort, false},
    };
    for (const SCase& c : cases) {
        std::string trace;
        for (const std::string& a : c.addresses) {
            trace += a + " ";
        }
        SCOPED_TRACE(trace + "alt port " + std::to_string(c.altPort));
        SServerOptions options = StunOptions(c.addresses);
        options.m_stunAltPort = c.altPort;
        std::string error;
        EXPECT_EQ(c.ok, CheckStunSettings(options, error)) << error;
        // A rejection always comes with an error text, and an acceptance with none.
        EXPECT_EQ(c.ok, error.empty());
    }
    // the first address of a family is the primary one, whatever the order of families
    SServerOptions options = StunOptions({kA6, kA, kB6, kB});
    options.m_stunPort = 4000;
    options.m_stunAltPort = 3000;
    options.m_stunRate = 7;
    options.m_stunBurst = 9;
    const SStunSetup setup = MakeStunSetup(options);
    ASSERT_TRUE(setup.m_serves[STUN_FAMILY_V4] && setup.m_serves[STUN_FAMILY_V6]);
    EXPECT_STREQ(kA, setup.m_sockets[STUN_FAMILY_V4].m_local[0].m_text);
    EXPECT_EQ(4000, setup.m_sockets[STUN_FAMILY_V4].m_local[0].m_port);
    EXPECT_STREQ(kB, setup.m_sockets[STUN_FAMILY_V4].m_local[STUN_OTHER_ADDRESS].m_text);
    EXPECT_STREQ(kB6, setup.m_sockets[STUN_FAMILY_V6].m_local[STUN_OTHER_ADDRESS | STUN_OTHER_PORT].m_text);
    // The socket with both bits set takes the other address and the alternate port.
    EXPECT_EQ(3000, setup.m_sockets[STUN_FAMILY_V6].m_local[STUN_OTHER_ADDRESS | STUN_OTHER_PORT].m_port);
    // Without the fixture's extra entry, four addresses give four m_never entries.
    EXPECT_EQ(4u, setup.m_never.size());
    EXPECT_EQ(7u, setup.m_rate);
    EXPECT_EQ(9u, setup.m_burst);
}

}  // namespace
