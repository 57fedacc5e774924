#pragma once
// An agent whose one scan folder is Downloads, with files seeded as pending items, and the
// phone API called in memory as a paired phone would.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "preview/thumbs.h"
#include "support/agent_fixture.h"
#include "util/json.h"

namespace quillmoss::testing {

namespace fs = std::filesystem;

inline std::string errorOf(const http::Response& r) {
  auto j = parseJson(r.body);
  return j && j->is_object() && j->contains("error") ? (*j)["error"].get<std::string>() : "";
}

inline Json bodyOf(const http::Response& r) {
  auto j = parseJson(r.body);
  EXPECT_TRUE(j.ok()) << r.body;
  return j ? *j : Json();
}

inline std::string lastElementOf(const std::string& p) {
  return fs::path(p).filename().string();
}

class PhoneApi : public AgentFixture {
 protected:
  void SetUp() override {
    xdg = std::make_unique<ScopedEnv>("XDG_DATA_HOME", (home / ".xdg").c_str());
    AgentFixture::SetUp();
    downloads = home / "Downloads";
    fs::create_directories(downloads);
    fs::create_directories(home / "Documents");
    ASSERT_TRUE(cfg->Update([&](Config& c) { c.Settings.Roots = {downloads}; }).ok());
  }

  // Thumbnails come from a stand-in renderer, so the tests control which files have one;
  // the move log's clock is the test's when it sets `moveClock`.
  AgentSeams seams() override {
    ThumbRenderers r;
    r.builtin = [](const std::string&, std::string_view, const std::string& out) -> Result<> {
      writeFile(out, "jpeg-bytes");
      return {};
    };
    r.system = [](const std::string&, const std::string&, int) -> Result<> {
      return Error("no preview");
    };
    r.waitingForRender = [](const std::string&) {};
    r.waitingForSlot = [] {};
    AgentSeams s;
    s.renderers = std::move(r);
    s.moverHooks.now = [this] {
      return moveClock ? moveClock() : std::chrono::system_clock::now();
    };
    return s;
  }
  std::function<std::chrono::system_clock::time_point()> moveClock;

  struct Seed {
    std::string name;
    std::string kind;
    int64_t size = 10;
    std::string dir = {};  // Downloads when empty
  };
  // Files really on disk, recorded as pending items; returns their ids in order. One call
  // per test: like a scan, each call forgets the pending items it does not name.
  std::vector<int64_t> seed(const std::vector<Seed>& files) {
    std::vector<Found> found;
    for (const auto& s : files) {
      std::string dir = s.dir.empty() ? downloads : s.dir;
      std::string p = dir + "/" + s.name;
      if (!fs::exists(p)) writeFile(p, std::string(static_cast<size_t>(s.size), 'x'));
      Found f;
      f.Path = p;
      f.Root = lastElementOf(dir);
      f.Kind = s.kind;
      f.Size = s.size;
      f.Mtime = 1'700'000'000;
      found.push_back(std::move(f));
    }
    auto r = agent->store().Sync(found, 1'700'000'000, false);
    EXPECT_TRUE(r.ok()) << r.error().message;
    std::vector<int64_t> ids;
    for (const auto& f : found) ids.push_back(idOf(f.Path));
    return ids;
  }

  http::Response api(const std::string& method, const std::string& target,
                     const std::string& body = "",
                     std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    http::Request req;
    req.method = method;
    EXPECT_TRUE(req.setTarget(target)) << target;
    req.remoteAddr = "127.0.0.1:50000";
    req.headers.set("Host", "127.0.0.1:4848");
    req.headers.set("X-Quillmoss", "1");
    for (auto& [k, v] : headers) req.headers.set(k, v);
    req.body = body;
    http::Response res;
    handler(req, res);
    return res;
  }

  http::Response decide(int64_t id, const std::string& action, const std::string& dest = "") {
    Json j = {{"id", id}, {"action", action}, {"dest", dest}};
    return api("POST", "/api/decide", encodeJson(j));
  }

  std::vector<int64_t> queueIDs(const std::string& query) {
    auto r = api("GET", "/api/queue" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<int64_t> ids;
    const Json body = bodyOf(r);
    for (const auto& it : body["items"]) ids.push_back(it["id"].get<int64_t>());
    return ids;
  }

  std::string trashFiles() { return home / ".xdg/Trash/files"; }

  std::unique_ptr<ScopedEnv> xdg;
  std::string downloads;
};

}  // namespace quillmoss::testing
