// What a PCP or NAT-PMP answer means for the request it is checked against.
#pragma once

enum EMapVerdict {
    MAP_ANSWER_SUCCESS = 0,         // an answer to this request with result code success
    MAP_ANSWER_FAILED = 1,          // an answer to this request with an error result code
    MAP_ANSWER_UNSUPP_VERSION = 2,  // the server does not speak this protocol version
    MAP_ANSWER_NOT_OURS = 3,        // not an answer to this request: dropped, the wait goes on
    MAP_ANSWER_NONE = 4,            // no answer at all (silence, socket error)
    MAP_ANSWER_REFUSED = 5,         // no answer, but "port unreachable": nothing listens at the server's port
};
