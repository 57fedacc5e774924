#include "agent/local_api.h"

#include <thread>

#include "agent/agent.h"
#include "util/json_reply.h"

namespace quillmoss {

Mux localMux(Agent& a) {
  Mux m;
  using P = const RouteParams&;
  m.handle("GET /local/ping", [&a](const http::Request&, http::Response& r, P) {
    Json j = Json::object();
    j["app"] = "quillmoss";
    j["version"] = a.Version;
    jsonOut(r, j);
  });
  m.handle("POST /local/quit", [&a](const http::Request&, http::Response& r, P) {
    jsonOut(r, Json{{"ok", true}});
    // Later, so that the reply reaches the caller before the server shuts down.
    std::thread([&a] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      a.requestQuit();
    }).detach();
  });
  return m;
}

}  // namespace quillmoss
