#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "store/store.h"
#include "support/store_fixture.h"
#include "util/json.h"

namespace quillmoss {
namespace {

namespace fs = std::filesystem;
using testing::Rows;
using testing::writeFile;

// Every synchronisation test runs twice: with all findings at once, and fed in small
// batches through a SyncRun. Both must leave the same table and report the same counts.
enum class Feed { whole, batches };

void PrintTo(Feed f, std::ostream* os) { *os << (f == Feed::whole ? "whole" : "batches"); }

class SyncTest : public testing::StoreFixture, public ::testing::WithParamInterface<Feed> {
 protected:
  std::string home() const { return tmp.path() + "/home"; }

  // Creates a file under the home folder and returns its absolute path.
  std::string file(const std::string& rel) {
    std::string p = home() + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    writeFile(p, "x");
    return p;
  }

  static Found F(const std::string& path, int64_t size, int64_t mtime,
                 const std::string& kind = "document", const std::string& root = "Desktop") {
    Found f;
    f.Path = path;
    f.Root = root;
    f.Kind = kind;
    f.Size = size;
    f.Mtime = mtime;
    return f;
  }

  Result<SyncCounts> sync(const std::vector<Found>& findings, int64_t start, bool markNew,
                          const SyncGuard& guard = {}) {
    if (GetParam() == Feed::whole) return store->Sync(findings, start, markNew, guard);
    auto run = store->beginSync(start, markNew);
    if (!run) return run.error();
    for (size_t i = 0; i < findings.size(); i += 2) {
      size_t end = std::min(findings.size(), i + 2);
      run->add(std::vector<Found>(findings.begin() + static_cast<long>(i),
                                  findings.begin() + static_cast<long>(end)));
    }
    return run->finish(guard);
  }

  void syncOk(const std::vector<Found>& findings, int64_t start, bool markNew,
              const SyncGuard& guard = {}) {
    auto r = sync(findings, start, markNew, guard);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  void setStatus(const std::string& path, const std::string& status) {
    exec("UPDATE items SET status='" + status + "' WHERE path='" + path + "'");
  }

  std::set<std::string> paths() {
    std::set<std::string> out;
    for (auto& r : rows("SELECT path FROM items")) out.insert(r[0]);
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(Feeds, SyncTest, ::testing::Values(Feed::whole, Feed::batches),
                         [](const auto& info) {
                           return info.param == Feed::whole ? std::string("Whole")
                                                            : std::string("Batches");
                         });

void expectCounts(const Result<SyncCounts>& r, int64_t found, int64_t added, int64_t gone) {
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->found, found);
  EXPECT_EQ(r->added, added);
  EXPECT_EQ(r->gone, gone);
}

TEST_P(SyncTest, NewFlagFollowsTheBaselineAndIsNeverCleared) {
  std::string a = file("Desktop/a.txt"), b = file("Desktop/b.txt");
  expectCounts(sync({F(a, 1, 100), F(b, 2, 200, "photo", "Downloads")}, 1000, false), 2, 2, 0);
  EXPECT_EQ(rows("SELECT path, root, kind, size, mtime, first_seen, is_new, cloud, status, hash, "
                 "hash_mtime, snooze_until, ai, project FROM items ORDER BY path"),
            (Rows{{a, "Desktop", "document", "1", "100", "1000", "0", "0", "pending", "NULL",
                   "NULL", "0", "NULL", "NULL"},
                  {b, "Downloads", "photo", "2", "200", "1000", "0", "0", "pending", "NULL",
                   "NULL", "0", "NULL", "NULL"}}));

  std::string c = file("Desktop/c.txt");
  expectCounts(sync({F(a, 1, 100), F(b, 2, 200, "photo", "Downloads"), F(c, 3, 300)}, 2000, true),
               3, 1, 0);
  // A later scan without the flag does not clear it either.
  expectCounts(sync({F(a, 1, 100), F(b, 2, 200, "photo", "Downloads"), F(c, 3, 300)}, 3000, false),
               3, 0, 0);
  EXPECT_EQ(rows("SELECT path, first_seen, is_new FROM items ORDER BY path"),
            (Rows{{a, "1000", "0"}, {b, "1000", "0"}, {c, "2000", "1"}}));
}

// A pending row takes every refreshed column; a refresh that changes one column only must
// not be mistaken for "nothing changed".
TEST_P(SyncTest, PendingRowFollowsTheDiskInPlace) {
  ProjectInfo pi{.Files = 3, .Bytes = 10, .DepsBytes = 2, .LastChange = 90, .Git = true,
                 .Measured = 1000};
  const std::pair<const char*, std::function<void(Found&)>> cases[] = {
      {"size", [](Found& f) { f.Size = 11; }},
      {"mtime", [](Found& f) { f.Mtime = 101; }},
      {"cloud", [](Found& f) { f.Cloud = true; }},
      {"kind", [](Found& f) { f.Kind = "other"; }},
      {"root", [](Found& f) { f.Root = "Downloads"; }},
      {"project added", [&](Found& f) { f.Project = pi; }},
      {"nothing", [](Found&) {}},
  };
  int n = 0;
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    std::string p = file("Desktop/case" + std::to_string(n++));
    Found f = F(p, 10, 100);
    syncOk({f}, 1000, true);
    std::string id = one("SELECT id FROM items WHERE path='" + p + "'");
    ASSERT_TRUE(store->SetHash(std::stoll(id), "h", 100).ok());

    change(f);
    expectCounts(sync({f}, 2000, false), 1, 0, 0);
    std::string project = f.Project ? encodeJson(f.Project->toJson()) : "NULL";
    // New content is nobody's copy until it has been compared again.
    const char* hash = f.Size == 10 && f.Mtime == 100 ? "h" : "NULL";
    EXPECT_EQ(rows("SELECT id, size, mtime, cloud, kind, root, project, first_seen, is_new, hash, "
                   "sample, hash_mtime FROM items"),
              (Rows{{id, std::to_string(f.Size), std::to_string(f.Mtime), f.Cloud ? "1" : "0",
                     f.Kind, f.Root, project, "1000", "1", hash, hash, "100"}}));
  }
}

TEST_P(SyncTest, ProjectMeasurementsAreRewrittenAndRemoved) {
  std::string p = file("Documents/proj/x");
  Found f = F(p, 10, 100, "project", "Documents");
  f.Project = ProjectInfo{.Files = 1, .Bytes = 10, .LastChange = 100, .Measured = 1000};
  const std::string canonical = encodeJson(f.Project->toJson());
  syncOk({f}, 1000, false);
  EXPECT_EQ(one("SELECT project FROM items"), canonical);

  // The same measurements written differently are still rewritten in the one form.
  exec("UPDATE items SET project=' " + canonical + "'");
  syncOk({f}, 2000, false);
  EXPECT_EQ(one("SELECT project FROM items"), canonical);

  f.Project.reset();
  syncOk({f}, 3000, false);
  EXPECT_EQ(one("SELECT project FROM items"), "NULL");
}

// A path found twice: the later finding is what stays, even when it repeats the stored
// values and the earlier one changed them.
TEST_P(SyncTest, LaterFindingOfTheSamePathWins) {
  std::string p = file("Desktop/twice");
  syncOk({F(p, 20, 100)}, 1000, false);
  expectCounts(sync({F(p, 10, 100), F(p, 20, 100)}, 2000, false), 2, 0, 0);
  EXPECT_EQ(one("SELECT size FROM items"), "20");
}

TEST_P(SyncTest, ModifiedFileLeavesItsGroupAndBecomesAHashCandidateAgain) {
  std::string a = file("Desktop/a.bin"), b = file("Desktop/b.bin");
  syncOk({F(a, 5000, 100), F(b, 5000, 100)}, 1000, false);
  for (auto& r : rows("SELECT id FROM items")) ASSERT_TRUE(store->SetHash(std::stoll(r[0]), "h", 100).ok());
  auto none = store->HashCandidates(10);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  syncOk({F(a, 5000, 200), F(b, 5000, 100)}, 2000, false);
  auto again = store->HashCandidates(10);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].Path, a);
  EXPECT_EQ((*again)[0].Mtime, 200);
  EXPECT_EQ((*again)[0].hash, std::nullopt);
}

TEST_P(SyncTest, RowsNotFoundAreDeletedByStatus) {
  std::string p = file("Desktop/p"), k = file("Desktop/k"), b = file("Desktop/b"),
              l = file("Desktop/l");
  syncOk({F(p, 1, 1), F(k, 1, 1), F(b, 1, 1), F(l, 1, 1)}, 1000, false);
  setStatus(k, "kept");
  setStatus(b, "binned");
  setStatus(l, "filed");
  // Only the pending row counts as gone; the kept one goes too, binned and filed stay.
  expectCounts(sync({}, 2000, false), 0, 0, 1);
  EXPECT_EQ(paths(), (std::set<std::string>{b, l}));
}

TEST_P(SyncTest, DecidedRowsAreNotTouchedByAScan) {
  std::string k = file("Desktop/k"), b = file("Desktop/b");
  syncOk({F(k, 1, 1), F(b, 1, 1)}, 1000, false);
  setStatus(k, "kept");
  setStatus(b, "binned");
  const Rows before = itemsTable();
  expectCounts(sync({F(k, 9, 9, "other", "Downloads"), F(b, 9, 9)}, 2000, true), 2, 0, 0);
  EXPECT_EQ(itemsTable(), before);
}

TEST_P(SyncTest, RenameOutsideTheProgramIsGoneAndNew) {
  std::string a = file("Desktop/a.txt");
  syncOk({F(a, 1, 100)}, 1000, false);
  std::string oldId = one("SELECT id FROM items");
  std::string a2 = home() + "/Desktop/renamed.txt";
  fs::rename(a, a2);
  expectCounts(sync({F(a2, 1, 100)}, 2000, true), 1, 1, 1);
  EXPECT_EQ(rows("SELECT path, first_seen, is_new FROM items"), (Rows{{a2, "2000", "1"}}));
  EXPECT_NE(one("SELECT id FROM items"), oldId);
}

TEST_P(SyncTest, FindingThatVanishedBeforeInsertIsSkipped) {
  std::string here = file("Desktop/here");
  std::string gone = home() + "/Desktop/gone";
  // Existence is checked without following the link: a dangling link is still there.
  std::string link = home() + "/Desktop/link";
  ASSERT_EQ(::symlink((home() + "/nowhere").c_str(), link.c_str()), 0);
  expectCounts(sync({F(here, 1, 1), F(gone, 1, 1), F(link, 1, 1)}, 1000, false), 3, 2, 0);
  EXPECT_EQ(paths(), (std::set<std::string>{here, link}));
}

// Enough findings in one folder that its names are read at once rather than asked after
// one by one: the answers must be the same.
TEST_P(SyncTest, FindingsThatVanishedFromABusyFolderAreSkipped) {
  std::vector<Found> findings;
  std::set<std::string> kept;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "Desktop/busy/f" + std::to_string(i);
    // Every third file is gone by the time of the insert; one is a dangling link.
    if (i % 3 == 1) {
      findings.push_back(F(home() + "/" + name, 1, 1));
      continue;
    }
    const std::string p = i == 6 ? home() + "/" + name : file(name);
    if (i == 6) {
      fs::create_directories(home() + "/Desktop/busy");
      ASSERT_EQ(::symlink((home() + "/nowhere").c_str(), p.c_str()), 0);
    }
    findings.push_back(F(p, 1, 1));
    kept.insert(p);
  }
  // A folder that is gone altogether, and a file elsewhere between the busy folder's files.
  for (int i = 0; i < 5; ++i)
    findings.push_back(F(home() + "/Desktop/gone/f" + std::to_string(i), 1, 1));
  const std::string lone = file("Documents/lone");
  findings.insert(findings.begin() + 4, F(lone, 1, 1));
  kept.insert(lone);
  expectCounts(sync(findings, 1000, false), static_cast<int64_t>(findings.size()),
               static_cast<int64_t>(kept.size()), 0);
  EXPECT_EQ(paths(), kept);
}

// The failing statement is placed early, in the middle and at the very end of the work;
// whichever it is, the table afterwards is exactly what it was.
TEST_P(SyncTest, FailingStatementLeavesTheTableUnchanged) {
  std::string p1 = file("Desktop/p1"), p2 = file("Desktop/p2"), k = file("Desktop/k"),
              n1 = file("Desktop/n1"), n2 = file("Desktop/n2");
  syncOk({F(p1, 1, 1), F(p2, 1, 1), F(k, 1, 1)}, 1000, false);
  setStatus(k, "kept");
  const std::vector<Found> findings = {F(p1, 2, 2), F(n1, 1, 1), F(n2, 1, 1)};

  const std::pair<const char*, std::string> triggers[] = {
      {"update", "BEFORE UPDATE ON items WHEN NEW.path='" + p1 + "'"},
      {"insert", "BEFORE INSERT ON items WHEN NEW.path='" + n2 + "'"},
      {"delete", "BEFORE DELETE ON items WHEN OLD.path='" + p2 + "'"},
  };
  for (const auto& [name, when] : triggers) {
    SCOPED_TRACE(name);
    const Rows before = itemsTable();
    exec("CREATE TRIGGER fail_once " + when + " BEGIN SELECT RAISE(ABORT, 'injected'); END");
    auto r = sync(findings, 2000, true);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("injected"), std::string::npos) << r.error().message;
    exec("DROP TRIGGER fail_once");
    EXPECT_EQ(itemsTable(), before);
  }
  expectCounts(sync(findings, 2000, true), 3, 2, 1);
}

// A first scan fills the indexes once its rows are in: afterwards they are the same
// indexes, holding every row, and a failure on the way leaves table and indexes as they were.
TEST_P(SyncTest, ABulkLoadLeavesTheIndexesWhole) {
  const std::string kept = file("Desktop/kept");
  syncOk({F(kept, 1, 1)}, 500, false);
  setStatus(kept, "kept");
  std::vector<Found> findings = {F(kept, 1, 1)};
  for (int i = 0; i < 1200; ++i)
    findings.push_back(F(file("Documents/f" + std::to_string(i)), 5000, 1,
                         i % 3 ? "document" : "photo"));
  const std::string indexes =
      "SELECT name, sql FROM sqlite_master WHERE type='index' ORDER BY name";
  const Rows before = rows(indexes), table = itemsTable();
  ASSERT_GE(before.size(), 4u);

  exec("CREATE TRIGGER fail_once BEFORE INSERT ON items WHEN NEW.path='" +
       findings.back().Path + "' BEGIN SELECT RAISE(ABORT, 'injected'); END");
  EXPECT_FALSE(sync(findings, 1000, false).ok());
  exec("DROP TRIGGER fail_once");
  EXPECT_EQ(rows(indexes), before);
  EXPECT_EQ(itemsTable(), table);

  expectCounts(sync(findings, 1000, false), 1201, 1200, 0);
  EXPECT_EQ(rows(indexes), before);
  EXPECT_EQ(one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(one("SELECT COUNT(*) FROM items INDEXED BY items_status WHERE status='pending' AND "
                "kind='photo'"),
            "400");
  EXPECT_EQ(one("SELECT COUNT(*) FROM items INDEXED BY items_status WHERE status='kept'"), "1");
}

TEST_P(SyncTest, UnreadableFolderProtectsRowsUnderIt) {
  const std::string locked = home() + "/Documents/locked";
  std::string a = file("Documents/locked/a"), b = file("Documents/locked/sub/b"),
              c = file("Documents/lockedX/c"), d = file("Documents/other/d"),
              e = file("Documents/other/e");
  syncOk({F(a, 1, 1), F(b, 1, 1), F(locked, 1, 1, "project"), F(c, 1, 1), F(d, 1, 1),
          F(e, 1, 1)},
         1000, false);
  setStatus(b, "kept");
  setStatus(e, "kept");

  SyncGuard guard{.roots = {home() + "/Documents"}, .unreadable = {locked + "/"}};
  // Nothing found at all: only what lies under the unreadable folder (the folder's own
  // row included) survives; a sibling whose name merely begins the same does not.
  expectCounts(sync({}, 2000, false, guard), 0, 0, 2);
  EXPECT_EQ(paths(), (std::set<std::string>{a, b, locked}));

  // Letter case does not matter, as on the disks the program runs on.
  std::string upper = locked;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  expectCounts(sync({}, 3000, false, SyncGuard{.unreadable = {upper}}), 0, 0, 0);
  EXPECT_EQ(paths().size(), 3u);

  // Once the folder can be read again, what is really gone goes.
  expectCounts(sync({F(a, 1, 1)}, 4000, false, SyncGuard{.roots = guard.roots}), 1, 0, 1);
  EXPECT_EQ(paths(), (std::set<std::string>{a}));
}

TEST_P(SyncTest, TruncatedWalkProtectsRowsUnderRootsOnly) {
  const std::string desktop = home() + "/Desktop", downloads = home() + "/Downloads";
  std::string a = file("Desktop/a"), b = file("Downloads/b"), c = file("Old/c"),
              d = file("Old/d"), e = file("Desktop2/e");
  struct Case {
    bool truncated;
    std::set<std::string> left;
    int64_t gone;
  };
  const Case cases[] = {
      // The walk stopped early: what it did not reach under a root is unknown, but a root
      // the user removed from the settings is no longer scanned at all.
      {true, {a, b}, 2},
      {false, {}, 3},
  };
  for (const Case& c_ : cases) {
    SCOPED_TRACE(c_.truncated);
    exec("DELETE FROM items");
    syncOk({F(a, 1, 1), F(b, 1, 1), F(c, 1, 1), F(d, 1, 1), F(e, 1, 1)}, 1000, false);
    setStatus(b, "kept");
    setStatus(d, "kept");
    SyncGuard guard{.roots = {desktop, downloads}, .truncated = c_.truncated};
    expectCounts(sync({}, 2000, false, guard), 0, 0, c_.gone);
    EXPECT_EQ(paths(), c_.left);
  }
}

class SyncRunTest : public testing::StoreFixture {
 protected:
  std::string file(const std::string& rel) {
    std::string p = tmp.path() + "/home/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    writeFile(p, "x");
    return p;
  }
  static Found F(const std::string& path, int64_t size) {
    Found f;
    f.Path = path;
    f.Root = "Desktop";
    f.Kind = "document";
    f.Size = size;
    f.Mtime = 1;
    return f;
  }
};

TEST_F(SyncRunTest, RunWithoutFinishChangesNothing) {
  std::string a = file("Desktop/a"), b = file("Desktop/b");
  ASSERT_TRUE(store->Sync({F(a, 1)}, 1000, false).ok());
  const Rows before = itemsTable();
  {
    auto run = store->beginSync(2000, true);
    ASSERT_TRUE(run.ok()) << run.error().message;
    run->add({F(b, 1)});
  }
  EXPECT_EQ(itemsTable(), before);
}

TEST_F(SyncRunTest, FinishesOnce) {
  auto run = store->beginSync(1000, false);
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run->finish().ok());
  EXPECT_FALSE(run->finish().ok());
}

// The walk may take minutes; a decision made on the phone meanwhile must not wait for it.
TEST_F(SyncRunTest, WalkDoesNotHoldTheWriteLock) {
  std::string a = file("Desktop/a");
  auto run = store->beginSync(1000, false);
  ASSERT_TRUE(run.ok());
  run->add({F(a, 1)});
  sqlite3_busy_timeout(raw, 0);
  exec("BEGIN IMMEDIATE; INSERT INTO meta(k,v) VALUES('during','1'); COMMIT");
  auto r = run->finish();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->added, 1);
}

// Rows changed by other writers while the walk ran are judged as they are at the end.
TEST_F(SyncRunTest, ChangesCommittedDuringTheWalkAreRespected) {
  std::string p = file("Desktop/p"), q = file("Desktop/q"), r = file("Desktop/r");
  ASSERT_TRUE(store->Sync({F(p, 1), F(q, 1)}, 1000, false).ok());

  auto run = store->beginSync(2000, true);
  ASSERT_TRUE(run.ok());
  run->add({F(p, 1), F(q, 5)});
  // Meanwhile q is binned, and an undo puts a row back at r.
  exec("UPDATE items SET status='binned' WHERE path='" + q + "'");
  exec("INSERT INTO items(path,root,kind,size,mtime,first_seen) VALUES('" + r +
       "','Desktop','document',1,1,500)");
  run->add({F(r, 7)});
  auto res = run->finish();
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->found, 3);
  EXPECT_EQ(res->added, 0);
  EXPECT_EQ(rows("SELECT path, size, status, first_seen FROM items ORDER BY path"),
            (Rows{{p, "1", "pending", "1000"}, {q, "1", "binned", "1000"}, {r, "7", "pending", "500"}}));
}

// Samples taken while the walk ran are written with the rows, as a later fingerprinting
// pass would write them, but only for the file as the walk found it.
TEST_F(SyncRunTest, SamplesOfTheWalkAreStoredForTheFileAsFound) {
  const std::string same = file("Desktop/same"), edited = file("Desktop/edited"),
                    sampled = file("Desktop/sampled"), fresh = file("Desktop/fresh"),
                    changed = file("Desktop/changed"), plain = file("Desktop/plain");
  ASSERT_TRUE(store->Sync({F(same, 5000), F(edited, 5000), F(sampled, 5000)}, 1000, false).ok());
  exec("UPDATE items SET hash='h', sample='old', hash_mtime=0 WHERE path='" + same + "'");
  exec("UPDATE items SET hash='h', sample='old', hash_mtime=1 WHERE path='" + edited + "'");
  exec("UPDATE items SET hash='h', sample='kept', hash_mtime=1 WHERE path='" + sampled + "'");

  auto run = store->beginSync(2000, true);
  ASSERT_TRUE(run.ok());
  Found editedNow = F(edited, 6000);
  editedNow.Mtime = 2;
  const std::vector<Found> findings = {F(same, 5000),  editedNow,        F(sampled, 5000),
                                       F(fresh, 5000), F(changed, 5000), F(plain, 5000)};
  // Only a row whose sample was taken at its size and time has one already.
  const bool want[] = {false, false, true, false, false, false};
  for (size_t i = 0; i < findings.size(); ++i)
    EXPECT_EQ(run->hasSample(findings[i]), want[i]) << findings[i].Path;
  EXPECT_EQ(run->added(), 0u);
  run->add(std::vector<Found>(findings));
  EXPECT_EQ(run->added(), findings.size());

  // Handed over in no particular order; `changed` was written to after the walk saw it.
  auto sample = [](size_t finding, int64_t size, int64_t mtime, char digit) {
    WalkSample w{finding, size, mtime, {}};
    w.value.fill(digit);
    return w;
  };
  const std::vector<WalkSample> samples = {sample(4, 5000, 9, 'c'), sample(3, 5000, 1, 'f'),
                                           sample(1, 6000, 2, 'e'), sample(0, 5000, 1, 'a'),
                                           sample(99, 1, 1, 'n')};
  const auto hex = [](char digit) { return std::string(32, digit); };
  ASSERT_TRUE(run->finish({}, samples).ok());
  EXPECT_EQ(rows("SELECT path, sample, hash, hash_mtime FROM items ORDER BY path"),
            (Rows{{changed, "NULL", "NULL", "NULL"},
                  {edited, hex('e'), "NULL", "2"},
                  {fresh, hex('f'), "NULL", "1"},
                  {plain, "NULL", "NULL", "NULL"},
                  {same, hex('a'), "NULL", "1"},
                  {sampled, "kept", "h", "1"}}));
}

class ScanStoreTest : public testing::StoreFixture {
 protected:
  int64_t add(const std::string& path, const std::string& kind, int64_t size,
              const std::string& extra_cols = "", const std::string& extra_vals = "") {
    exec("INSERT INTO items(path,root,kind,size,mtime,first_seen" + extra_cols + ") VALUES('" +
         path + "','Desktop','" + kind + "'," + std::to_string(size) + ",100,1" + extra_vals + ")");
    return sqlite3_last_insert_rowid(raw);
  }
};

TEST_F(ScanStoreTest, HashCandidatesFollowTheSizeRules) {
  add("/s4095a", "other", 4095);
  add("/s4095b", "other", 4095);
  add("/s4096a", "other", 4096);
  add("/s4096b", "photo", 4096);
  add("/unique", "other", 5000);
  // A placeholder is never fingerprinted, but its size makes a local twin worth it.
  add("/cloud6000", "video", 6000, ",cloud", ",1");
  add("/local6000", "video", 6000);
  // Folders and projects neither qualify nor count for the size test.
  add("/file7000", "other", 7000);
  add("/proj7000", "project", 7000);
  add("/folder7000", "folder", 7000);
  add("/sampled8000", "other", 8000, ",sample,hash_mtime", ",'h',100");
  add("/stale8000", "other", 8000, ",sample,hash_mtime", ",'h',99");
  // A whole-content fingerprint without a sample (none is stored that way) is sampled.
  add("/hashed8000", "other", 8000, ",hash,hash_mtime", ",'h',100");
  // Any status counts and qualifies.
  add("/binned9000", "other", 9000, ",status", ",'binned'");
  add("/kept9000", "other", 9000, ",status", ",'kept'");

  auto all = store->HashCandidates(100);
  ASSERT_TRUE(all.ok()) << all.error().message;
  std::set<std::string> got;
  for (const Item& it : *all) got.insert(it.Path);
  EXPECT_EQ(got, (std::set<std::string>{"/s4096a", "/s4096b", "/local6000", "/stale8000",
                                        "/hashed8000", "/binned9000", "/kept9000"}));

  auto one_ = store->HashCandidates(1);
  ASSERT_TRUE(one_.ok());
  EXPECT_EQ(one_->size(), 1u);

  exec("DELETE FROM items WHERE size IN (4096, 6000, 8000, 9000)");
  auto none = store->HashCandidates(100);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(ScanStoreTest, SetHashStoresTheFingerprintAndItsTime) {
  int64_t id = add("/a", "other", 5000);
  ASSERT_TRUE(store->SetHash(id, "abc", 123).ok());
  EXPECT_EQ(rows("SELECT hash, hash_mtime FROM items"), (Rows{{"abc", "123"}}));
}

TEST_F(ScanStoreTest, ForgetDropsOnlyPendingItems) {
  int64_t p = add("/p", "other", 1);
  int64_t k = add("/k", "other", 1, ",status", ",'kept'");
  ASSERT_TRUE(store->Forget(p).ok());
  ASSERT_TRUE(store->Forget(k).ok());
  ASSERT_TRUE(store->Forget(999).ok());
  EXPECT_EQ(rows("SELECT path FROM items"), (Rows{{"/k"}}));
}

TEST_F(ScanStoreTest, ProjectsGivesStoredMeasurementsOfEveryStatus) {
  ProjectInfo pi{.Files = 4, .Bytes = 40, .DepsBytes = 4, .LastChange = 7, .Git = true,
                 .Measured = 99, .Partial = true};
  const std::string text = encodeJson(pi.toJson());
  add("/p1", "project", 1, ",project", ",'" + text + "'");
  add("/p2", "project", 1, ",project,status", ",'" + text + "','kept'");
  add("/broken", "project", 1, ",project", ",'{not json'");
  add("/none", "project", 1);
  add("/folder", "folder", 1, ",project", ",'" + text + "'");
  auto got = store->Projects();
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got["/p1"], pi);
  EXPECT_EQ(got["/p2"], pi);
}

}  // namespace
}  // namespace quillmoss
