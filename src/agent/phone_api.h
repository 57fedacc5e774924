#pragma once
// The /api/ routes of the phone app. The same router serves the LAN (behind the pairing
// guard) and the relay (admitted by the device token), so it never looks at the socket.

#include <string>

#include "agent/mux.h"

namespace quillmoss {

class Agent;

Mux phoneMux(Agent& a);

// The computer's host name less a trailing ".local"; "" when it cannot be read.
std::string deviceName();
std::string trimLocalSuffix(std::string host);

}  // namespace quillmoss
