// The exported detection interface: each Detect* entry stores its settings in
// the detection state and performs exactly one detection run.
#include "natdetect.h"

#include "app/detect_run.h"
#include "base/base_time.h"
#include "base/detect_state.h"
#include "base/log.h"
#include "base/run_memory.h"

namespace {

// Set by SetRepeatRun for the next run only.
bool g_repeatNextRun = false;

}  // namespace

extern "C" {

void InitServerMsTime(int64_t serverSeconds) {
    SetServerMsTime(serverSeconds);
}

void SetIptablesExpiredTime(int seconds) {
    g_iptablesExpiredTime = seconds;
}

void SetRepeatRun(int repeat) {
    g_repeatNextRun = repeat != 0;
}

int DetectNat(int* nat, std::string& detail) {
    // a caller that passes no result slot still gets a run
    int unused = 0;
    BeginRunMemory(g_repeatNextRun);
    g_repeatNextRun = false;
    int hint = GetFinalNat(nat != nullptr ? *nat : unused);
    detail = g_detailLog;
    return hint;
}

int DetectNat2(const char* nic, int port, int* nat, std::string& detail) {
    if (nic != nullptr && nic[0] != '\0') {
        g_specialNetcard = nic;
        _OUTPUT(LOG_TRACE, "specialNetcard %s\n", g_specialNetcard.c_str());
    }
    if (port > 0) {
        g_specialPort = static_cast<uint16_t>(port & 0xFFFF);
        _OUTPUT(LOG_TRACE, "specialListenPort %d\n", g_specialPort);
    }
    return DetectNat(nat, detail);
}

int DetectNat3(const char* nic, int port, int* nat, int* rawNat) {
    std::string detail;
    int hint = DetectNat2(nic, port, nat, detail);
    if (rawNat != nullptr) {
        *rawNat = g_rawNat;
    }
    return hint;
}

int DetectNatIpv6(const char* nic, int port, int* nat, std::string& detail) {
    g_useIpv6 = true;
    return DetectNat2(nic, port, nat, detail);
}

}  // extern "C"
