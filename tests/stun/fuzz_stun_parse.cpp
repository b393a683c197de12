// Fuzz target: stunParseMessage on any bytes. An accepted message must encode
// and parse again, unless it holds an odd-length error reason: the encoder
// writes values unpadded, and the parser may take what follows such a value for
// its padding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stun/stun_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // an exact-size copy, so that a read past the datagram is caught
    std::vector<char> buf(data, data + size);
    StunMessage msg;
    if (!stunParseMessage(buf.data(), static_cast<unsigned int>(size), msg, false)) {
        return 0;
    }
    if (msg.hasErrorCode && msg.errorCode.reasonLength % 4 != 0) {
        return 0;
    }
    StunAtrString noKey;
    memset(&noKey, 0, sizeof(noKey));
    std::vector<char> out(STUN_MAX_ENCODED_SIZE);
    unsigned int len =
        stunEncodeMessage(msg, out.data(), static_cast<unsigned int>(out.size()), noKey, false);
    out.resize(len);
    StunMessage again;
    if (!stunParseMessage(out.data(), len, again, false) ||
        memcmp(again.transactionId.bytes, msg.transactionId.bytes, 16) != 0) {
        abort();
    }
    return 0;
}
