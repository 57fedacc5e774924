#pragma once
// An Agent on a temporary home and data folder, and in-memory requests to its handler.

#include <memory>
#include <string>

#include "agent/agent.h"
#include "config/config.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "http/message.h"

namespace quillmoss::testing {

class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    data = home.path() + "/.quillmoss-data";
    ASSERT_TRUE(makeDirsForTest(data));
    auto c = LoadConfig(data, home.path());
    ASSERT_TRUE(c.ok()) << c.error().message;
    cfg = std::move(*c);
    platform = makePlatform();
    auto a = New(*cfg, *platform, "1.0.0", seams());
    ASSERT_TRUE(a.ok()) << a.error().message;
    agent = std::move(*a);
    handler = agent->Handler();
  }
  void TearDown() override {
    if (agent) (void)agent->Close();
  }

  static bool makeDirsForTest(const std::string& p);
  // The desktop the agent is given; a test may put its own in front of the Linux one.
  virtual std::unique_ptr<Platform> makePlatform() {
    return makeLinuxPlatform({.home = home.path(), .exePath = {}});
  }

  // Parts of the agent a test replaces; none unless a fixture says so.
  virtual AgentSeams seams() { return {}; }

  // The id of the item at `path`; 0, and a failure, when there is none.
  int64_t idOf(const std::string& path) {
    for (int64_t id = 1; id < 2000; ++id) {
      auto it = agent->store().Get(id);
      if (it && it->Path == path) return id;
    }
    ADD_FAILURE() << "no item for " << path;
    return 0;
  }

  // Up to 30 pending items, oldest first, as the decks read them.
  std::vector<Item> pendingItems() {
    auto q = agent->store().Queue("all", "oldest", 30, {}, 1 << 30, true, agent->nowUnix());
    EXPECT_TRUE(q.ok());
    return q.value_or({});
  }
  // The pending item at `path`; an empty item when there is none.
  Item itemAt(const std::string& path) {
    for (auto& it : pendingItems())
      if (it.Path == path) return it;
    return {};
  }
  // A request from `remote` ("ip:port") with Host `host`.
  http::Response call(const std::string& method, const std::string& target,
                      const std::string& remote = "127.0.0.1:50000",
                      const std::string& host = "127.0.0.1:4848",
                      std::initializer_list<std::pair<std::string, std::string>> headers = {},
                      const std::string& body = "") {
    http::Request req;
    req.method = method;
    EXPECT_TRUE(req.setTarget(target)) << target;
    req.remoteAddr = remote;
    if (!host.empty()) req.headers.set("Host", host);
    for (auto& [k, v] : headers) req.headers.insert(k, v);
    req.body = body;
    http::Response res;
    handler(req, res);
    return res;
  }

  TempDir home;
  std::string data;
  std::unique_ptr<Config> cfg;
  std::unique_ptr<Platform> platform;
  std::unique_ptr<Agent> agent;
  http::Handler handler;
};

inline bool AgentFixture::makeDirsForTest(const std::string& p) {
  return std::system(("mkdir -p -m 700 '" + p + "'").c_str()) == 0;
}

}  // namespace quillmoss::testing
