/*
 * Reads the addresses of a parsed Binding Response and accepts each only as a usable IPv4 value.
 * The mapped address comes from MAPPED-ADDRESS first, then from the decoded XOR-MAPPED-ADDRESS.
 * The changed-address checks also reject the server's own IP or port. Outputs are written only on
 * success.
 */
#include "stun/mapped_address.h"

namespace {

// 224.0.0.0 and above: multicast, reserved and broadcast, never a server's
const unsigned int FIRST_NON_UNICAST_IP = 0xE0000000;

// The address is passed apart from atr so that the XOR path can test the decoded value, not the
// wire one.
bool Usable(bool present, const StunAtrAddress4& atr, const StunAddress4& address) {
    return present && atr.family == IPv4Family && address.ip != 0 && address.port != 0;
}

}  // namespace

StunAddress4 stunDecodeXorAddress(const StunAddress4& onWire) {
    StunAddress4 plain;
    // The port is masked with the cookie's upper 16 bits. Example: wire port 0x3102 ^ 0x2112 =
    // 0x1010.
    plain.port = static_cast<uint16_t>(onWire.port ^ (StunMagicCookie >> 16));
    plain.ip = onWire.ip ^ StunMagicCookie;
    return plain;
}

bool stunUsableMappedAddress(const StunMessage& msg, StunAddress4& out) {
    if (Usable(msg.hasMappedAddress, msg.mappedAddress, msg.mappedAddress.address)) {
        out = msg.mappedAddress.address;
        return true;
    }
    // This is decoded even when absent; Usable then rejects it through hasXorMappedAddress.
    StunAddress4 plain = stunDecodeXorAddress(msg.xorMappedAddress.address);
    if (Usable(msg.hasXorMappedAddress, msg.xorMappedAddress, plain)) {
        out = plain;
        return true;
    }
    return false;
}

bool stunUsableChangedIp(const StunMessage& msg, unsigned int serverIp, unsigned int& otherIp) {
    const StunAtrAddress4& changed = msg.changedAddress;
    // An IP equal to serverIp would send test I(2) to the same place as test I.
    if (!msg.hasChangedAddress || changed.family != IPv4Family || changed.address.ip == 0 ||
        changed.address.ip >= FIRST_NON_UNICAST_IP || changed.address.ip == serverIp) {
        return false;
    }
    otherIp = changed.address.ip;
    return true;
}

bool stunUsableChangedPort(const StunMessage& msg, unsigned short serverPort, unsigned short& otherPort) {
    const StunAtrAddress4& changed = msg.changedAddress;
    if (!msg.hasChangedAddress || changed.family != IPv4Family || changed.address.port == 0 ||
        changed.address.port == serverPort) {
        return false;
    }
    otherPort = changed.address.port;
    return true;
}
