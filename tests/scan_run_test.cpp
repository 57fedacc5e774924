#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "support/agent_fixture.h"
#include "util/log.h"
#include "util/timefmt.h"

namespace quillmoss {
namespace {

using testing::AgentFixture;
using testing::TempDir;
using testing::writeFile;

std::string bytes(size_t n, char fill) { return std::string(n, fill); }

TEST(CompactDuration, WritesTheShortNotation) {
  using namespace std::chrono;
  const std::pair<nanoseconds, const char*> cases[] = {
      {nanoseconds(0), "0s"},
      {milliseconds(850), "850ms"},
      {milliseconds(1234), "1.234s"},
      {milliseconds(2346), "2.346s"},
      {milliseconds(123456), "2m3.456s"},
      {seconds(60), "1m0s"},
      {seconds(3600), "1h0m0s"},
      {milliseconds(3723500), "1h2m3.5s"},
      {microseconds(1500), "1.5ms"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(compactDuration(d), want);
}

class ScanRun : public AgentFixture {
 protected:
  void SetUp() override {
    writeFile(home / "Desktop/a.txt", "a");
    writeFile(home / "Downloads/setup.dmg", bytes(5000, 'd'));
    AgentFixture::SetUp();
    // The fixture loaded the defaults before these folders existed; name them now.
    ASSERT_TRUE(cfg->Update([&](Config& c) {
                     c.Settings.Roots = {home / "Desktop", home / "Downloads"};
                   }).ok());
  }
};

TEST_F(ScanRun, FirstScanIsTheBaselineAndLaterFindsAreNew) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  agent->Scan();
  setLogSink(nullptr);
  EXPECT_EQ(pendingItems().size(), 2u);
  for (auto& it : pendingItems()) EXPECT_FALSE(it.New) << it.Path;
  std::string baseline = agent->store().Meta("baseline_at");
  EXPECT_FALSE(baseline.empty());
  EXPECT_GT(agent->lastScan.load(), 0);
  EXPECT_FALSE(agent->store().Meta("last_scan").empty());
  EXPECT_FALSE(agent->progress().Running.load());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("scan: 2 found, 2 new, 0 gone in "), std::string::npos) << lines.back();

  writeFile(home / "Desktop/b.txt", "b");
  agent->Scan();
  EXPECT_TRUE(itemAt(home / "Desktop/b.txt").New);
  EXPECT_FALSE(itemAt(home / "Desktop/a.txt").New);
  EXPECT_EQ(agent->store().Meta("baseline_at"), baseline);
}

TEST_F(ScanRun, ASecondScanReturnsAtOnceWhileOneRuns) {
  std::unique_lock held(agent->scanMu);
  agent->Scan();
  EXPECT_TRUE(pendingItems().empty());
  EXPECT_EQ(agent->store().Meta("baseline_at"), "");
  EXPECT_FALSE(agent->progress().Running.load());
}

// How far the calling thread gives way to others: its own nice value on Linux; on macOS 1 in
// the background state, 0 out of it.
int yielding() {
#ifdef __APPLE__
  return ::getpriority(PRIO_DARWIN_THREAD, 0) != 0 ? 1 : 0;
#else
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
#endif
}

// Nobody waits for a scan, so it gives way to everything else; but only the thread that
// runs it does, never the threads that answer requests.
TEST_F(ScanRun, AScanYieldsWithoutSlowingTheRestOfTheProcess) {
  const int before = yielding();
  int scanning = before;
  std::thread t([&] {
    agent->Scan();
    scanning = yielding();
  });
  t.join();
  EXPECT_EQ(pendingItems().size(), 2u);
#ifdef __APPLE__
  EXPECT_EQ(scanning, 1);
#else
  EXPECT_EQ(scanning, std::max(before, 10));
#endif
  EXPECT_EQ(yielding(), before);
}

// Files of one size that differ somewhere: only the ones equal throughout are copies.
// An unplugged drive or a moment of denied access must not cost the user their decisions.
TEST_F(ScanRun, AVanishedRootKeepsItsItems) {
  agent->Scan();
  ASSERT_EQ(pendingItems().size(), 2u);
  std::filesystem::rename(home / "Desktop", home / "Desktop-away");
  agent->Scan();
  EXPECT_EQ(pendingItems().size(), 2u);
  // A root the user removed from the settings is dropped.
  ASSERT_TRUE(cfg->Update([&](Config& c) { c.Settings.Roots = {home / "Downloads"}; }).ok());
  agent->Scan();
  EXPECT_EQ(pendingItems().size(), 1u);
}

TEST_F(ScanRun, DecisionsOutliveARootThatWasOutOfReachForAScan) {
  struct Case {
    const char* name;
    std::function<void()> away, back;
  } cases[] = {
      {"root gone (an unplugged drive)",
       [&] { std::filesystem::rename(home / "Desktop", home / "Desktop-away"); },
       [&] { std::filesystem::rename(home / "Desktop-away", home / "Desktop"); }},
      {"root unreadable (an unanswered privacy prompt)",
       [&] { ::chmod((home / "Desktop").c_str(), 0); },
       [&] { ::chmod((home / "Desktop").c_str(), 0755); }},
  };
  agent->Scan();
  const Item a = itemAt(home / "Desktop/a.txt");
  ASSERT_NE(a.ID, 0);
  ASSERT_TRUE(agent->store().Decide("kept", "", "", agent->nowUnix(), a).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.away();
    if (::access((home / "Desktop").c_str(), R_OK) == 0 &&
        std::filesystem::exists(home / "Desktop")) {
      c.back();
      continue;  // the superuser reads everything
    }
    agent->Scan();
    c.back();
    agent->Scan();
    auto still = agent->store().Get(a.ID);
    ASSERT_TRUE(still.ok());
    EXPECT_EQ(still->Status, "kept");
    EXPECT_EQ(itemAt(home / "Desktop/a.txt").ID, 0) << "a kept file never comes back as a card";
  }
}

}  // namespace
}  // namespace quillmoss

namespace quillmoss {
namespace {

TEST_F(ScanRun, TrimsThePreviewCacheAfterASuccessfulScan) {
  const std::string previews = data + "/previews";
  ASSERT_EQ(agent->thumbs().Dir(), previews);
  // 800 MiB and one byte of pictures, oldest first by number.
  for (int i = 0; i < 8; ++i)
    testing::writeSparseFile(previews + "/old" + std::to_string(i) + ".jpg", 104'857'600,
                             1'600'000'000 + i);
  testing::writeSparseFile(previews + "/new.jpg", 1, 1'700'000'000);
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(previews))
      out.insert(e.path().filename());
    return out;
  };
  const auto all = names();
  {
    // A scan that never ran leaves the cache alone.
    std::unique_lock held(agent->scanMu);
    agent->Scan();
  }
  EXPECT_EQ(names(), all);
  agent->Scan();
  EXPECT_EQ(names(), (std::set<std::string>{"old3.jpg", "old4.jpg", "old5.jpg", "old6.jpg",
                                             "old7.jpg", "new.jpg"}));
}

TEST_F(ScanRun, LoopRescansOnlyWhenTheLastScanIsOverAnHourOld) {
  using namespace std::chrono;
  const int64_t t0 = 1'800'000'000;
  agent->lastScan = t0;
  agent->tick(CancelToken(), system_clock::time_point(seconds(t0 + 3600)));
  EXPECT_EQ(agent->store().Meta("baseline_at"), "");
  agent->tick(CancelToken(), system_clock::time_point(seconds(t0 + 3601)));
  EXPECT_NE(agent->store().Meta("baseline_at"), "");
}

}  // namespace
}  // namespace quillmoss
