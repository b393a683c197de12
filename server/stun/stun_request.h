// A datagram that reached the STUN service, read as a Binding Request:
// classic (RFC 3489) or with the magic cookie of RFC 5389. Only what the
// answer needs is kept. Every datagram comes from the internet: nothing is
// read outside the size bytes, and nothing is written to the log here.
#pragma once

#include <cstddef>
#include <cstdint>

// Most unknown attribute types an answer lists (the first ones of the request).
const unsigned int STUN_UNKNOWN_LISTED = 8;

struct SStunRequest {
    unsigned char m_cookieAndId[16] = {};          // header bytes 4..19: the identifier an answer echoes
    bool m_cookie = false;                         // bytes 4..7 hold the magic cookie (RFC 5389 and later)
    bool m_hasChangeRequest = false;               // carries CHANGE-REQUEST
    uint32_t m_changeFlags = 0;                    // the first CHANGE-REQUEST's flags; 0 without one
    bool m_fingerprint = false;                    // ends in a FINGERPRINT (whose value was right)
    uint16_t m_unknown[STUN_UNKNOWN_LISTED] = {};  // comprehension-required types not understood
    unsigned int m_unknownCount = 0;               // entries of m_unknown used
};

enum EStunRequestRead {
    STUN_REQUEST_BINDING = 0,  // a Binding Request: answer it
    STUN_REQUEST_MALFORMED,    // not a well-formed STUN message: no answer
    STUN_REQUEST_OTHER  // well-formed, but no Binding Request (a response, an indication, another method)
};

// Reads size bytes at data into request (reset first). A message is
// malformed when it is shorter than its 20-byte header, its first two bits are
// not zero, its header length is not the rest of the datagram or no multiple
// of 4, an attribute runs beyond it, CHANGE-REQUEST is not 4 bytes long, or a
// FINGERPRINT is not last or not right. Understood, besides CHANGE-REQUEST
// and FINGERPRINT: RESPONSE-ADDRESS (read and never honoured: every answer
// goes to the request's source), USERNAME and MESSAGE-INTEGRITY (no
// credentials are checked); any other type up to 0x7FFF is listed as unknown,
// types from 0x8000 on are skipped.
int ReadStunRequest(const unsigned char* data, size_t size, SStunRequest& request);
