// Deck counts over a large store, and scan synchronisation of a large walk.
//
//   counts_bench [items=400000] [runs=50] [findings=200000]
//
// Prints medians; the fixture is deterministic so that runs can be compared.

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "store/store.h"
#include "util/json.h"

using namespace quillmoss;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kLarge = 200LL * 1048576;
constexpr int64_t kNow = 1'700'000'000;

// CPU time of this thread: a fairer figure than wall time on a machine that is busy with
// other work, since every operation measured here runs on the calling thread.
double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Stats {
  double median, min, max;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

[[noreturn]] void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message.c_str());
  std::exit(1);
}

template <class T>
T need(Result<T> r, const std::string& what) {
  if (!r) die(what, r.error());
  return std::move(*r);
}

void need(Result<> r, const std::string& what) {
  if (!r) die(what, r.error());
}

template <class T, size_t N>
const T& pick(std::mt19937_64& rng, const std::pair<T, int> (&table)[N]) {
  int total = 0;
  for (auto& [v, w] : table) total += w;
  int x = static_cast<int>(rng() % static_cast<uint64_t>(total));
  for (auto& [v, w] : table) {
    if ((x -= w) < 0) return v;
  }
  return table[0].first;
}

// A home folder's worth of items: mostly pending, a share decided, a few snoozed, about a
// tenth fingerprinted of which some are real duplicates, sizes spread from bytes to GB.
void fill(Store& store, int items) {
  const std::pair<std::string, int> roots[] = {
      {"Desktop", 15}, {"Downloads", 30}, {"Documents", 35}, {"Pictures", 15}, {"Projects", 5}};
  const std::pair<std::string, int> kinds[] = {
      {"photo", 25},  {"screenshot", 8}, {"video", 4}, {"audio", 3},  {"document", 25},
      {"archive", 5}, {"installer", 3},  {"code", 15}, {"other", 10}, {"folder", 1},
      {"project", 1}};
  const std::pair<std::string, int> statuses[] = {
      {"pending", 85}, {"kept", 7}, {"binned", 3}, {"filed", 5}};
  std::mt19937_64 rng(42);
  auto tx = need(sql::Tx::begin(store.pool()), "fill: begin");
  const char* insert =
      "INSERT INTO items(path,root,kind,size,mtime,first_seen,is_new,cloud,hash,hash_mtime,status,"
      "snooze_until,ai,project) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  const std::string ai =
      R"({"action":"bin","reason":"An installer you already ran","confidence":0.8,"source":"ai"})";
  const std::string project =
      R"({"files":120,"bytes":4400000,"deps_bytes":3000000,"last_change":1690000000,"git":true,"measured":1699990000})";
  int64_t nextHash = 0;
  for (int i = 0; i < items; ++i) {
    const std::string& root = pick(rng, roots);
    const std::string& kind = pick(rng, kinds);
    std::string path = "/Users/someone/" + root + "/folder " + std::to_string(1000 + i / 300) +
                       "/a file called " + std::to_string(100000 + i) + ".dat";
    int64_t size = static_cast<int64_t>(std::exp(std::uniform_real_distribution<>(4.6, 21.5)(rng)));
    int64_t mtime = kNow - static_cast<int64_t>(rng() % 200'000'000);
    std::optional<std::string> hash;
    if (rng() % 10 == 0) {
      // Four in ten fingerprints are shared with another item.
      hash = "sha" + std::to_string(rng() % 10 < 4 ? nextHash / 3 : 1'000'000 + nextHash);
      ++nextHash;
    }
    uint64_t s = rng() % 100;
    int64_t snooze = s < 3 ? kNow + 86400 : s < 5 ? kNow - 86400 : 0;
    // A statement is reset when it goes back to the cache, so take it afresh for each row.
    auto st = need(tx.prepare(insert), "fill: prepare");
    st.bindAll(path, root, kind, size, mtime, kNow - 1000, rng() % 10 == 0 ? 1 : 0, 0, hash,
               hash ? std::optional<int64_t>(mtime) : std::nullopt, pick(rng, statuses), snooze,
               rng() % 50 == 0 ? std::optional<std::string>(ai) : std::nullopt,
               kind == "project" || kind == "folder" ? std::optional<std::string>(project)
                                                     : std::nullopt);
    need(st.exec(), "fill: insert");
  }
  need(tx.commit(), "fill: commit");
}

// A commit that the store did not make: everything it keeps is counted again.
void othersCommit(Store& store, int i) {
  auto lease = need(store.pool().acquire(), "lease");
  need(lease->execScript("INSERT OR REPLACE INTO meta(k,v) VALUES('bench','" +
                         std::to_string(i) + "')"),
       "commit");
}

// What GET /api/status reads from the store.
void status(Store& store, int64_t now) {
  need(store.Counts(kLarge, true, now), "counts");
  need(store.Snoozed(kLarge, true, now), "snoozed");
  need(store.Totals(now), "totals");
  (void)store.BinTotals();
}

// The status read right after each kind of change, against the same read after a commit of
// another connection (a full count, as every change needed before).
void benchStatusAfterChanges(Store& store, int runs) {
  auto pending = [&](int n) {
    auto lease = need(store.pool().acquire(), "lease");
    auto st = need(lease->prepare("SELECT id FROM items WHERE status='pending' AND "
                                  "snooze_until<=? ORDER BY id LIMIT ?"),
                   "prepare");
    st.bindAll(kNow, n);
    std::vector<int64_t> ids;
    while (need(st.step(), "pending")) ids.push_back(st.int64(0));
    return ids;
  };
  status(store, kNow);
  std::vector<double> changes;
  auto timed = [&](const char* what, auto&& change) {
    std::vector<double> times;
    changes.clear();
    for (int i = 0; i < runs; ++i) {
      auto t = Clock::now();
      change(i);
      changes.push_back(msSince(t));
      t = Clock::now();
      status(store, kNow);
      times.push_back(msSince(t));
    }
    return std::tuple(std::string(what), stats(times).median, stats(changes).median);
  };
  std::vector<std::tuple<std::string, double, double>> rows;
  rows.push_back(timed("a commit of another connection (full count)",
                       [&](int i) { othersCommit(store, 1000 + i); }));
  const double full = std::get<1>(rows.back());
  std::vector<int64_t> ids = pending(runs * 3);
  size_t next = 0;
  auto item = [&] { return need(store.Get(ids.at(next++)), "get"); };
  rows.push_back(timed("a decision (keep)", [&](int) {
    need(store.Decide("kept", "", "", kNow, item()), "keep");
  }));
  rows.push_back(timed("a decision (bin, moved)", [&](int i) {
    Item it = item();
    need(store.Decide("binned", "/Users/someone/Quillmoss Bin/b" + std::to_string(i), "", kNow,
                      it),
         "bin");
  }));
  rows.push_back(timed("a restore from the bin", [&](int) {
    auto bin = need(store.BinEntries(1), "bin");
    if (bin.empty()) die("restore", Error("the bin is empty"));
    need(store.Undo(bin.front()), "restore");
  }));
  rows.push_back(timed("an undo", [&](int) {
    need(store.Undo(need(store.LastAction(), "last action")), "undo");
  }));
  rows.push_back(timed("a snooze", [&](int) {
    need(store.Snooze(item().ID, kNow + 3600), "snooze");
  }));
  for (const auto& [what, ms, change] : rows) {
    std::printf("Status right after %s: median %.2f ms (%.3fx the full count); the change itself "
                "%.2f ms\n",
                what.c_str(), ms, ms / full, change);
  }
}

void benchCounts(const std::string& dir, int items, int runs) {
  auto store = need(OpenStore(dir + "/counts.db"), "open");
  auto t = Clock::now();
  fill(*store, items);
  std::printf("fill: %d items in %.0f ms\n", items, msSince(t));

  for (bool includeCode : {true, false}) {
    (void)store->Counts(kLarge, includeCode, kNow);  // warm the statement cache
    std::vector<double> times, cpu;
    DeckCounts last;
    for (int i = 0; i < runs; ++i) {
      // A commit of another connection makes the next count a real one.
      othersCommit(*store, i);
      t = Clock::now();
      double c0 = cpuMs();
      last = need(store->Counts(kLarge, includeCode, kNow), "counts");
      cpu.push_back(cpuMs() - c0);
      times.push_back(msSince(t));
    }
    Stats s = stats(times);
    std::printf("Counts after a change (include_code=%s), %d runs: median %.1f ms, min %.1f, max %.1f; "
                "CPU median %.1f ms\n",
                includeCode ? "on" : "off", runs, s.median, s.min, s.max, stats(cpu).median);
    std::printf("  ");
    for (std::string_view d : deckList()) std::printf("%.*s=%lld ", static_cast<int>(d.size()), d.data(),
                                                      static_cast<long long>(last.at(std::string(d))));
    std::printf("\n");
  }
  {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      t = Clock::now();
      need(store->Counts(kLarge, true, kNow + i), "counts");
      times.push_back(msSince(t));
    }
    std::printf("Counts again, nothing changed: median %.3f ms\n", stats(times).median);
  }
  // Reference points: the cheapest possible exact pass (the status and snooze test alone,
  // which every deck needs and no index serves), and Counts with the file memory-mapped.
  auto median = [&](auto&& fn) {
    std::vector<double> times, cpu;
    for (int i = 0; i < runs; ++i) {
      t = Clock::now();
      double c0 = cpuMs();
      fn();
      cpu.push_back(cpuMs() - c0);
      times.push_back(msSince(t));
    }
    return std::pair(stats(times).median, stats(cpu).median);
  };
  auto [bare, bareCpu] = median([&] {
    auto lease = need(store->pool().acquire(), "lease");
    auto st = need(lease->prepare("SELECT COUNT(*) FROM items NOT INDEXED WHERE "
                                  "status='pending' AND snooze_until<=?"),
                   "prepare");
    st.bindAll(kNow);
    need(st.step(), "bare pass");
  });
  std::printf("reference, bare pass over the table: median %.1f ms; CPU median %.1f ms\n", bare,
              bareCpu);
  {
    // The pool hands out the connection released last, so Counts below runs on this one.
    auto lease = need(store->pool().acquire(), "lease");
    need(lease->execScript("PRAGMA mmap_size=268435456"), "mmap");
  }
  int change = 0;
  auto [mapped, mappedCpu] = median([&] {
    othersCommit(*store, ++change);  // a real count each time
    need(store->Counts(kLarge, true, kNow), "counts");
  });
  std::printf("reference, Counts with mmap_size 256 MiB: median %.1f ms; CPU median %.1f ms\n",
              mapped, mappedCpu);
  {
    auto lease = need(store->pool().acquire(), "lease");
    need(lease->execScript("PRAGMA mmap_size=0"), "mmap off");
  }

  benchStatusAfterChanges(*store, runs);

  for (const char* deck : {"all", "screenshots", "large", "duplicates"}) {
    std::vector<double> times;
    for (int i = 0; i < std::max(5, runs / 5); ++i) {
      t = Clock::now();
      need(store->Queue(deck, "smart", 8, {}, kLarge, true, kNow), "queue");
      times.push_back(msSince(t));
    }
    std::printf("Queue %s (8 cards): median %.1f ms\n", deck, stats(times).median);
  }
  store->Close();
}

// Real files, because Sync checks that a new path still exists before inserting it.
std::vector<Found> makeFindings(const std::string& dir, int n) {
  std::vector<Found> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string folder = dir + "/walk/folder " + std::to_string(1000 + i / 400);
    if (i % 400 == 0) fs::create_directories(folder);
    Found f;
    f.Path = folder + "/a file called " + std::to_string(100000 + i) + ".dat";
    std::ofstream(f.Path).put('x');
    f.Root = i % 3 == 0 ? "Desktop" : "Documents";
    f.Kind = i % 7 == 0 ? "photo" : "document";
    f.Size = 1000 + i;
    f.Mtime = kNow - i;
    if (i % 1000 == 0) {
      f.Kind = "project";
      f.Project = ProjectInfo{.Files = 10, .Bytes = 1000, .LastChange = kNow, .Measured = kNow};
    }
    out.push_back(std::move(f));
  }
  return out;
}

void benchSync(const std::string& dir, int n) {
  auto t = Clock::now();
  const std::vector<Found> findings = makeFindings(dir, n);
  std::printf("made %d files in %.0f ms\n", n, msSince(t));

  auto timed = [&](const char* what, auto&& fn) {
    auto t0 = Clock::now();
    double c0 = cpuMs();
    SyncCounts c = fn();
    std::printf("%s: %.0f ms (CPU %.0f ms; found %lld, new %lld, gone %lld)\n", what, msSince(t0),
                cpuMs() - c0, static_cast<long long>(c.found), static_cast<long long>(c.added),
                static_cast<long long>(c.gone));
  };
  auto store = need(OpenStore(dir + "/sync.db"), "open");
  timed("Sync into an empty store", [&] { return need(store->Sync(findings, kNow, false), "sync"); });
  for (int i = 0; i < 3; ++i) {
    timed("Sync again, nothing changed",
          [&] { return need(store->Sync(findings, kNow + 3600, true), "sync again"); });
  }

  // The streamed form: the walk hands over batches of 1000; only finish() holds the lock.
  auto streamed = [&](const char* what, Store& s, int64_t start) {
    std::vector<std::vector<Found>> batches;
    for (size_t i = 0; i < findings.size(); i += 1000) {
      size_t end = std::min(findings.size(), i + 1000);
      batches.emplace_back(findings.begin() + static_cast<long>(i),
                           findings.begin() + static_cast<long>(end));
    }
    auto t0 = Clock::now();
    SyncRun run = need(s.beginSync(start, true), "begin");
    double begin = msSince(t0);
    auto t1 = Clock::now();
    for (auto& b : batches) run.add(std::move(b));
    double adds = msSince(t1);
    auto t2 = Clock::now();
    double c2 = cpuMs();
    need(run.finish(), "finish");
    std::printf("%s: beginSync %.0f ms, add %.0f ms, finish (write lock held) %.0f ms (CPU %.0f)\n",
                what, begin, adds, msSince(t2), cpuMs() - c2);
  };
  streamed("streamed, nothing changed", *store, kNow + 7200);
  store->Close();

  auto fresh = need(OpenStore(dir + "/sync2.db"), "open");
  streamed("streamed into an empty store", *fresh, kNow);
  fresh->Close();
}

}  // namespace

int main(int argc, char** argv) {
  int items = argc > 1 ? std::atoi(argv[1]) : 400000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 50;
  int findings = argc > 3 ? std::atoi(argv[3]) : 200000;
  // A fourth argument names a folder to work in and keep, for a look at the databases.
  std::string dir = argc > 4 ? argv[4] : (fs::temp_directory_path() / "qm-counts-bench-XXXXXX").string();
  if (argc > 4) {
    fs::create_directories(dir);
  } else if (!::mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  benchCounts(dir, items, runs);
  benchSync(dir, findings);
  if (argc <= 4) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}
