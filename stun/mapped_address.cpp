#include "stun/mapped_address.h"

namespace {

bool Usable(bool present, const StunAtrAddress4& atr, const StunAddress4& address) {
    return present && atr.family == IPv4Family && address.ip != 0 && address.port != 0;
}

}  // namespace

StunAddress4 stunDecodeXorAddress(const StunAddress4& onWire) {
    StunAddress4 plain;
    plain.port = static_cast<uint16_t>(onWire.port ^ (StunMagicCookie >> 16));
    plain.ip = onWire.ip ^ StunMagicCookie;
    return plain;
}

bool stunUsableMappedAddress(const StunMessage& msg, StunAddress4& out) {
    if (Usable(msg.hasMappedAddress, msg.mappedAddress, msg.mappedAddress.address)) {
        out = msg.mappedAddress.address;
        return true;
    }
    StunAddress4 plain = stunDecodeXorAddress(msg.xorMappedAddress.address);
    if (Usable(msg.hasXorMappedAddress, msg.xorMappedAddress, plain)) {
        out = plain;
        return true;
    }
    return false;
}

bool stunUsableChangedIp(const StunMessage& msg, unsigned int serverIp, unsigned int& otherIp) {
    const StunAtrAddress4& changed = msg.changedAddress;
    if (!msg.hasChangedAddress || changed.family != IPv4Family || changed.address.ip == 0 ||
        changed.address.ip == serverIp) {
        return false;
    }
    otherIp = changed.address.ip;
    return true;
}
