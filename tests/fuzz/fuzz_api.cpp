// The request bodies and queries that reach the agent from a phone or the dashboard: the
// queue's `n`, `deck`, `sort` and `exclude`, decision and restore bodies, and the settings
// form. The first byte picks the route, the rest is the query or the body. Every answer is a
// JSON reply with a known status; nothing crashes, hangs or leaks.
#include <cstdlib>
#include <fstream>
#include <memory>

#include "agent/agent.h"
#include "config/config.h"
#include "fuzz_support.h"
#include "platform/platform.h"
#include "util/json.h"
#include "util/paths.h"

namespace {

using namespace quillmoss;

void putFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct World {
  std::unique_ptr<Config> cfg;
  std::unique_ptr<Platform> platform;
  std::unique_ptr<Agent> agent;
  http::Handler handler;
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    const std::string home = fuzz::scratch() + "/home";
    (void)makeDirs(home + "/Downloads", 0700);
    (void)makeDirs(home + "/.quillmoss-data", 0700);
    auto cfg = LoadConfig(home + "/.quillmoss-data", home);
    if (!cfg) std::abort();
    w->cfg = std::move(*cfg);
    (void)w->cfg->Update([](Config& c) { c.Demo = true; });
    w->platform = makeLinuxPlatform({.home = home, .exePath = {}});
    auto a = New(*w->cfg, *w->platform, "1.0.0");
    if (!a) std::abort();
    w->agent = std::move(*a);
    w->handler = w->agent->Handler();
    // A few real items, so that decisions and restores reach the mover.
    for (auto name : {"a.pdf", "b.dmg", "notes.txt"}) putFile(home + "/Downloads/" + name, "x");
    w->agent->Scan();
    return w;
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& w = world();
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  http::Request q;
  q.remoteAddr = "127.0.0.1:50000";
  q.headers.set("Host", "127.0.0.1:4848");
  q.headers.set("X-Quillmoss", "1");
  switch (data[0] % 4) {
    case 0:
      q.method = "GET";
      // Only bytes that can stand in a request target; the server refuses the others first.
      for (char& c : rest)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) c = '&';
      if (!q.setTarget("/api/queue?" + rest)) return 0;
      break;
    case 1: q.method = "POST"; q.setTarget("/api/decide"); q.body = rest; break;
    case 2: q.method = "POST"; q.setTarget("/api/bin/restore"); q.body = rest; break;
    case 3: q.method = "POST"; q.setTarget("/local/settings"); q.body = rest; break;
  }
  http::Response r;
  w.handler(q, r);
  if (r.status != 200 && r.status != 400 && r.status != 404 && r.status != 409 && r.status != 410)
    std::abort();
  if (!parseJson(r.body)) std::abort();
  return 0;
}
