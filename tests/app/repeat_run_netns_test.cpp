// A run that repeats the last one, through both interfaces, inside a fresh
// network namespace (netns_run.sh): the host's LAN address is 192.168.50.1 on a
// dead-end link, its default gateway 192.168.50.2 is on that link but does not
// exist, so the gateway discovery hears nothing (no SSDP answer, no PCP or
// NAT-PMP answer). A repeat shortens those waits; a run that is not marked
// as one (C++: SetRepeatRun before it; C: repeat_run) waits in full.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "natdetect.h"
#include "natdetect_c.h"
#include "support/test_support.h"

namespace {

const char* const kSearchShortened = "DoUpnp the last run's search here got no answer ";
const char* const kAttemptShortened = "PcpMap the last run's attempt here got no answer ";

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class RepeatRun : public ::testing::Test {
protected:
    void SetUp() override {
        // whole IPv4 runs search the LAN: only ever inside the namespace made for it
        if (!ndtest::InTestNamespace()) {
            GTEST_SKIP() << "needs the namespace made by netns_run.sh";
        }
        ASSERT_EQ(0, system("ip route replace default via 192.168.50.2 dev nd0"));
        // every service name resolves nowhere: the runs end quickly after the discovery
        setenv("NAT_STUN_SERVER", "natdetect-nowhere.lab:3478", 1);
        setenv("NAT_STUN_FALLBACK", "natdetect-nowhere.lab:3478", 1);
        setenv("NAT_STUN_FALLBACK_IP", "", 1);
        setenv("NAT_ADDR_URL", "http://natdetect-nowhere.lab/get_addr", 1);
        setenv("NAT_CONNECT_URL", "http://natdetect-nowhere.lab/tcpconn", 1);
    }

    // One run of the C interface; its detail log.
    std::string RunC(int repeat) {
        natdetect_options options;
        natdetect_options_init(&options);
        options.interface_name = "nd0";
        options.repeat_run = repeat;
        std::string log(1 << 16, '\0');
        options.log_buffer = &log[0];
        options.log_buffer_size = log.size();
        natdetect_result result;
        natdetect_result_init(&result);
        EXPECT_GE(natdetect_run(&options, &result), 0);
        log.resize(log.find('\0'));
        return log;
    }

    // One run of the C++ interface; its detail log.
    std::string RunCpp() {
        int nat = 0;
        std::string detail;
        DetectNat2("nd0", 0, &nat, detail);
        return detail;
    }
};

TEST_F(RepeatRun, OnlyAMarkedRepeatShortensTheDiscovery) {
    std::string fresh = RunCpp();
    EXPECT_TRUE(Has(fresh, "DoUpnp end result = 1,")) << fresh;
    EXPECT_TRUE(Has(fresh, "PcpMap end method = 0,")) << fresh;
    EXPECT_FALSE(Has(fresh, kSearchShortened)) << fresh;

    SetRepeatRun(1);
    std::string repeat = RunCpp();
    EXPECT_TRUE(Has(repeat, kSearchShortened)) << repeat;
    EXPECT_TRUE(Has(repeat, kAttemptShortened)) << repeat;

    // the mark held for one run only
    std::string next = RunCpp();
    EXPECT_FALSE(Has(next, kSearchShortened)) << next;
    EXPECT_FALSE(Has(next, kAttemptShortened)) << next;

    // the C interface: a repeat only when the option says so
    std::string repeatC = RunC(1);
    EXPECT_TRUE(Has(repeatC, kSearchShortened)) << repeatC;
    EXPECT_TRUE(Has(repeatC, kAttemptShortened)) << repeatC;
    std::string freshC = RunC(0);
    EXPECT_FALSE(Has(freshC, kSearchShortened)) << freshC;
    EXPECT_FALSE(Has(freshC, kAttemptShortened)) << freshC;
}

}  // namespace
