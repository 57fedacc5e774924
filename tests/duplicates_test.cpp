// Duplicates: which files count as copies of each other, and how that survives edits,
// decisions, stops and databases of earlier versions.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "scan/duplicates.h"
#include "support/phone_fixture.h"
#include "util/filetime.h"

namespace quillmoss {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers
namespace fs = std::filesystem;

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

// Which findings of a walk are sampled while it runs, and that each sample is the one the
// later pass would take.
TEST(WalkSampler, SamplesWhatSharesASizeAsTheLaterPassWould) {
  TempDir d;
  struct File {
    const char* name;
    size_t size;
    std::string kind = "document";
    bool cloud = false;
    bool sampledAlready = false;
    bool wanted = false;  // a sample of the walk is expected
  };
  const File files[] = {
      {"first of 5000", 5000, "document", false, false, true},
      {"second of 5000", 5000, "photo", false, false, true},
      {"stored sample", 5000, "document", false, true},
      {"project", 5000, "project"},
      {"folder", 5000, "folder"},
      {"in the cloud", 5000, "document", true},
      {"alone", 5001},
      {"small a", 4095},
      {"small b", 4095},
      {"large a", 300000, "video", false, false, true},
      {"large b", 300000, "video", false, false, true},
      // Sharing its size with a file whose row holds a current sample: only this one is read.
      {"late of 7000", 7000, "document", false, false, true},
      {"another 7000", 7000, "document", false, true},
  };
  std::vector<Found> batch1, batch2;
  std::set<size_t> wanted;
  for (size_t i = 0; i < std::size(files); ++i) {
    const File& f = files[i];
    std::string content(f.size, static_cast<char>('a' + i));
    content[f.size / 2] = 'x';
    writeFile(d / f.name, content);
    Found found;
    found.Path = d / f.name;
    found.Kind = f.kind;
    found.Size = static_cast<int64_t>(f.size);
    struct stat st;
    ASSERT_EQ(::stat(found.Path.c_str(), &st), 0);
    found.Mtime = st.st_mtime;
    found.Cloud = f.cloud;
    (i < 5 ? batch1 : batch2).push_back(std::move(found));
    if (f.wanted) wanted.insert(i);
  }
  auto sampledAlready = [&](const Found& f) {
    for (const File& x : files)
      if (f.Path == d / x.name) return x.sampledAlready;
    return false;
  };
  WalkSampler sampler(nullptr);
  sampler.see(batch1, 0, sampledAlready);
  sampler.see(batch2, batch1.size(), sampledAlready);
  std::vector<WalkSample> got = sampler.finish();

  std::set<size_t> took;
  for (const WalkSample& w : got) {
    took.insert(w.finding);
    const File& f = files[w.finding];
    SCOPED_TRACE(f.name);
    EXPECT_EQ(w.size, static_cast<int64_t>(f.size));
    EXPECT_EQ(w.text(), sampleHash(d / f.name, static_cast<int64_t>(f.size)).value_or("?"));
  }
  EXPECT_EQ(took, wanted);
}

// A file written to between the walk and its reading, or gone by then, gets no sample of
// the walk: the later pass reads it as it is then. A stopped sampler reads nothing more.
TEST(WalkSampler, LeavesChangedGoneAndStoppedFilesToTheLaterPass) {
  TempDir d;
  std::vector<Found> batch;
  for (const char* name : {"kept", "edited", "grown", "gone"}) {
    writeFile(d / name, std::string(5000, name[0]));
    struct stat st;
    ASSERT_EQ(::stat((d / name).c_str(), &st), 0);
    Found f;
    f.Path = d / name;
    f.Kind = "document";
    f.Size = 5000;
    f.Mtime = st.st_mtime;
    batch.push_back(std::move(f));
  }
  // As the walk saw them, then changed before any was read.
  const struct timespec later[2] = {{0, UTIME_OMIT}, {batch[1].Mtime + 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, batch[1].Path.c_str(), later, 0), 0);
  writeFile(batch[2].Path, std::string(5001, 'g'));
  ::unlink(batch[3].Path.c_str());
  auto none = [](const Found&) { return false; };
  {
    WalkSampler sampler(nullptr);
    sampler.see(batch, 0, none);
    std::vector<WalkSample> got = sampler.finish();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].finding, 0u);
  }
  WalkSampler stopped([] { return true; });
  stopped.see(batch, 0, none);
  EXPECT_TRUE(stopped.finish().empty());
}

class Duplicates : public PhoneApi {
 protected:
  void SetUp() override {
    PhoneApi::SetUp();
    for (const char* d : {"Desktop", "Documents"}) fs::create_directories(home / d);
    ASSERT_TRUE(cfg->Update([&](Config& c) {
                     c.Settings.Roots = {home / "Desktop", home / "Documents", downloads};
                   }).ok());
  }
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

// The samples a scan takes while it walks are those the pass after the inserts would take.
TEST_F(Duplicates, SamplesOfTheWalkEqualThoseOfTheLaterPass) {
  for (const Pair& p : {Pair{"copy", 300000, -1}, Pair{"near", 200000, 100000},
                        Pair{"small", 6000, 10}, Pair{"end", 140000, 139999}})
    write(p);
  writeFile(home / "Documents/third small.bin", patterned(6000, 3));
  writeFile(home / "Documents/unique.bin", patterned(6002, 4));
  agent->Scan();
  const std::string all =
      "SELECT group_concat(path || '=' || sample || '@' || hash_mtime, ' ') FROM "
      "(SELECT * FROM items WHERE sample IS NOT NULL ORDER BY path)";
  const std::string walked = sql(all);
  EXPECT_EQ(std::count(walked.begin(), walked.end(), '='), 9) << walked;
  sql("UPDATE items SET sample=NULL, hash=NULL, hash_mtime=NULL");
  EXPECT_EQ(sampleCandidates(agent->store(), nullptr), 9);
  EXPECT_EQ(sql(all), walked);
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

// Sets the file's modification time ten seconds past `mtime`: an edit a scan will notice.
void touchLater(const std::string& path, int64_t mtime) {
  struct timespec later[2] = {{mtime + 10, 0}, {mtime + 10, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), later, 0);
}

// A kept or filed file stays in the table as it was decided, but one edited or gone since
// is no one's copy; left alone, it still is.
TEST_F(Duplicates, AKeptOrFiledFileEditedOrGoneSinceIsNoCopy) {
  struct Case {
    const char* name;
    const char* action;
    size_t size;
    const char* change;  // "edit", "delete" or "none"
  } cases[] = {
      {"kept small, edited", "keep", 8000, "edit"},
      {"kept large, edited", "keep", 300000, "edit"},
      {"kept, unchanged", "keep", 300004, "none"},
      {"filed small, edited", "file", 8001, "edit"},
      {"filed large, edited", "file", 300001, "edit"},
      {"filed, deleted", "file", 300002, "delete"},
      {"filed, unchanged", "file", 300003, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = write({c.name, c.size, -1});
    agent->Scan();
    ASSERT_TRUE(copies(a, b));
    const Item decided = itemAt(b);
    ASSERT_EQ(decide(decided.ID, c.action, "Documents/Archive").status, 200);
    const std::string now = agent->store().Get(decided.ID)->Path;
    ASSERT_TRUE(fs::exists(now)) << now;
    if (std::string(c.change) == "edit") {
      std::string edited = patterned(c.size, c.size);
      edited[c.size / 2] ^= 1;
      writeFile(now, edited);
      touchLater(now, decided.Mtime);
    } else if (std::string(c.change) == "delete") {
      fs::remove(now);
    }
    agent->Scan();
    const bool still = std::string(c.change) == "none";
    EXPECT_EQ(itemAt(a).Dups, still ? 1 : 0);
    EXPECT_EQ(duplicatesDeck().count(a), still ? 1u : 0u);
    agent->Scan();  // and stays so
    EXPECT_EQ(itemAt(a).Dups, still ? 1 : 0);
  }
}

// Copies were compared without a binned file; back from the bin, it joins them.
TEST_F(Duplicates, ACopyBackFromTheBinJoinsTheCopiesFoundMeanwhile) {
  auto [a, b] = write({"orig", 300000, -1});
  agent->Scan();
  ASSERT_EQ(decide(itemAt(b).ID, "bin").status, 200);
  fs::remove(a);
  const std::string content = patterned(300000, 300000);
  const std::string c = home / "Documents/c.bin", d = home / "Documents/d.bin";
  writeFile(c, content);
  writeFile(d, content);
  agent->Scan();
  ASSERT_TRUE(copies(c, d));
  ASSERT_EQ(api("POST", "/api/undo").status, 200);
  agent->Scan();
  EXPECT_TRUE(copies(b, c));
  EXPECT_TRUE(copies(c, d));
  EXPECT_EQ(itemAt(b).Dups, 2);
}

// A file written to while it is compared is no copy on the strength of what was read before.
TEST_F(Duplicates, AFileWrittenDuringTheComparisonIsNoCopy) {
  auto [a, b] = write({"big", 3 << 20, -1});
  agent->Scan();
  ASSERT_TRUE(copies(a, b));
  sql("UPDATE items SET hash=NULL");
  // Same size and time, first byte changed once at least the first chunk has been read: the
  // sixth question comes from the comparison's second or third chunk, whichever thread
  // asked first.
  struct stat before;
  ASSERT_EQ(::stat(b.c_str(), &before), 0);
  std::string edited = patterned(3 << 20, 3 << 20);
  edited[0] ^= 1;
  std::atomic<int> asked{0};
  const std::string written = b;  // a structured binding is not captured by every compiler
  verifyCandidates(agent->store(), [&] {
    if (++asked == 6) {
      writeFile(written, edited);
      struct timespec same[2] = {mtimeOf(before), mtimeOf(before)};
      ::utimensat(AT_FDCWD, written.c_str(), same, 0);
    }
    return false;
  });
  EXPECT_FALSE(copies(a, b));
  EXPECT_TRUE(duplicatesDeck().empty());
}

// The sample of a small file covered all of it, but only while it is the file sampled.
TEST_F(Duplicates, ASmallFileEditedAfterItsSampleIsNoCopy) {
  auto [a, b] = write({"small", 8000, -1});
  agent->Scan();
  ASSERT_TRUE(copies(a, b));
  sql("UPDATE items SET sample=NULL, hash=NULL");
  ASSERT_EQ(sampleCandidates(agent->store(), [] { return false; }), 2);
  writeFile(b, patterned(8000, 8000).replace(4000, 1, "!"));
  touchLater(b, itemAt(b).Mtime);
  verifyCandidates(agent->store(), [] { return false; });
  EXPECT_FALSE(copies(a, b));
  EXPECT_TRUE(duplicatesDeck().empty());
}

FileIdent identOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size), nanosOf(mtimeOf(st)), nanosOf(ctimeOf(st))};
}

// Copies too large to compare within one scan's budget are compared over several scans,
// each going on where the last one stopped, as long as neither file changed in between.
TEST_F(Duplicates, AComparisonGoesOnWhereTheLastStopped) {
  auto [a, b] = write({"huge", 3 << 20, -1});
  Store& store = agent->store();
  const StopCheck never = [] { return false; };
  agent->Scan();
  sql("UPDATE items SET hash=NULL");
  const std::pair<int64_t, int64_t> key{itemAt(b).ID, itemAt(a).ID};

  ComparePoints points;
  std::atomic<int> asked{0};
  verifyCandidates(store, [&] { return ++asked > 5; }, &points);
  ASSERT_EQ(points.size(), 1u);
  ASSERT_TRUE(points.contains(key));
  EXPECT_GT(points[key].offset, 0);
  EXPECT_LT(points[key].offset, 3 << 20);
  EXPECT_FALSE(copies(a, b));
  verifyCandidates(store, never, &points);
  EXPECT_TRUE(copies(a, b));
  EXPECT_TRUE(points.empty());

  // What the files' bytes up to the point are is taken as found: only an unchanged pair of
  // files may go on. Here they differ before the point, which is thus seen only when the
  // comparison starts again.
  std::string edited = patterned(3 << 20, 3 << 20);
  edited[1 << 20] ^= 1;
  writeFile(b, edited);
  touchLater(b, itemAt(b).Mtime);
  agent->Scan();
  ASSERT_FALSE(copies(a, b));
  sql("UPDATE items SET hash=NULL");
  const std::pair<int64_t, int64_t> again{itemAt(b).ID, itemAt(a).ID};
  const ComparePoint past{identOf(b), identOf(a), 2 << 20};
  points = {{again, past}};
  verifyCandidates(store, never, &points);
  EXPECT_TRUE(copies(a, b)) << "went on past the difference, as the point said";
  sql("UPDATE items SET hash=NULL");
  points = {{again, {identOf(b), identOf(a), 2 << 20}}};
  touchLater(b, itemAt(b).Mtime - 10);  // the same time again, but not the same file
  verifyCandidates(store, never, &points);
  EXPECT_FALSE(copies(a, b));
}

// Huge files must not keep small ones from being compared.
TEST_F(Duplicates, SmallerFilesAreComparedFirst) {
  write({"large", 3 << 20, -1});
  write({"small", 300000, -1});
  write({"middle", 1 << 20, -1});
  agent->Scan();
  sql("UPDATE items SET hash=NULL");
  auto all = agent->store().verifyCandidateFiles();
  ASSERT_TRUE(all.ok());
  std::vector<int64_t> sizes;
  for (const auto& c : *all) sizes.push_back(c.size);
  EXPECT_EQ(sizes, (std::vector<int64_t>{300000, 300000, 1 << 20, 1 << 20, 3 << 20, 3 << 20}));
}

// Databases of earlier versions hold samples in `hash`, where they meant duplicates.
TEST_F(Duplicates, AnOldDatabaseStopsOfferingItsFalsePairs) {
  auto [a, b] = write({"copy", 300000, -1});
  auto [c, d] = write({"near", 200000, 100000});
  agent->Scan();
  ASSERT_TRUE(agent->Close().ok());
  agent.reset();
  // What an earlier version left: every sample as the hash, no sample column.
  sql("UPDATE items SET hash=sample WHERE sample IS NOT NULL; DROP INDEX items_sample; "
      "ALTER TABLE items DROP COLUMN sample");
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

}  // namespace
}  // namespace quillmoss
