// The agent killed with SIGKILL in the middle of a burst of decisions from several phones:
// after a restart and a rescan every file is exactly once at its place, in the bin with a
// standing action, or in the folder it was filed into, and the move log agrees.

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "support/test_support.h"
#include "util/json.h"

namespace quillmoss {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr int kFiles = 300;
constexpr int kClients = 6;
constexpr int kBurst = 500;
constexpr int kRounds = 4;

class Crash : public ::testing::Test {
 protected:
  std::unique_ptr<Child> start() {
    auto c = std::make_unique<Child>(
        std::vector<std::string>{QM_BINARY, "--demo", home.path(), "--port", std::to_string(port)},
        std::vector<std::pair<std::string, std::string>>{{"HOME", home.path()},
                                                         {"QUILLMOSS_NO_BROWSER", "1"},
                                                         {"XDG_DATA_HOME", home / "xdg"},
                                                         {"QUILLMOSS_CLOUD", "\x01unset"}},
        logs.path());
    // Until this process's own scan is over: the rescan after a kill is part of what is
    // checked.
    EXPECT_TRUE(waitFor(
        [&] {
          auto r = localCall("GET", port, "/api/status");
          if (r.status != 200) return false;
          const Json st = Json::parse(r.body);
          return st["scan_files"].get<int64_t>() > 0 && !st["scanning"].get<bool>();
        },
        std::chrono::seconds(30)))
        << c->err();
    return c;
  }
  LocalReply post(const std::string& path, const Json& body) {
    return localCall("POST", port, path, {{"X-Quillmoss", "1"}, {"Content-Type", "application/json"}},
                     body.dump());
  }
  std::vector<int64_t> pendingIDs() {
    auto r = localCall("GET", port, "/api/queue?deck=all&sort=oldest&n=30");
    std::vector<int64_t> ids;
    if (r.status != 200) return ids;
    const Json reply = Json::parse(r.body);
    for (const auto& it : reply["items"]) ids.push_back(it["id"].get<int64_t>());
    return ids;
  }

  void burstThenKill(Child& agent, int killAfter, int round) {
    std::atomic<int> sent{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        std::mt19937 rng(round * kClients + c);
        while (!stop && sent < kBurst) {
          auto ids = pendingIDs();
          int roll = static_cast<int>(rng() % 10);
          if (roll == 0) {
            post("/api/undo", Json::object());
          } else if (!ids.empty()) {
            int64_t id = ids[rng() % ids.size()];
            Json d = {{"id", id}, {"action", roll < 6 ? "bin" : "file"}, {"dest", "Documents/Filed"}};
            if (roll >= 6 && roll < 8) d["action"] = "keep";
            post("/api/decide", d);
          }
          ++sent;
        }
      });
    }
    EXPECT_TRUE(waitFor([&] { return sent >= killAfter; }, std::chrono::seconds(60)));
    agent.signal(SIGKILL);
    (void)agent.wait();
    stop = true;
    for (auto& t : clients) t.join();
  }

  TempDir home, logs;
  int port = freePort();
};

TEST_F(Crash, KillDuringABurstOfDecisionsLosesAndDuplicatesNothing) {
  for (int i = 0; i < kFiles; ++i)
    writeFile(home / ("Downloads/f-" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
  auto agent = start();

  // Several phones bin, file and undo as fast as the agent answers; the kill comes at a
  // different point of each burst, so that it lands inside a move now and then.
  std::mt19937 when(kRounds);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    burstThenKill(*agent, kBurst / 5 + static_cast<int>(when() % (kBurst * 3 / 5)), round);
    agent = start();  // its start-up scan is the rescan
  }

  // Where each file is now.
  std::map<std::string, std::vector<std::string>> where;
  for (const auto& e : fs::recursive_directory_iterator(home.path())) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.rfind("f-", 0) == 0) where[name].push_back(e.path().string());
  }
  auto bin = Json::parse(localCall("GET", port, "/api/bin").body);
  std::map<std::string, int> standing;  // file name in the bin → standing binned actions
  for (const auto& it : bin["items"]) standing[it["name"].get<std::string>()]++;

  const std::string log = readFileText(home / "Quillmoss Bin/_moved.csv");
  int inBin = 0, filed = 0, home_ = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f-" + std::to_string(i) + ".txt";
    ASSERT_EQ(where[name].size(), 1u) << name << " must be in exactly one place";
    const std::string at = where[name][0];
    if (at == home / ("Downloads/" + name)) {
      ++home_;
    } else if (at == home / ("Quillmoss Bin/" + name)) {
      ++inBin;
      EXPECT_EQ(standing[name], 1) << name << " is in the bin with a standing action";
      EXPECT_NE(log.find("," + at), std::string::npos) << name << " moved into the bin is logged";
    } else {
      ++filed;
      EXPECT_EQ(at, home / ("Documents/Filed/" + name));
      EXPECT_NE(log.find("," + at), std::string::npos) << name << " filed is logged";
    }
  }
  EXPECT_EQ(bin["items"].size(), static_cast<size_t>(inBin)) << "no standing action without its file";
  EXPECT_GT(inBin + filed, 0) << "the burst did move files";
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0);
  (void)home_;
}

}  // namespace
}  // namespace quillmoss
