#pragma once
// The access tests that every route relies on, in one place.

#include <string>
#include <string_view>

#include "http/message.h"

namespace quillmoss {

inline constexpr const char* kLanCookie = "quillmoss_lan";

// This computer's user: a loopback peer of this account AND a loopback Host name. The Host
// check stops a DNS-rebinding page (a foreign name resolving to 127.0.0.1) from reaching the
// dashboard; the account check stops the other users of a shared computer.
bool isLocal(const http::Request& req);
// A phone paired over the LAN: its cookie equals the current LAN token (constant time).
bool lanAuthed(const http::Request& req, std::string_view lanToken);
// Anything but GET/HEAD must carry "X-Quillmoss: 1", which a cross-site form cannot send.
bool csrfOK(const http::Request& req);

// Lengths first, then a comparison whose time does not depend on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);
// The first cookie of that name in the request's Cookie headers.
std::string cookieValue(const http::Request& req, std::string_view name);
// A Host header value that names this computer: 127.0.0.1, localhost or [::1], with no
// port or a port number (and a bare ::1).
bool isLoopbackHost(std::string_view host);
bool isLoopbackIP(std::string_view ip);

}  // namespace quillmoss
