// A requester as the server reads it off a connection, from its address text.
#pragma once

#include <gtest/gtest.h>

#include "base/base_sock.h"
#include "server/peer_address.h"

namespace ndserver {

// The port such a requester has unless one is named.
const uint16_t PEER_PORT = 4242;

inline SPeerAddress Peer(const char* text, uint16_t port = PEER_PORT) {
    USocketAddr addr;
    EXPECT_TRUE(FormatStrToSocketAddr(text, port, &addr)) << text;
    SPeerAddress peer;
    EXPECT_TRUE(ReadPeerAddress(&addr.addr, peer)) << text;
    return peer;
}

}  // namespace ndserver
