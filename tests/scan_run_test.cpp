#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "scan/duplicates.h"
#include "support/agent_fixture.h"
#include "util/log.h"
#include "util/timefmt.h"

namespace quillmoss {
namespace {

using testing::AgentFixture;
using testing::TempDir;
using testing::writeFile;

std::string bytes(size_t n, char fill) { return std::string(n, fill); }

TEST(SampleHash, ReadsOnlyTheSizeAndBothEnds) {
  TempDir d;
  auto hashOf = [&](const std::string& name, const std::string& content) {
    writeFile(d / name, content);
    auto h = sampleHash(d / name, static_cast<int64_t>(content.size()));
    EXPECT_TRUE(h.ok()) << name;
    return h.value_or("");
  };
  // 200,000 bytes equal at both ends, different in the middle: one fingerprint.
  std::string a = bytes(200000, 'a'), b = a;
  b[100000] = 'b';
  EXPECT_EQ(hashOf("a", a), hashOf("b", b));
  // 100,000 bytes that differ only after byte 65,536: the end is not sampled.
  std::string c = bytes(100000, 'c'), e = c;
  e[70000] = 'x';
  EXPECT_EQ(hashOf("c", c), hashOf("e", e));
  // A difference in the sampled end of a large file counts.
  std::string f = a;
  f[199999] = 'z';
  EXPECT_NE(hashOf("f", f), hashOf("a2", a));
  // The size is part of the fingerprint.
  EXPECT_NE(hashOf("g", bytes(5000, 'g')), hashOf("h", bytes(5001, 'g')));
  std::string h = hashOf("a3", a);
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);

  EXPECT_FALSE(sampleHash(d / "missing", 10).ok());
}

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
  Item itemAt(const std::string& path) {
    for (auto& it : queue()) if (it.Path == path) return it;
    return {};
  }
  std::vector<Item> queue() {
    auto q = agent->store().Queue("all", "oldest", 30, {}, 1 << 30, true, agent->nowUnix());
    EXPECT_TRUE(q.ok());
    return q.value_or({});
  }
};

TEST_F(ScanRun, FirstScanIsTheBaselineAndLaterFindsAreNew) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  agent->Scan();
  setLogSink(nullptr);
  EXPECT_EQ(queue().size(), 2u);
  for (auto& it : queue()) EXPECT_FALSE(it.New) << it.Path;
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
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(agent->store().Meta("baseline_at"), "");
  EXPECT_FALSE(agent->progress().Running.load());
}

// Files of one size that differ somewhere: only the ones equal throughout are copies.
class Duplicates : public ScanRun {
 protected:
  struct Pair {
    const char* name;
    size_t size;
    long differAt;  // -1: a true copy
  };
  // Writes the two files of a pair into Desktop and Downloads.
  std::pair<std::string, std::string> write(const Pair& p) {
    std::string a = patterned(p.size, p.size), b = a;
    if (p.differAt >= 0) b[static_cast<size_t>(p.differAt)] ^= 1;
    const std::string name = std::string(p.name) + ".bin";
    const std::string one = home / ("Desktop/" + name), two = home / ("Downloads/" + name);
    writeFile(one, a);
    writeFile(two, b);
    return {one, two};
  }
  // Bytes that differ between sizes and along the file, so that no two samples meet by chance.
  static std::string patterned(size_t n, size_t seed) {
    std::string out(n, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& c : out) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    return out;
  }
  bool copies(const std::string& a, const std::string& b) {
    const Item x = itemAt(a), y = itemAt(b);
    EXPECT_NE(x.ID, 0) << a;
    EXPECT_NE(y.ID, 0) << b;
    return x.hash && y.hash && *x.hash == *y.hash;
  }
  // Runs statements on the agent's database from a connection of its own; the first value of
  // the last row read.
  std::string sql(const std::string& text) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((data + "/state.db").c_str(), &db), SQLITE_OK);
    std::string out;
    char* err = nullptr;
    auto first = [](void* o, int, char** v, char**) {
      *static_cast<std::string*>(o) = v[0] ? v[0] : "NULL";
      return 0;
    };
    EXPECT_EQ(sqlite3_exec(db, text.c_str(), first, &out, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
    return out;
  }
  std::set<std::string> duplicatesDeck() {
    auto q = agent->store().Queue("duplicates", "oldest", 30, {}, 1 << 30, true, agent->nowUnix());
    EXPECT_TRUE(q.ok());
    std::set<std::string> out;
    for (auto& it : q.value_or({})) out.insert(it.Path);
    return out;
  }
};

TEST_F(Duplicates, OnlyFilesEqualThroughoutAreCopies) {
  const Pair cases[] = {
      // Equal at both sampled ends, different in the middle.
      {"middle", 200000, 100000},
      // Only the start of a file this size is sampled.
      {"after the start", 100000, 70000},
      // Nor is the end of one of exactly twice the sampled length.
      {"last byte", 131072, 131071},
      {"copy 300 KB", 300000, -1},
      {"copy 1 MiB", 1 << 20, -1},
      // Small enough that the sample is the whole file.
      {"small copy", 6000, -1},
      {"small", 6001, 3000},
  };
  std::set<std::string> wantDeck;
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& c : cases) {
    files.push_back(write(c));
    if (c.differAt < 0) wantDeck.insert({files.back().first, files.back().second});
  }
  agent->Scan();
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(copies(files[i].first, files[i].second), cases[i].differAt < 0);
    EXPECT_EQ(itemAt(files[i].first).Dups, cases[i].differAt < 0 ? 1 : 0);
  }
  EXPECT_EQ(duplicatesDeck(), wantDeck);
}

TEST_F(Duplicates, ACopyFoundLaterJoinsItsGroupWithoutRereadingIt) {
  const Pair pair{"report", 300000, -1};
  auto [a, b] = write(pair);
  // Same size, same sample, another middle: read whole, and no one's copy.
  std::string near = patterned(pair.size, pair.size);
  near[150000] ^= 1;
  writeFile(home / "Desktop/near.bin", near);
  agent->Scan();
  ASSERT_TRUE(copies(a, b));
  EXPECT_FALSE(copies(a, home / "Desktop/near.bin"));
  EXPECT_FALSE(copies(b, home / "Desktop/near.bin"));
  ASSERT_TRUE(itemAt(home / "Desktop/near.bin").hash) << "a meeting sample is read whole";

  // The two are compared already: unreadable now (as long as permissions hold here), they
  // must still keep what the first scan found, since nothing reads them again.
  ::chmod(a.c_str(), 0);
  ::chmod(b.c_str(), 0);
  writeFile(home / "Downloads/third.bin", patterned(pair.size, pair.size));
  agent->Scan();
  ::chmod(a.c_str(), 0644);
  ::chmod(b.c_str(), 0644);
  EXPECT_TRUE(copies(a, home / "Downloads/third.bin"));
  EXPECT_EQ(itemAt(a).Dups, 2);
  EXPECT_FALSE(copies(a, home / "Desktop/near.bin"));

  // An edit leaves the group at once, whatever its new size.
  writeFile(b, patterned(pair.size + 1, 7));
  agent->Scan();
  EXPECT_FALSE(copies(a, b));
  EXPECT_EQ(itemAt(a).Dups, 1);
}

TEST_F(Duplicates, AFileWhoseSampleNobodySharesIsNotReadWhole) {
  auto [a, b] = write({"pair", 300000, -1});
  writeFile(home / "Desktop/other.bin", patterned(300000, 99));
  agent->Scan();
  EXPECT_TRUE(copies(a, b));
  EXPECT_FALSE(itemAt(home / "Desktop/other.bin").hash);
}

// A budget that runs out between the passes, or in the middle of a file, leaves a group
// that is no group yet; never one that is a group without having been read.
TEST_F(Duplicates, AGroupIsNoGroupUntilReadWhole) {
  auto [a, b] = write({"big", 3 << 20, -1});
  auto [c, d] = write({"near", (3 << 20) + 1, 2 << 20});
  agent->Scan();
  ASSERT_TRUE(copies(a, b));
  ASSERT_FALSE(copies(c, d));
  // Back to the state right after the synchronisation.
  sql("UPDATE items SET sample=NULL, hash=NULL");

  Store& store = agent->store();
  const StopCheck never = [] { return false; };
  EXPECT_EQ(sampleCandidates(store, never), 4);
  EXPECT_TRUE(duplicatesDeck().empty()) << "sampled only";

  // A stop that comes while the files are being read.
  std::atomic<int> asked{0};
  verifyCandidates(store, [&] { return ++asked > 3; });
  EXPECT_FALSE(copies(a, b));
  EXPECT_TRUE(duplicatesDeck().empty()) << "stopped half-way";

  verifyCandidates(store, never);
  EXPECT_TRUE(copies(a, b));
  EXPECT_FALSE(copies(c, d));
  EXPECT_EQ(duplicatesDeck(), (std::set<std::string>{a, b}));
}

TEST_F(Duplicates, AFileChangedSinceItWasSampledIsNotCompared) {
  auto [a, b] = write({"grows", 300000, -1});
  agent->Scan();
  ASSERT_TRUE(copies(a, b));
  sql("UPDATE items SET sample=NULL, hash=NULL");
  const StopCheck never = [] { return false; };
  ASSERT_EQ(sampleCandidates(agent->store(), never), 2);
  std::ofstream(b, std::ios::app) << "more";
  verifyCandidates(agent->store(), never);
  EXPECT_FALSE(itemAt(b).hash);
  EXPECT_FALSE(copies(a, b));
  agent->Scan();
  EXPECT_FALSE(copies(a, b));
}

// A kept file stays as it was decided in the table, but one edited since is no copy.
TEST_F(Duplicates, AKeptFileEditedSinceIsNoCopy) {
  auto [a, b] = write({"kept", 300000, -1});
  agent->Scan();
  ASSERT_TRUE(copies(a, b));
  const Item kept = itemAt(a);
  ASSERT_TRUE(agent->store().Decide("kept", "", "", agent->nowUnix(), kept).ok());
  ASSERT_EQ(itemAt(b).Dups, 1);
  std::string edited = patterned(300000, 300000);
  edited[150000] ^= 1;
  writeFile(a, edited);
  struct timeval later[2] = {{kept.Mtime + 10, 0}, {kept.Mtime + 10, 0}};
  ::utimes(a.c_str(), later);
  agent->Scan();
  EXPECT_EQ(itemAt(b).Dups, 0);
  EXPECT_TRUE(duplicatesDeck().empty());
}

// Databases of earlier versions hold samples in `hash`, where they meant duplicates.
TEST_F(Duplicates, AnOldDatabaseStopsOfferingItsFalsePairs) {
  auto [a, b] = write({"copy", 300000, -1});
  auto [c, d] = write({"near", 200000, 100000});
  agent->Scan();
  ASSERT_TRUE(agent->Close().ok());
  agent.reset();
  // What an earlier version left: every sample as the hash, no sample column.
  sql("UPDATE items SET hash=sample WHERE sample IS NOT NULL; ALTER TABLE items DROP COLUMN sample");
  ASSERT_EQ(sql("SELECT COUNT(DISTINCT hash) FROM items WHERE hash IS NOT NULL"), "2");

  auto again = New(*cfg, *platform, "1.0.0", seams());
  ASSERT_TRUE(again.ok()) << again.error().message;
  agent = std::move(*again);
  EXPECT_FALSE(copies(c, d)) << "not offered even before the next scan";
  agent->Scan();
  EXPECT_TRUE(copies(a, b));
  EXPECT_FALSE(copies(c, d));
  EXPECT_EQ(duplicatesDeck(), (std::set<std::string>{a, b}));
}

// An unplugged drive or a moment of denied access must not cost the user their decisions.
TEST_F(ScanRun, AVanishedRootKeepsItsItems) {
  agent->Scan();
  ASSERT_EQ(queue().size(), 2u);
  std::filesystem::rename(home / "Desktop", home / "Desktop-away");
  agent->Scan();
  EXPECT_EQ(queue().size(), 2u);
  // A root the user removed from the settings is dropped.
  ASSERT_TRUE(cfg->Update([&](Config& c) { c.Settings.Roots = {home / "Downloads"}; }).ok());
  agent->Scan();
  EXPECT_EQ(queue().size(), 1u);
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
