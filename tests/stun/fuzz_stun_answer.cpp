// Fuzz target: one datagram arriving during a NAT test, handled as the test
// handles it: parsed, then matched against the identifiers the run sent and the
// sender it came from. Input layout:
//   byte 0      how the run's sent identifiers are made: bits 0-4 a count of
//               extra identifiers remembered for the datagram's test (to fill
//               and turn the per-test memory), bit 5 also remember the
//               datagram's identifier as sent for its test, bit 6 do that
//               under the next test number instead, bit 7 remember the
//               datagram's identifier before the extra ones, not after
//   byte 1      the sender: 0 the server, 1 the test I(2) destination, 2 the
//               server's IP at another port, 3 another IP at the server's
//               port, 4 the test I(3) destination, else the next 6 bytes
//               (IPv4, port; big-endian)
//   rest        the datagram
// An answer is matched only when it echoes a whole identifier the run still
// remembers for the test named in its first byte, and comes from where that
// test's answer must come from.
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "stun/nat_answer.h"
#include "stun/stun_codec.h"

namespace {

const unsigned int SERVER_IP = 0xC6336401;   // 198.51.100.1
const unsigned int CHANGED_IP = 0xC6336402;  // 198.51.100.2
const unsigned short SERVER_PORT = 3478;
const unsigned short CHANGED_PORT = 3479;
const unsigned short OTHER_PORT = 3480;
const int TESTS[STUN_TEST_KINDS] = {StunTest1,      StunTest2,       StunTest3,
                                    StunTest1Again, StunTestHairpin, StunTest1OtherPort};

bool SameId(const UInt128& a, const UInt128& b) {
    return memcmp(a.bytes, b.bytes, sizeof(a.bytes)) == 0;
}

// What the run remembers of one test: the latest distinct identifiers.
struct SModel {
    std::deque<UInt128> ids[STUN_TEST_KINDS];

    static int Slot(int testNum) {
        for (int i = 0; i < STUN_TEST_KINDS; ++i) {
            if (TESTS[i] == testNum) {
                return i;
            }
        }
        return -1;
    }
    void Remember(int testNum, const UInt128& id) {
        int slot = Slot(testNum);
        if (slot < 0 || Holds(testNum, id)) {
            return;
        }
        ids[slot].push_back(id);
        if (ids[slot].size() > static_cast<size_t>(STUN_SENT_ID_LIMIT)) {
            ids[slot].pop_front();
        }
    }
    bool Holds(int testNum, const UInt128& id) const {
        int slot = Slot(testNum);
        if (slot < 0) {
            return false;
        }
        for (const UInt128& held : ids[slot]) {
            if (SameId(held, id)) {
                return true;
            }
        }
        return false;
    }
};

// Where the answer to testNum may come from.
bool SenderFits(int testNum, unsigned int ip, unsigned short port) {
    switch (testNum) {
        case StunTest1:
            return ip == SERVER_IP && port == SERVER_PORT;
        case StunTest1Again:
            return ip == CHANGED_IP && port == CHANGED_PORT;
        case StunTest1OtherPort:
            return ip == CHANGED_IP && port == OTHER_PORT;
        case StunTest2:
            return ip != SERVER_IP;
        case StunTest3:
            return ip == SERVER_IP && port != SERVER_PORT;
        case StunTestHairpin:
            return true;
        default:
            return false;
    }
}

// An identifier made from a counter, for test testNum.
UInt128 FillerId(int testNum, unsigned int n) {
    UInt128 id;
    memset(id.bytes, 0xA5, sizeof(id.bytes));
    id.bytes[0] = static_cast<unsigned char>(testNum);
    id.bytes[1] = static_cast<unsigned char>(n);
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint8_t mode = data[0];
    const uint8_t senderKind = data[1];
    size_t skip = 2;
    unsigned int srcIp = SERVER_IP;
    unsigned short srcPort = SERVER_PORT;
    switch (senderKind) {
        case 0:
            break;
        case 1:
            srcIp = CHANGED_IP;
            srcPort = CHANGED_PORT;
            break;
        case 2:
            srcPort = SERVER_PORT + 100;
            break;
        case 3:
            srcIp = CHANGED_IP + 1;
            break;
        case 4:
            srcIp = CHANGED_IP;
            srcPort = OTHER_PORT;
            break;
        default:
            if (size < 8) {
                return 0;
            }
            srcIp =
                (unsigned(data[2]) << 24) | (unsigned(data[3]) << 16) | (unsigned(data[4]) << 8) | data[5];
            srcPort = static_cast<unsigned short>((data[6] << 8) | data[7]);
            skip = 8;
            break;
    }
    // the datagram in a buffer of exactly its size, so a read past it is caught
    std::vector<char> datagram(data + skip, data + size);
    StunMessage msg;
    const bool parsed =
        stunParseMessage(datagram.data(), static_cast<unsigned int>(datagram.size()), msg, false);
    // a malformed answer still counts by its header: its identifier is the one it carries
    UInt128 carried;
    memset(carried.bytes, 0, sizeof(carried.bytes));
    if (datagram.size() >= STUN_HEADER_SIZE) {
        memcpy(carried.bytes, datagram.data() + 4, sizeof(carried.bytes));
    } else if (parsed) {
        __builtin_trap();
    }
    if (!SameId(msg.transactionId, carried)) {
        __builtin_trap();
    }

    SStunSentIds sent;
    stunClearSentIds(sent);
    SModel model;
    const int ownTest = msg.transactionId.bytes[0];
    const int fillTest = SModel::Slot(ownTest) >= 0 ? ownTest : StunTest1;
    const bool fillFirst = (mode & 0x80u) == 0;
    for (int pass = 0; pass < 2; ++pass) {
        if ((pass == 0) == fillFirst) {
            for (unsigned int n = 0; n < (mode & 0x1Fu); ++n) {
                const UInt128 filler = FillerId(fillTest, n);
                stunRememberSent(sent, fillTest, filler);
                model.Remember(fillTest, filler);
            }
        } else if ((mode & 0x20u) != 0) {
            int under = ownTest;
            if ((mode & 0x40u) != 0) {
                const int slot = SModel::Slot(ownTest);
                under = TESTS[(slot < 0 ? 0 : slot + 1) % STUN_TEST_KINDS];
            }
            stunRememberSent(sent, under, msg.transactionId);
            model.Remember(under, msg.transactionId);
        }
    }
    for (int testNum : TESTS) {
        for (unsigned int n = 0; n < 32; ++n) {
            const UInt128 filler = FillerId(testNum, n);
            if (stunWasSent(sent, testNum, filler) != model.Holds(testNum, filler)) {
                __builtin_trap();
            }
        }
    }

    SStunAnswerSources from;
    from.server.ip = SERVER_IP;
    from.server.port = SERVER_PORT;
    from.changedDest.ip = CHANGED_IP;
    from.changedDest.port = CHANGED_PORT;
    from.otherDest.ip = CHANGED_IP;
    from.otherDest.port = OTHER_PORT;
    const int matched = stunMatchAnswer(sent, from, msg.transactionId, srcIp, srcPort);
    const bool expected = model.Holds(ownTest, msg.transactionId) && SenderFits(ownTest, srcIp, srcPort);
    if (matched != (expected ? ownTest : 0)) {
        __builtin_trap();
    }
    return 0;
}
