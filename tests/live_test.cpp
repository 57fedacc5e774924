// Live folders against the real watcher: changes reach the store as a rescan would store
// them, without one.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "scan/scan.h"
#include "store/store.h"
#include "support/phone_fixture.h"
#include "util/log.h"

namespace quillmoss {
namespace {

using testing::bodyOf;
using testing::PhoneApi;
using testing::TempDir;
using testing::waitFor;
using testing::writeFile;
namespace fs = std::filesystem;

// The rows as a rescan decides them, without what only tells when they were found: ids,
// first_seen, is_new, and the time a project or loose folder was measured.
std::vector<std::string> rowsOf(Store& store) {
  std::vector<std::string> out;
  auto lease = store.pool().acquire();
  EXPECT_TRUE(lease.ok());
  if (!lease) return out;
  auto st = (*lease)->prepare(
      "SELECT path, root, kind, size, mtime, status, cloud, "
      "json_remove(project, '$.measured') FROM items ORDER BY path");
  EXPECT_TRUE(st.ok());
  if (!st) return out;
  while (true) {
    auto more = st->step();
    if (!more || !*more) break;
    std::string row;
    for (int c = 0; c < 8; ++c) row += (st->isNull(c) ? "NULL" : st->text(c)) + " | ";
    out.push_back(row);
  }
  return out;
}

class Live : public PhoneApi {
 protected:
  void SetUp() override {
    PhoneApi::SetUp();
    for (const char* r : {"Desktop", "Downloads", "Documents"}) fs::create_directories(home / r);
    ASSERT_TRUE(cfg->Update([&](Config& c) {
                     c.Settings.Roots = {home / "Desktop", home / "Downloads", home / "Documents"};
                   })
                    .ok());
  }
  void TearDown() override {
    stopWatching();
    PhoneApi::TearDown();
  }

  void startWatching() {
    ASSERT_NE(agent->live(), nullptr);
    watching = std::thread([this] { agent->live()->run(stop.token()); });
  }
  void stopWatching() {
    stop.cancel();
    if (watching.joinable()) watching.join();
  }

  // What a first scan of the same folders stores, in a store of its own.
  std::vector<std::string> rescanRows() {
    TempDir dir;
    auto fresh = OpenStore(dir / "state.db");
    EXPECT_TRUE(fresh.ok());
    if (!fresh) return {};
    ScanInputs in;
    in.roots = cfg->Snapshot().Settings.Roots;
    in.binDir = home / "Quillmoss Bin";
    Progress progress;
    Scanner scanner(in, progress);
    std::vector<Found> found = scanner.Scan();
    SyncGuard guard{in.roots, scanner.report().unreadable, scanner.report().truncated};
    EXPECT_TRUE((*fresh)->Sync(found, agent->nowUnix(), false, guard).ok());
    return rowsOf(**fresh);
  }

  // Waits for the store to hold what a rescan would; on time-out, shows the difference.
  void expectSettled(const std::string& what) {
    std::vector<std::string> want, got;
    const bool same = waitFor(
        [&] {
          want = rescanRows();
          got = rowsOf(agent->store());
          return want == got;
        },
        std::chrono::seconds(10));
    if (same) return;
    std::string diff;
    for (const auto& r : want)
      if (std::find(got.begin(), got.end(), r) == got.end()) diff += "\n  missing: " + r;
    for (const auto& r : got)
      if (std::find(want.begin(), want.end(), r) == want.end()) diff += "\n  extra:   " + r;
    ADD_FAILURE() << what << diff;
  }

  // Whether the store has a row for the path, whatever the size of the decks.
  bool stored(const std::string& path) {
    auto lease = agent->store().pool().acquire();
    if (!lease) return false;
    auto st = (*lease)->prepare("SELECT 1 FROM items WHERE path=?");
    if (!st) return false;
    st->bindAll(path);
    auto row = st->step();
    return row && *row;
  }

  size_t pendingCount() {
    auto c = agent->store().Totals(agent->nowUnix());
    return c ? static_cast<size_t>(c->Pending) : 0;
  }

  CancelSource stop;
  std::thread watching;
};

// Random changes of every sort the user makes, checked after each round against a rescan.
TEST_F(Live, ChangesEndAsARescanWouldStoreThem) {
  writeFile(home / "Documents/notes/a.txt", "a");
  writeFile(home / "Documents/notes/deep/b.pdf", std::string(6000, 'b'));
  writeFile(home / "Downloads/setup.dmg", std::string(5000, 'd'));
  writeFile(home / "Downloads/stuff/readme.txt", "r");
  writeFile(home / "Documents/app/package.json", "{}");
  writeFile(home / "Documents/app/src/main.js", "x");
  agent->Scan();
  startWatching();

  // QM_LIVE_SEED replays a failed run.
  const char* given = std::getenv("QM_LIVE_SEED");
  const unsigned seed = given ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const auto pick = [&](const std::vector<fs::path>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  const char* exts[] = {".txt", ".jpg", ".pdf", ".zip", ".dmg", ".js"};
  int serial = 0;
  const auto name = [&](std::string_view stem) {
    return std::string(stem) + std::to_string(++serial) +
           exts[std::uniform_int_distribution<size_t>(0, std::size(exts) - 1)(rng)];
  };
  const auto listing = [&](bool folders) {
    std::vector<fs::path> out;
    for (const char* r : {"Desktop", "Downloads", "Documents"}) {
      if (folders) out.push_back(home / r);
      for (auto it = fs::recursive_directory_iterator(home / r);
           it != fs::recursive_directory_iterator(); ++it)
        if (it->is_directory() == folders && !it->is_symlink()) out.push_back(it->path());
    }
    return out;
  };

  for (int round = 0; round < 6; ++round) {
    std::string done;
    for (int step = 0; step < 6; ++step) {
      const std::vector<fs::path> folders = listing(true);
      const std::vector<fs::path> files = listing(false);
      const int op = std::uniform_int_distribution<int>(0, 8)(rng);
      std::error_code ec;
      switch (op) {
        case 0: {  // create
          writeFile(pick(folders) / name("new"), std::string(100 + serial * 37, 'n'));
          done += " create";
          break;
        }
        case 1: {  // write more
          if (files.empty()) break;
          std::ofstream(pick(files), std::ios::app) << std::string(4096, 'w');
          done += " write";
          break;
        }
        case 2: {  // rename in place
          if (files.empty()) break;
          fs::path f = pick(files);
          fs::rename(f, f.parent_path() / name("renamed"), ec);
          done += " rename";
          break;
        }
        case 3: {  // move to another folder, maybe another root
          if (files.empty()) break;
          fs::path f = pick(files);
          fs::rename(f, pick(folders) / name("moved"), ec);
          done += " move";
          break;
        }
        case 4: {  // delete
          if (files.empty()) break;
          fs::remove(pick(files), ec);
          done += " delete";
          break;
        }
        case 5: {  // a folder with files appears
          fs::path d = pick(folders) / ("dir" + std::to_string(++serial));
          writeFile(d / name("in"), "x");
          writeFile(d / "sub" / name("in"), "y");
          done += " mkdir";
          break;
        }
        case 6: {  // a folder moves, maybe into another root
          if (folders.size() < 4) break;
          fs::path from = pick(folders), to = pick(folders);
          if (from == home / "Desktop" || from == home / "Downloads" || from == home / "Documents")
            break;
          if (to.string().starts_with(from.string())) break;
          fs::rename(from, to / ("moved" + std::to_string(++serial)), ec);
          done += " mvdir(" + from.string() + " -> " + to.string() + ")";
          break;
        }
        case 7: {  // a folder goes with everything in it
          fs::path d = pick(folders);
          if (d == home / "Desktop" || d == home / "Downloads" || d == home / "Documents") break;
          fs::remove_all(d, ec);
          done += " rmdir(" + d.string() + ")";
          break;
        }
        case 8: {  // a project is started, or worked on
          fs::path d = pick(folders);
          writeFile(d / "Cargo.toml", "[package]");
          done += " project(" + d.string() + ")";
          break;
        }
      }
    }
    expectSettled("round " + std::to_string(round) + ":" + done);
  }
  EXPECT_GT(agent->live()->refreshes(), 0);
  EXPECT_EQ(agent->lastScan.load(), agent->store().metaInt("last_scan"))
      << "a change never starts a scan";
}

TEST_F(Live, ARenamedOrDeletedFileIsOneCardOrNone) {
  writeFile(home / "Downloads/report.pdf", "pdf");
  writeFile(home / "Downloads/old.zip", "zip");
  agent->Scan();
  const int64_t scanned = agent->lastScan.load();
  startWatching();

  fs::rename(home / "Downloads/report.pdf", home / "Downloads/report-final.pdf");
  fs::remove(home / "Downloads/old.zip");
  writeFile(home / "Downloads/new.txt", "n");
  ASSERT_TRUE(waitFor([&] { return itemAt(home / "Downloads/new.txt").ID != 0; },
                      std::chrono::seconds(10)));
  EXPECT_NE(itemAt(home / "Downloads/report-final.pdf").ID, 0);
  EXPECT_EQ(itemAt(home / "Downloads/report.pdf").ID, 0);
  EXPECT_EQ(itemAt(home / "Downloads/old.zip").ID, 0);
  EXPECT_TRUE(itemAt(home / "Downloads/new.txt").New) << "after the baseline, a new file is new";
  EXPECT_EQ(pendingCount(), 2u);
  EXPECT_EQ(agent->lastScan.load(), scanned);
}

// Copies that arrive while the agent watches are found without a rescan.
TEST_F(Live, NewCopiesAreFingerprinted) {
  writeFile(home / "Documents/original.bin", std::string(8000, 'c'));
  agent->Scan();
  startWatching();
  writeFile(home / "Downloads/copy.bin", std::string(8000, 'c'));
  const auto copies = [&](const std::string& path) -> int64_t {
    const int64_t id = itemAt(path).ID;
    auto it = id ? agent->store().Get(id) : Result<Item>(Error("none"));
    return it ? it->Dups : 0;
  };
  ASSERT_TRUE(
      waitFor([&] { return copies(home / "Downloads/copy.bin") > 0; }, std::chrono::seconds(10)));
  EXPECT_GT(copies(home / "Documents/original.bin"), 0);
}

// The agent's own moves are on record already: none comes back as a card.
TEST_F(Live, OwnMovesDoNotComeBackAsCards) {
  for (const char* n : {"a.txt", "b.txt", "c.txt", "d.txt"})
    writeFile(fs::path(home / "Downloads") / n, n);
  fs::create_directories(home / "Documents/Filed");
  agent->Scan();
  startWatching();
  ASSERT_EQ(pendingCount(), 4u);

  ASSERT_EQ(decide(idOf(home / "Downloads/a.txt"), "bin").status, 200);
  ASSERT_EQ(decide(idOf(home / "Downloads/b.txt"), "file", "Documents/Filed").status, 200);
  ASSERT_EQ(decide(idOf(home / "Downloads/c.txt"), "keep").status, 200);
  ASSERT_EQ(decide(idOf(home / "Downloads/d.txt"), "bin").status, 200);
  ASSERT_EQ(api("POST", "/api/undo").status, 200);  // d.txt comes back to Downloads
  // Long enough for every folder touched to settle and be read again.
  std::this_thread::sleep_for(LiveFolders::kSettle * 3);
  EXPECT_EQ(pendingCount(), 1u);
  EXPECT_NE(itemAt(home / "Downloads/d.txt").ID, 0);
  EXPECT_EQ(itemAt(home / "Documents/Filed/b.txt").ID, 0);
  const std::vector<std::string> rows = rowsOf(agent->store());
  EXPECT_EQ(rows.size(), 4u) << "no second row for a moved file";
}

// Folders added in the settings while a scan runs are scanned, and watched, right after it.
TEST_F(Live, RootsChangedDuringAScanAreScannedAfterIt) {
  for (int i = 0; i < 20000; ++i)
    writeFile(fs::path(home / "Documents/many") / (std::to_string(i) + ".txt"), "x");
  writeFile(home / "Music/song.mp3", "m");
  std::thread scanning([&] { agent->Scan(); });
  ASSERT_TRUE(waitFor([&] { return agent->progress().Running.load(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(cfg->Update([&](Config& c) { c.Settings.Roots.push_back(home / "Music"); }).ok());
  agent->startScan();  // as the settings route does
  scanning.join();
  ASSERT_TRUE(waitFor([&] { return stored(home / "Music/song.mp3"); }, std::chrono::seconds(30)));
  startWatching();
  writeFile(home / "Music/live.mp3", "l");
  ASSERT_TRUE(waitFor([&] { return stored(home / "Music/live.mp3"); }, std::chrono::seconds(10)));
}

// A root renamed away takes nothing with it, as a rescan would keep its rows until it is
// back; when it is back, what changed meanwhile is found without waiting for the hour.
TEST_F(Live, ARootRenamedAwayDeletesNothingAndIsScannedWhenBack) {
  writeFile(home / "Documents/trip/a.pdf", "a");
  agent->Scan();
  startWatching();
  fs::rename(home / "Documents", home / "Documents.old");
  writeFile(home / "Documents.old/trip/b.pdf", "b");
  std::this_thread::sleep_for(LiveFolders::kSettle * 3);
  EXPECT_NE(itemAt(home / "Documents/trip/a.pdf").ID, 0);
  fs::rename(home / "Documents.old", home / "Documents");
  ASSERT_TRUE(waitFor([&] { return itemAt(home / "Documents/trip/b.pdf").ID != 0; },
                      std::chrono::seconds(15)));
  EXPECT_FALSE(itemAt(home / "Documents/trip/a.pdf").New) << "still the card it was";
}

// A loose folder is measured through and through, dependency folders and all; only a
// project passes over its own.
TEST_F(Live, ALooseFolderIsWatchedThroughAndThrough) {
  writeFile(home / "Downloads/Loose/notes.txt", "n");
  writeFile(home / "Downloads/Loose/node_modules/pre/a.txt", "a");
  agent->Scan();
  startWatching();
  const int64_t before = itemAt(home / "Downloads/Loose").Size;
  ASSERT_GT(before, 0);
  writeFile(home / "Downloads/Loose/node_modules/pre/b.txt", std::string(100, 'b'));
  ASSERT_TRUE(waitFor([&] { return itemAt(home / "Downloads/Loose").Size == before + 100; },
                      std::chrono::seconds(10)));
}

// A scan folder that is a link is read through it, and watched through it too.
TEST_F(Live, ARootThatIsALinkIsWatched) {
  fs::create_directories(home / "elsewhere/Sub");
  ASSERT_TRUE(cfg->Update([&](Config& c) { c.Settings.Roots = {home / "Linked"}; }).ok());
  fs::create_directory_symlink(home / "elsewhere", home / "Linked");
  agent->Scan();
  startWatching();
  writeFile(home / "elsewhere/direct.pdf", "d");
  writeFile(home / "elsewhere/Sub/below.pdf", "b");
  EXPECT_TRUE(waitFor([&] { return itemAt(home / "Linked/direct.pdf").ID != 0; },
                      std::chrono::seconds(10)));
  EXPECT_TRUE(waitFor([&] { return itemAt(home / "Linked/Sub/below.pdf").ID != 0; },
                      std::chrono::seconds(10)));
}

// Past the watch limit a root is left to the hourly rescan, said once in the log.
class LiveAtTheLimit : public Live {
 protected:
  AgentSeams seams() override {
    AgentSeams s = Live::seams();
    s.watch.maxWatches = 4;
    return s;
  }
};

TEST_F(LiveAtTheLimit, ARootFallsBackToRescansWithOneLogLine) {
  for (int i = 0; i < 6; ++i)
    writeFile(fs::path(home / "Documents") / ("d" + std::to_string(i)) / "f.txt", "f");
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  agent->Scan();
  agent->Scan();
  setLogSink(nullptr);
  const auto watchLines = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find("watch: " + (home / "Documents") + ": ") != std::string::npos;
  });
  EXPECT_EQ(watchLines, 1) << ::testing::PrintToString(lines);
  // Desktop and Downloads stay watched; nothing of Documents is.
  EXPECT_EQ(agent->live()->watched(), 2u);

  startWatching();
  writeFile(home / "Desktop/live.txt", "l");
  writeFile(home / "Documents/d0/late.txt", "l");
  ASSERT_TRUE(
      waitFor([&] { return itemAt(home / "Desktop/live.txt").ID != 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(itemAt(home / "Documents/d0/late.txt").ID, 0);
  agent->Scan();
  EXPECT_NE(itemAt(home / "Documents/d0/late.txt").ID, 0);
}

// Events the system could not keep are made good by one full scan.
TEST_F(Live, AnOverflowStartsOneRescan) {
  agent->Scan();
  const int64_t before = agent->store().metaInt("last_scan");
  int64_t queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  // Nobody reads the events yet: the system's queue fills and overflows.
  for (int64_t i = 0; i < queued + 500; ++i)
    std::ofstream(fs::path(home / "Downloads") / ("f" + std::to_string(i) + ".txt")) << "x";
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a new scan writes a new time
  startWatching();
  ASSERT_TRUE(waitFor([&] { return agent->store().metaInt("last_scan") > before; },
                      std::chrono::seconds(60)));
  ASSERT_TRUE(waitFor([&] { return pendingCount() == static_cast<size_t>(queued + 500); },
                      std::chrono::seconds(30)));
}

TEST_F(Live, ChangedRootsAreWatchedAfterTheirScanAndEverythingGoesAtShutdown) {
  fs::create_directories(home / "Pictures/trips");
  agent->Scan();
  startWatching();
  ASSERT_TRUE(cfg->Update([&](Config& c) { c.Settings.Roots = {home / "Pictures"}; }).ok());
  agent->Scan();
  EXPECT_EQ(agent->live()->watched(), 2u);  // Pictures and its one folder
  writeFile(home / "Pictures/trips/beach.jpg", "jpg");
  writeFile(home / "Downloads/ignored.txt", "i");
  ASSERT_TRUE(waitFor([&] { return itemAt(home / "Pictures/trips/beach.jpg").ID != 0; },
                      std::chrono::seconds(10)));
  EXPECT_EQ(itemAt(home / "Downloads/ignored.txt").ID, 0);

  stopWatching();
  ASSERT_TRUE(agent->Close().ok());
  EXPECT_EQ(agent->live()->watched(), 0u);
}

}  // namespace
}  // namespace quillmoss
