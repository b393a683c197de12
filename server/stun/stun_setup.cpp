/*
 * Checks the STUN options and builds the responder's SStunSetup from them. Both functions parse
 * each --stun-address the same way with ReadNumericAddress and sort it into a family with
 * FamilyIndex. CheckStunSettings rejects any layout other than zero or two addresses per family.
 * MakeStunSetup counts on that check having passed, and skips what it cannot read or does not
 * need.
 */
#include "server/stun/stun_setup.h"

#include "base/base_sock.h"
#include "server/stun/stun_source.h"

namespace {

bool ReadNumericAddress(const std::string& text, unsigned port, SPeerAddress& address) {
    USocketAddr socketAddress;
    // The option's STUN port is attached, so every address read here carries the primary port.
    return FormatStrToSocketAddr(text.c_str(), static_cast<uint16_t>(port), &socketAddress) &&
           ReadPeerAddress(&socketAddress.addr, address);
}

int FamilyIndex(const SPeerAddress& address) {
    return address.m_family == AF_INET6 ? STUN_FAMILY_V6 : STUN_FAMILY_V4;
}

const char* FamilyName(int family) {
    return family == STUN_FAMILY_V6 ? "IPv6" : "IPv4";
}

}  // namespace

bool CheckStunSettings(const SServerOptions& options, std::string& error) {
    std::vector<SPeerAddress> families[STUN_FAMILIES];
    for (const std::string& text : options.m_stunAddresses) {
        SPeerAddress address;
        // an address the service would never answer cannot be one of its own
        if (!ReadNumericAddress(text, options.m_stunPort, address) ||
            !IsAnswerableSource(address, std::vector<SPeerAddress>())) {
            error = "--stun-address " + text + ": not a unicast address";
            return false;
        }
        families[FamilyIndex(address)].push_back(address);
    }
    const size_t v4 = families[STUN_FAMILY_V4].size();
    const size_t v6 = families[STUN_FAMILY_V6].size();
    // A count of 1 or 3 in a family fails; for example, two IPv4 addresses and one IPv6 address
    // give 2 and 1.
    if ((v4 != 0 && v4 != 2) || (v6 != 0 && v6 != 2)) {
        error = "--stun-address: expected two addresses of one family, or two of each (got " +
                std::to_string(v4) + " IPv4 and " + std::to_string(v6) + " IPv6)";
        return false;
    }
    for (int family = 0; family < STUN_FAMILIES; ++family) {
        const std::vector<SPeerAddress>& pair = families[family];
        // With pair[1] as the never list, the call is false exactly when both addresses are equal;
        // ports are not compared.
        if (!pair.empty() && !IsAnswerableSource(pair[0], std::vector<SPeerAddress>(1, pair[1]))) {
            error = std::string("--stun-address: the two ") + FamilyName(family) + " addresses must differ";
            return false;
        }
    }
    // The port rule applies only when STUN addresses are given at all.
    if (!options.m_stunAddresses.empty() && options.m_stunPort == options.m_stunAltPort) {
        error = "--stun-port and --stun-alt-port must differ";
        return false;
    }
    return true;
}

SStunSetup MakeStunSetup(const SServerOptions& options) {
    SStunSetup setup;
    setup.m_rate = options.m_stunRate;
    setup.m_burst = options.m_stunBurst;
    setup.m_table = options.m_rateTable;
    int seen[STUN_FAMILIES] = {};
    for (const std::string& text : options.m_stunAddresses) {
        SPeerAddress address;
        if (!ReadNumericAddress(text, options.m_stunPort, address)) {
            continue;
        }
        const int family = FamilyIndex(address);
        // A third address of a family is skipped.
        if (seen[family] >= 2) {
            continue;
        }
        // The first address of a family takes index 0 and the second takes STUN_OTHER_ADDRESS;
        // OR-ing in STUN_OTHER_PORT gives each address its alternate-port socket.
        const int other = seen[family]++ == 0 ? 0 : STUN_OTHER_ADDRESS;
        SStunSockets& sockets = setup.m_sockets[family];
        sockets.m_local[other] = address;
        sockets.m_local[other | STUN_OTHER_PORT] = address;
        sockets.m_local[other | STUN_OTHER_PORT].m_port = static_cast<uint16_t>(options.m_stunAltPort);
        setup.m_never.push_back(address);
        // A family is served only once its second address is placed, so a lone address leaves the
        // family off.
        setup.m_serves[family] = seen[family] == 2;
    }
    return setup;
}
