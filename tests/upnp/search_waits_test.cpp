// The waits of one mapping pass's search (DoUpnp with the gateways given, so
// unicast only), against gateways on loopback: one whose host answers "port
// unreachable" (an address where nothing listens at the SSDP port), one that
// stays silent (a fake that answers no search), a working one; and a run that
// repeats the last one, which shortens the search only where the last run's
// search, on the same interface, from the same client and to the same
// gateways, got no answer a moment ago.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/base_sock.h"
#include "base/detect_state.h"
#include "base/log.h"
#include "base/run_memory.h"
#include "support/fake_igd.h"
#include "upnp/upnp.h"

namespace {

using ndtest::FakeIgd;
using ndtest::FakeIgdOptions;

const char* const kClient = "192.168.1.10";
const uint16_t kPort = 5000;

const char* const kRefusedLine = ":1900 port unreachable,nothing listens there";
const char* const kNoSecondCycle = "DoUpnp every gateway refused the search,no second cycle";
const char* const kShortened = "DoUpnp the last run's search here got no answer ";

// An address of loopback where nothing listens at the SSDP port (outside the
// addresses the fake gateways take): its host answers the search with "port
// unreachable".
std::string RefusingGateway() {
    for (int n = 1; n < 250; ++n) {
        std::string address = "127.0.77." + std::to_string(n);
        sockaddr_in at;
        memset(&at, 0, sizeof(at));
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = inet_addr(address.c_str());
        at.sin_port = htons(UPNP_SSDP_PORT);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0;
        close(fd);
        if (free) {
            return address;
        }
    }
    ADD_FAILURE() << "no free loopback address";
    return "";
}

// A gateway (on address; empty: a free one) that hears every search and
// answers none.
FakeIgdOptions Silent(const std::string& address = "") {
    FakeIgdOptions options;
    options.address = address;
    options.services = {};
    return options;
}

FakeIgdOptions Working(const std::string& address = "") {
    FakeIgdOptions options;
    options.address = address;
    options.services = {"urn:schemas-upnp-org:service:WANIPConnection:1"};
    return options;
}

// One pass to the gateways for client; its result, its log in log.
int Pass(const std::set<std::string>& gateways, std::string& log, const char* client = kClient) {
    CUpnp upnp;
    upnp.m_internalPort = kPort;
    upnp.m_externalPort = kPort;
    g_detailLog.clear();
    int result = upnp.DoUpnp(inet_addr(client), &gateways);
    log = g_detailLog;
    return result;
}

bool Has(const std::string& log, const std::string& text) {
    return log.find(text) != std::string::npos;
}

size_t Count(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++n;
    }
    return n;
}

int AnyDevice(int, const char*, socklen_t) {
    return 0;
}

class SearchWaits : public ::testing::Test {
protected:
    void SetUp() override { BeginRunMemory(false); }
    void TearDown() override {
        BeginRunMemory(false);
        g_specialNetcard.clear();
        g_bindDeviceHook = nullptr;
        g_runMemoryMaxAgeMs = RUN_MEMORY_MAX_AGE_MS;
    }
};

// A "port unreachable" ends that gateway's wait: with every gateway refusing
// (and no multicast search) the pass ends after its first requests; a gateway
// that stays silent keeps both cycles, beside one that refuses too.
TEST_F(SearchWaits, GatewaysThatRefuseOrStaySilent) {
    struct SCase {
        const char* name;
        bool refusing;
        bool silent;
        bool working;
        int result;
    } cases[] = {
        {"refuses", true, false, false, 1},
        {"stays silent", false, true, false, 1},
        {"one refuses, one stays silent", true, true, false, 1},
        {"one refuses, one maps", true, false, true, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<std::string> gateways;
        std::string refusing = c.refusing ? RefusingGateway() : "";
        if (c.refusing) {
            gateways.insert(refusing);
        }
        FakeIgd silent;
        FakeIgd working;
        if (c.silent) {
            ASSERT_TRUE(silent.Start(Silent()));
            gateways.insert(silent.Address());
        }
        if (c.working) {
            ASSERT_TRUE(working.Start(Working()));
            gateways.insert(working.Address());
        }
        std::string log;
        EXPECT_EQ(c.result, Pass(gateways, log));
        EXPECT_EQ(c.refusing ? 1u : 0u, Count(log, "DoUpnp gateway " + refusing + kRefusedLine)) << log;
        EXPECT_EQ(c.refusing && !c.silent && !c.working, Has(log, kNoSecondCycle)) << log;
        if (c.silent) {
            EXPECT_EQ(4u, silent.SsdpRequests().size());  // two cycles of two searches
        }
        if (c.working) {
            EXPECT_EQ(1u, working.Mappings().size());
        }
        EXPECT_TRUE(Has(log, "DoUpnp end result = " + std::to_string(c.result) + ",taketime = "));
    }
}

// A repeat whose last run's search got no answer sends its searches once and
// ends at a short silence; anything else about the pass that differs, or a
// run that is no repeat, or a fact too old, gets the full two cycles.
TEST_F(SearchWaits, RepeatShortensOnlyWhatTheLastRunProved) {
    struct SCase {
        const char* name;
        bool repeat;
        const char* client;
        bool otherGateway;
        const char* netcard;
        int maxAgeMs;
        bool shortened;
    } cases[] = {
        {"repeat of the same search", true, kClient, false, "", RUN_MEMORY_MAX_AGE_MS, true},
        {"a run that is no repeat", false, kClient, false, "", RUN_MEMORY_MAX_AGE_MS, false},
        {"repeat from another client", true, "192.168.1.11", false, "", RUN_MEMORY_MAX_AGE_MS, false},
        {"repeat to other gateways", true, kClient, true, "", RUN_MEMORY_MAX_AGE_MS, false},
        {"repeat on another interface", true, kClient, false, "eth9", RUN_MEMORY_MAX_AGE_MS, false},
        {"repeat after the fact is too old", true, kClient, false, "", 0, false},
    };
    g_bindDeviceHook = AnyDevice;  // "binds" to any interface named
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIgd silent;
        ASSERT_TRUE(silent.Start(Silent()));
        std::string log;
        BeginRunMemory(false);
        EXPECT_EQ(1, Pass({silent.Address()}, log));
        ASSERT_EQ(4u, silent.SsdpRequests().size());

        FakeIgd other;
        ASSERT_TRUE(other.Start(Silent()));
        std::set<std::string> gateways = {silent.Address()};
        if (c.otherGateway) {
            gateways.insert(other.Address());
        }
        g_specialNetcard = c.netcard;
        g_runMemoryMaxAgeMs = c.maxAgeMs;
        BeginRunMemory(c.repeat);
        EXPECT_EQ(1, Pass(gateways, log, c.client));
        EXPECT_EQ(c.shortened, Has(log, kShortened)) << log;
        EXPECT_EQ(c.shortened ? 6u : 8u, silent.SsdpRequests().size());  // one cycle or two more
        g_specialNetcard.clear();
        g_runMemoryMaxAgeMs = RUN_MEMORY_MAX_AGE_MS;
    }
}

// A refusal proves no answer comes as well: a repeat shortens that search too
// (its "port unreachable" may not come again, as routers limit those).
TEST_F(SearchWaits, RepeatAfterARefusal) {
    std::string refusing = RefusingGateway();
    std::string log;
    EXPECT_EQ(1, Pass({refusing}, log));
    BeginRunMemory(true);
    EXPECT_EQ(1, Pass({refusing}, log));
    EXPECT_TRUE(Has(log, kShortened)) << log;
}

// What answered is never shortened: a gateway that answered the last run's
// search (but mapped nothing) gets the full search in the repeat; one that was
// silent and answers in the repeat is heard through the short wait and maps,
// and a later repeat waits in full again.
TEST_F(SearchWaits, AnAnswerIsNeverCutShort) {
    FakeIgdOptions failing = Working();
    failing.failAdd = true;
    FakeIgd answering;
    ASSERT_TRUE(answering.Start(failing));
    std::string log;
    EXPECT_EQ(1, Pass({answering.Address()}, log));
    BeginRunMemory(true);
    EXPECT_EQ(1, Pass({answering.Address()}, log));
    EXPECT_FALSE(Has(log, kShortened)) << log;
    EXPECT_EQ(8u, answering.SsdpRequests().size());

    FakeIgd silent;
    ASSERT_TRUE(silent.Start(Silent()));
    std::string address = silent.Address();
    BeginRunMemory(false);
    EXPECT_EQ(1, Pass({address}, log));
    silent.Stop();
    FakeIgd now;  // switched on between the runs
    ASSERT_TRUE(now.Start(Working(address)));
    BeginRunMemory(true);
    EXPECT_EQ(0, Pass({address}, log));
    EXPECT_TRUE(Has(log, kShortened)) << log;
    EXPECT_EQ(1u, now.Mappings().size());
    now.Stop();

    FakeIgd again;
    ASSERT_TRUE(again.Start(Silent(address)));
    BeginRunMemory(true);
    EXPECT_EQ(1, Pass({address}, log));
    EXPECT_FALSE(Has(log, kShortened)) << log;
    EXPECT_EQ(4u, again.SsdpRequests().size());
}

}  // namespace
