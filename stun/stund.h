// NAT classification against the configured STUN servers.
#pragma once

#include "stun/stun_codec.h"

// Classifies the NAT against the primary server and, when that gives no usable
// answer (6 or 7), the fallback server; stores the raw NAT code (0..7) in
// g_NATtype and returns it.
int GetNatType();
// Classifies against one server "host[:port]" from local base port port (0: random).
int stun(char* server, unsigned short port);
bool stunParseServerName(char* name, StunAddress4& addr);
bool stunParseHostName(char* peerName, unsigned int& ip, unsigned short& port, unsigned short defaultPort);
