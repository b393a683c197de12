// The NAT's behaviour in the words of RFC 4787 and RFC 5780 (mapping and
// filtering, port preservation, hairpinning) as one run of the NAT type test
// finds it: the enums, their words (the one table every view prints) and the
// decision from the run's answers.
#pragma once

#include "stun/nat_decision.h"

// How the NAT maps one local address and port to public ones.
enum EStunMapping {
    STUN_MAPPING_UNKNOWN = 0,                     // "unknown": the run cannot tell
    STUN_MAPPING_NO_NAT = 1,                      // "no-nat": the mapped address is the host's own
    STUN_MAPPING_ENDPOINT_INDEPENDENT = 2,        // "endpoint-independent": one mapping for every destination
    STUN_MAPPING_ADDRESS_DEPENDENT = 3,           // "address-dependent": one per destination address
    STUN_MAPPING_ADDRESS_AND_PORT_DEPENDENT = 4,  // "address-and-port-dependent": one per address and port
};

// Which senders may reach a mapping (or, without NAT, the host's port): the
// words of EStunMapping but "no-nat", with the same values.
enum EStunFiltering {
    STUN_FILTERING_UNKNOWN = 0,                     // "unknown"
    STUN_FILTERING_ENDPOINT_INDEPENDENT = 2,        // "endpoint-independent": any sender
    STUN_FILTERING_ADDRESS_DEPENDENT = 3,           // "address-dependent": any port of an address sent to
    STUN_FILTERING_ADDRESS_AND_PORT_DEPENDENT = 4,  // "address-and-port-dependent": only what was sent to
};

// A yes-or-no finding that a run may not have measured.
enum EStunMeasured {
    STUN_NOT_MEASURED = -1,
    STUN_MEASURED_NO = 0,
    STUN_MEASURED_YES = 1,
};

// The behaviour one run found. A zeroed record reads "unknown" for both words
// but "no" for the two findings: fill it with stunDecideBehaviour.
struct SNatBehaviour {
    int mapping;        // EStunMapping
    int filtering;      // EStunFiltering
    int portPreserved;  // EStunMeasured: the NAT kept the first socket's local port
    int hairpin;        // EStunMeasured: our request to our own mapped address came back
};

// "no-nat", "endpoint-independent", "address-dependent",
// "address-and-port-dependent"; "unknown" for STUN_MAPPING_UNKNOWN and any
// value that is no EStunMapping.
const char* stunMappingWord(int mapping);
// The same words but "no-nat": "unknown" for every value that is no
// EStunFiltering.
const char* stunFilteringWord(int filtering);

// The behaviour from what a run of stunNatType found and its result. Nothing is
// guessed: without a test I answer, or when the run failed (NatTestFailed),
// both words are unknown and neither finding was measured.
//   mapping:   no-nat when the mapped address is the host's own; behind NAT,
//              endpoint-independent when test I(2) (the server's other IP) saw
//              the test I mapping; when it saw another one, test I(3) (other
//              IP and other port) tells address-dependent (it saw the test I(2)
//              mapping) from address-and-port-dependent; unknown where the
//              test needed for that was not answered or could not be sent.
//   filtering: endpoint-independent when test II (answer from the other IP)
//              came back; otherwise, only with a usable other server IP,
//              address-dependent when test III (answer from the other port)
//              came back, address-and-port-dependent when neither did.
//   portPreserved, hairpin: measured once test I was answered.
SNatBehaviour stunDecideBehaviour(int result, const SNatAnswers& answers);
