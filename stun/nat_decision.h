// The final verdict of the NAT type test, as a plain function of what answered.
#pragma once

// Results of stunNatType (returned as a plain int).
enum NatTestResult {
    NatTestUnknown = 0,             // behind NAT, but the server could not tell the type
    NatTestOpen = 1,                // not behind NAT, test II answered
    NatTestFullCone = 2,            // behind NAT, test II answered
    NatTestRestrictedCone = 3,      // behind NAT, same mapping from the other IP, test III answered
    NatTestPortRestrictedCone = 4,  // as above, test III unanswered
    NatTestSymmetric = 5,           // behind NAT, a different mapping from the other IP
    NatTestFirewalled = 6,          // not behind NAT, test II unanswered
    NatTestBlocked = 7,             // test I never answered
    NatTestFailed = 8               // sockets, poll or the time limit failed the run
};

// What one run of the test found out. The first six decide the result; the
// rest describe the NAT's behaviour (nat_behaviour.h).
struct SNatAnswers {
    bool test1;                 // test I answered (with a usable mapped address)
    bool test2;                 // test II (change IP) answered
    bool test3;                 // test III (change port) answered
    bool behindNat;             // the mapped address is not one of the host's own
    bool mappingSame;           // test I(2) saw the test I mapping, or was never answered
    bool otherIpKnown;          // test I's answer named a usable other server IP, so
                                // test I(2) could be sent
    bool test1Heard;            // an answer to test I arrived, counted or not
    bool test1Again;            // test I(2) answered
    bool test1OtherPort;        // test I(3) (other IP and other port) answered
    bool mappingSameOtherPort;  // test I(3) saw the test I(2) mapping
    bool portPreserved;         // the mapped port is the first socket's port
    bool hairpin;               // the hairpin request came back
};

// NatTestUnknown .. NatTestBlocked from the answers (never NatTestFailed).
// Behind NAT with test II unanswered, only test I(2) tells port-restricted
// from symmetric: without a server IP to send it to, there is no type.
NatTestResult stunDecideNatType(const SNatAnswers& answers);
