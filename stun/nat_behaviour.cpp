/*
 * Turns a run's SNatAnswers into an RFC 4787 behaviour record and gives the printable word for
 * each value. Both word functions read one table indexed by the enum value, so EStunMapping and
 * EStunFiltering values must stay valid positions in it.
 */
#include "stun/nat_behaviour.h"

namespace {

// Indexed by EStunMapping (EStunFiltering shares the values).
const char* const kBehaviourWords[] = {"unknown", "no-nat", "endpoint-independent", "address-dependent",
                                       "address-and-port-dependent"};
// Derived from the table, so the bounds check follows any added word.
const int kBehaviourWordCount = sizeof(kBehaviourWords) / sizeof(kBehaviourWords[0]);

int Mapping(const SNatAnswers& a) {
    if (!a.behindNat) {
        return STUN_MAPPING_NO_NAT;
    }
    // Without a test I(2) answer, mappingSame keeps its initial true; testing test1Again first
    // keeps that case from reading endpoint-independent.
    if (!a.otherIpKnown || !a.test1Again) {
        return STUN_MAPPING_UNKNOWN;
    }
    if (a.mappingSame) {
        return STUN_MAPPING_ENDPOINT_INDEPENDENT;
    }
    // With a different mapping from the other IP, only test I(3) separates the two dependent
    // kinds.
    if (!a.test1OtherPort) {
        return STUN_MAPPING_UNKNOWN;
    }
    return a.mappingSameOtherPort ? STUN_MAPPING_ADDRESS_DEPENDENT : STUN_MAPPING_ADDRESS_AND_PORT_DEPENDENT;
}

int Filtering(const SNatAnswers& a) {
    // A test II answer came from another IP, which shows that any sender passes, with or without a
    // known other IP.
    if (a.test2) {
        return STUN_FILTERING_ENDPOINT_INDEPENDENT;
    }
    if (!a.otherIpKnown) {
        return STUN_FILTERING_UNKNOWN;
    }
    // A test III answer came from another port of the same IP.
    return a.test3 ? STUN_FILTERING_ADDRESS_DEPENDENT : STUN_FILTERING_ADDRESS_AND_PORT_DEPENDENT;
}

int Measured(bool yes) {
    return yes ? STUN_MEASURED_YES : STUN_MEASURED_NO;
}

}  // namespace

const char* stunMappingWord(int mapping) {
    if (mapping < 0 || mapping >= kBehaviourWordCount) {
        return kBehaviourWords[STUN_MAPPING_UNKNOWN];
    }
    return kBehaviourWords[mapping];
}

const char* stunFilteringWord(int filtering) {
    // Filtering has no value 1, so "no-nat" maps to "unknown" instead of printing a mapping word.
    if (filtering == STUN_MAPPING_NO_NAT) {
        return kBehaviourWords[STUN_FILTERING_UNKNOWN];
    }
    return stunMappingWord(filtering);
}

SNatBehaviour stunDecideBehaviour(int result, const SNatAnswers& answers) {
    SNatBehaviour b;
    b.mapping = STUN_MAPPING_UNKNOWN;
    b.filtering = STUN_FILTERING_UNKNOWN;
    b.portPreserved = STUN_NOT_MEASURED;
    b.hairpin = STUN_NOT_MEASURED;
    // Returns early with all four fields unknown or not measured.
    if (result == NatTestFailed || !answers.test1) {
        return b;
    }
    b.mapping = Mapping(answers);
    b.filtering = Filtering(answers);
    b.portPreserved = Measured(answers.portPreserved);
    b.hairpin = Measured(answers.hairpin);
    return b;
}
