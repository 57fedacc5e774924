#pragma once
// The /local/ routes that the dashboard and a newly started copy use; reachable only from
// this computer (the guard is applied by the top-level handler).

#include <string>
#include <string_view>

#include "agent/mux.h"

namespace quillmoss {

class Agent;

Mux localMux(Agent& a);

// A QR code (level M) of `text` as a 360 x 360 PNG data URI; "" when the text does not fit.
std::string qrDataURI(std::string_view text);
// Whether the sign-in page named by the cloud service may be opened without asking: a
// "/link" page on HTTPS, or on the service's own scheme and host.
bool isLinkPage(const std::string& page, const std::string& cloudBase);

}  // namespace quillmoss
