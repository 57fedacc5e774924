#pragma once
// The top-level HTTP handler of the agent's one port.

#include "api/context.h"
#include "config/config.h"
#include "http/message.h"
#include "http/server.h"

namespace quillmoss {

// Security headers on every reply, the pages and built-in files, the phone API `phoneAPI`
// behind the pairing guard and the local routes of `c` behind the local one.
http::Handler topHandler(LocalContext& c, http::Handler phoneAPI);
// The access checks of topHandler, for the socket server to apply before reading a body.
Screen accessScreen(Config& cfg);

}  // namespace quillmoss
