/*
 * Answers the phone's hello request with the mode, this computer's name and the agent's version.
 */
#include "agent/phone_api.h"

#include <unistd.h>

#include "agent/agent.h"
#include "util/json_reply.h"

namespace quillmoss {

std::string trimLocalSuffix(std::string host) {
  constexpr std::string_view suffix = ".local";
  // The size test comes first so the subtraction cannot wrap: "mac.local" compares from 9 - 6 = 3
  // and leaves "mac".
  if (host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
    host.resize(host.size() - suffix.size());
  return host;
}

std::string deviceName() {
  char buf[256] = {};
  // The last byte stays zero, so even a cut-off name is terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return trimLocalSuffix(buf);
}

Mux phoneMux(Agent& a) {
  Mux m;
  using P = const RouteParams&;
  // Holds the agent by reference, so it must outlive the mux.
  m.handle("GET /api/hello", [&a](const http::Request&, http::Response& r, P) {
    Json j = Json::object();
    j["mode"] = "lan";
    j["device"] = deviceName();
    j["version"] = a.Version;
    jsonOut(r, j);
  });
  return m;
}

}  // namespace quillmoss
