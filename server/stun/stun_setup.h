// The STUN service's settings: checked with the other settings, and turned
// into the responder's setup (the four sockets of each family).
#pragma once

#include <string>

#include "server/server_options.h"
#include "server/stun/stun_responder.h"

// The STUN addresses are two of one family or two of each, each a unicast
// address, the two of a family different; the two ports differ. True also
// without STUN addresses; false with a message in error.
bool CheckStunSettings(const SServerOptions& options, std::string& error);

// The setup for options whose STUN settings passed CheckStunSettings: per
// family, the first address given is the primary one (sockets 0 and 2), the
// second the other (1 and 3); ports as set; the STUN addresses never
// answered. Broadcast addresses are not added here.
SStunSetup MakeStunSetup(const SServerOptions& options);
