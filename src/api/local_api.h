#pragma once
// The /local/ routes that the dashboard and a newly started copy use; reachable only from
// this computer (the guard is applied by the top-level handler).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/context.h"
#include "http/mux.h"

namespace quillmoss {

Mux localMux(LocalContext& a);

// The label for an IPv4 address in host order: "Tailscale" inside 100.64.0.0/10, "Same
// Wi-Fi" in the private ranges, "" for any other address.
std::string lanLabel(uint32_t ip);
// The up, non-loopback interfaces' IPv4 addresses that have a label, in the system's order.
std::vector<Address> LANAddresses();

// A QR code (level M) of `text` as a 360 x 360 PNG data URI; "" when the text does not fit.
std::string qrDataURI(std::string_view text);
// Whether the sign-in page named by the cloud service may be opened without asking: a
// "/link" page on HTTPS, or on the service's own scheme and host.
bool isLinkPage(const std::string& page, const std::string& cloudBase);

}  // namespace quillmoss
