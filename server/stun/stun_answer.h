// The answer to a Binding Request, built without sockets from the request,
// the four local addresses of the request's family, the one it arrived at and
// its source. The answer always goes to the source; CHANGE-REQUEST only picks
// which of the four sockets sends it.
#pragma once

#include "server/peer_address.h"
#include "server/stun/stun_request.h"

// The four sockets of one family, by index: bit STUN_OTHER_ADDRESS set for
// the second address, bit STUN_OTHER_PORT for the alternate port.
const int STUN_SOCKET_COUNT = 4;
const int STUN_OTHER_ADDRESS = 1;
const int STUN_OTHER_PORT = 2;

struct SStunSockets {
    SPeerAddress m_local[STUN_SOCKET_COUNT];  // address and port of each socket
};

enum EStunAnswerKind {
    STUN_ANSWER_CLASSIC = 0,        // Binding Response to a classic request (RFC 3489)
    STUN_ANSWER_RFC5389,            // Binding Response to a request with the magic cookie
    STUN_ANSWER_UNKNOWN_ATTRIBUTE,  // error 420 with UNKNOWN-ATTRIBUTES
    STUN_ANSWER_KINDS
};

// Largest answer: the header, four IPv6 address attributes and FINGERPRINT.
const unsigned int STUN_ANSWER_MAX_SIZE = 20 + 4 * 24 + 8;

struct SStunAnswer {
    int m_kind = STUN_ANSWER_CLASSIC;
    int m_socket = 0;         // index of the socket that sends it
    unsigned int m_size = 0;  // bytes of m_bytes to send
    char m_bytes[STUN_ANSWER_MAX_SIZE];
};

// Builds the answer to request (a Binding Request as ReadStunRequest read it)
// that arrived at sockets.m_local[receivedOn] from source:
// - an unknown comprehension-required attribute: error 420 with
//   UNKNOWN-ATTRIBUTES (an even count, the last type repeated where needed,
//   as RFC 3489 pads it), from the socket it arrived at;
// - classic: MAPPED-ADDRESS (the source), SOURCE-ADDRESS (the sending
//   socket), CHANGED-ADDRESS (the socket of the other address and other port);
// - with the magic cookie: XOR-MAPPED-ADDRESS and MAPPED-ADDRESS (the source),
//   RESPONSE-ORIGIN (the sending socket), OTHER-ADDRESS (as CHANGED-ADDRESS);
// CHANGE-REQUEST's ChangeIpFlag and ChangePortFlag send a Binding Response
// from the other address and/or port. A request with FINGERPRINT gets one.
void BuildStunAnswer(const SStunRequest& request, const SStunSockets& sockets, int receivedOn,
                     const SPeerAddress& source, SStunAnswer& answer);
