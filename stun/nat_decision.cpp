#include "stun/nat_decision.h"

NatTestResult stunDecideNatType(const SNatAnswers& answers) {
    if (!answers.test1) {
        return NatTestBlocked;
    }
    if (!answers.behindNat) {
        return answers.test2 ? NatTestOpen : NatTestFirewalled;
    }
    if (answers.test2) {
        return NatTestFullCone;
    }
    if (!answers.otherIpKnown) {
        return NatTestUnknown;
    }
    if (!answers.mappingSame) {
        return NatTestSymmetric;
    }
    return answers.test3 ? NatTestRestrictedCone : NatTestPortRestrictedCone;
}
