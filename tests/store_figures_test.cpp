// The counts, totals and deck orders that the store keeps between requests must always be
// what counting afresh would give, whatever changed the table and in whatever order.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "store/store.h"
#include "support/store_fixture.h"
#include "support/test_support.h"

namespace quillmoss {
namespace {

namespace fs = std::filesystem;
using testing::writeFile;

constexpr int64_t kLarge = 5000;

struct Figures {
  DeckCounts counts;
  int64_t snoozed = 0, firstBack = 0;
  int64_t pending = 0, pendingBytes = 0, newPending = 0, kept = 0, binned = 0, filed = 0,
          today = 0, inBin = 0, inBinBytes = 0;
  std::vector<std::vector<int64_t>> queues;

  bool operator==(const Figures&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Figures& f) {
  for (const auto& [deck, n] : f.counts) os << deck << "=" << n << " ";
  os << "snoozed=" << f.snoozed << " back=" << f.firstBack << " pending=" << f.pending << "/"
     << f.pendingBytes << " new=" << f.newPending << " kept=" << f.kept << " binned=" << f.binned
     << " filed=" << f.filed << " today=" << f.today << " bin=" << f.inBin << "/"
     << f.inBinBytes << " queues=";
  for (const auto& q : f.queues) os << q.size() << ",";
  return os;
}

class KeptFigures : public testing::StoreFixture {
 protected:
  static Figures read(Store& s, int64_t large, bool code, int64_t now) {
    Figures f;
    auto counts = s.Counts(large, code, now);
    EXPECT_TRUE(counts.ok()) << counts.error().message;
    if (counts.ok()) f.counts = *counts;
    auto snoozed = s.Snoozed(large, code, now);
    EXPECT_TRUE(snoozed.ok());
    if (snoozed.ok()) {
      f.snoozed = snoozed->Count;
      f.firstBack = snoozed->FirstBack;
    }
    auto t = s.Totals(now);
    EXPECT_TRUE(t.ok());
    if (t.ok()) {
      f.pending = t->Pending;
      f.pendingBytes = t->PendingB;
      f.newPending = t->NewPending;
      f.kept = t->Kept;
      f.binned = t->Binned;
      f.filed = t->Filed;
      f.today = t->Today;
    }
    std::tie(f.inBin, f.inBinBytes) = s.BinTotals();
    // As many orders as the store keeps, so that each is kept between the steps.
    for (auto [deck, sort] : {std::pair{"all", "smart"}, std::pair{"duplicates", "largest"},
                              std::pair{"new", "smart"}, std::pair{"large", "oldest"}}) {
      auto q = s.Queue(deck, sort, 100000, {}, large, code, now);
      EXPECT_TRUE(q.ok());
      std::vector<int64_t> ids;
      if (q.ok())
        for (const Item& it : *q) ids.push_back(it.ID);
      f.queues.push_back(std::move(ids));
    }
    return f;
  }

  // What a store that has kept nothing counts.
  Figures recount(int64_t large, bool code, int64_t now) {
    auto fresh = OpenStore(tmp.path() + "/state.db");
    EXPECT_TRUE(fresh.ok());
    if (!fresh.ok()) return {};
    Figures f = read(**fresh, large, code, now);
    (*fresh)->Close();
    return f;
  }

  std::vector<int64_t> ids(const std::string& where) {
    std::vector<int64_t> out;
    for (auto& r : rows("SELECT id FROM items WHERE " + where + " ORDER BY id"))
      out.push_back(std::stoll(r[0]));
    return out;
  }

  std::string root() { return tmp.path() + "/h/Documents"; }
  // A file on disk: a synchronisation adds only files that are there.
  Found file(int n, std::string rootName, std::string kind, int64_t size, int64_t mtime) {
    std::string p = root() + "/f" + std::to_string(n);
    fs::create_directories(root());
    writeFile(p, "x");
    return {p, std::move(rootName), std::move(kind), size, mtime};
  }
};

// Every way the table changes, in random order, with the figures read between the steps
// (so that they are kept, and changed rather than counted again) and compared with a
// recount after each.
TEST_F(KeptFigures, EqualARecountAfterEveryStep) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    exec("DELETE FROM items; DELETE FROM actions; DELETE FROM daily;");
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const char* kinds[] = {"document", "photo", "code", "archive", "video", "screenshot"};
    const char* roots[] = {"Documents", "Downloads", "Desktop"};
    int64_t now = 100000;
    int next = 0;
    bool code = true;
    int64_t large = kLarge;
    // Files on "disk": what a rescan finds.
    std::vector<Found> disk;
    auto newFile = [&] {
      disk.push_back(file(++next, roots[pick(3)], kinds[pick(6)],
                          static_cast<int64_t>(pick(10000)), static_cast<int64_t>(pick(1000))));
    };
    for (int i = 0; i < 40; ++i) newFile();
    ASSERT_TRUE(store->Sync(disk, now, false, {{root()}}).ok());
    ASSERT_EQ(ids("1=1").size(), disk.size());

    for (int step = 0; step < 300; ++step) {
      const auto pending = ids("status='pending'");
      const size_t op = pick(12);
      std::string what;
      if (op <= 2 && !pending.empty()) {
        const char* status[] = {"kept", "binned", "filed"};
        auto item = store->Get(pending[pick(pending.size())]);
        ASSERT_TRUE(item.ok());
        std::string to;
        if (op != 0) {
          // Now and then onto the path of a row that is still there.
          const auto all = ids("1=1");
          to = pick(4) == 0 ? one("SELECT path FROM items WHERE id=" +
                                  std::to_string(all[pick(all.size())]))
                            : "/h/Bin/b" + std::to_string(++next);
        }
        what = std::string("decide ") + status[op];
        (void)store->Decide(status[op], to, "", now, *item);
      } else if (op == 3) {
        what = "undo";
        if (auto a = store->LastAction(); a.ok()) (void)store->Undo(*a);
      } else if (op == 4) {
        what = "restore";
        auto bin = store->BinEntries(100);
        ASSERT_TRUE(bin.ok());
        if (!bin->empty()) (void)store->Undo((*bin)[pick(bin->size())]);
      } else if (op == 5 && !pending.empty()) {
        what = "snooze";
        ASSERT_TRUE(store->Snooze(pending[pick(pending.size())], now + 1 + pick(40)).ok());
      } else if (op == 6) {
        what = "clock";
        now += pick(25);
      } else if (op == 7) {
        what = "rescan";
        for (int i = 0, n = static_cast<int>(pick(4)); i < n && !disk.empty(); ++i) {
          auto gone = disk.begin() + static_cast<long>(pick(disk.size()));
          fs::remove(gone->Path);
          disk.erase(gone);
        }
        for (int i = 0, n = static_cast<int>(pick(4)); i < n; ++i) newFile();
        if (!disk.empty()) disk[pick(disk.size())].Size += 1;  // an edit
        ASSERT_TRUE(store->Sync(disk, now, true, {{root()}}).ok());
      } else if (op == 8 && !pending.empty()) {
        what = "hashes";
        std::vector<Store::HashUpdate> updates;
        for (int i = 0; i < 3; ++i) {
          int64_t id = pending[pick(pending.size())];
          updates.push_back({id, "h" + std::to_string(pick(4)),
                             std::stoll(one("SELECT mtime FROM items WHERE id=" +
                                            std::to_string(id)))});
        }
        ASSERT_TRUE(store->setSamples(updates).ok());
        ASSERT_TRUE(store->setHashes(updates).ok());
      } else if (op == 9) {
        what = "another connection";
        const auto all = ids("1=1");
        if (!all.empty()) {
          exec("UPDATE items SET size=size+7000, is_new=1-is_new WHERE id=" +
               std::to_string(all[pick(all.size())]));
        }
      } else if (op == 10) {
        what = "forget";
        const auto binned = ids("status='binned'");
        if (!binned.empty() && pick(2) == 0) {
          ASSERT_TRUE(store->ForgetBinned({binned[pick(binned.size())]}).ok());
        } else if (!pending.empty()) {
          ASSERT_TRUE(store->Forget(pending[pick(pending.size())]).ok());
        }
      } else {
        what = "settings";
        code = pick(2) == 0;
        large = pick(2) == 0 ? kLarge : 9000;
      }
      SCOPED_TRACE(::testing::Message() << "step " << step << ": " << what);
      Figures kept = read(*store, large, code, now);
      ASSERT_EQ(kept, recount(large, code, now));
    }
  }
}

// Decisions, undos and snoozes on several threads, and commits of another connection,
// while others read the figures: every change must be applied once and every commit of
// the other connection seen, whichever reads, counts and commits ran between them.
TEST_F(KeptFigures, EqualARecountAfterConcurrentChanges) {
  std::vector<Found> disk;
  for (int i = 0; i < 200; ++i)
    disk.push_back(file(i, i % 2 ? "Desktop" : "Documents", i % 3 ? "document" : "photo",
                        i * 37, i));
  ASSERT_TRUE(store->Sync(disk, 1000, true, {{root()}}).ok());
  const auto all = ids("1=1");
  ASSERT_EQ(all.size(), disk.size());
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(w);
      for (int i = 0; i < 150; ++i) {
        int64_t id = all[(rng() % 66) * 3 + w];
        switch (rng() % 3) {
          case 0:
            if (auto it = store->Get(id); it.ok())
              (void)store->Decide("kept", "", "", 1000, *it);
            break;
          case 1:
            if (auto a = store->LastAction(); a.ok()) (void)store->Undo(*a);
            break;
          default:
            (void)store->Snooze(id, 1000 + static_cast<int64_t>(rng() % 3));
        }
      }
    });
  }
  // Another connection changes two rows none of the others touch, between their commits.
  threads.emplace_back([&] {
    for (int i = 0; i < 150; ++i) {
      auto tx = sql::Tx::begin(store->pool());
      ASSERT_TRUE(tx.ok()) << tx.error().message;
      auto st = tx->prepare(
          "UPDATE items SET status=CASE status WHEN 'pending' THEN 'kept' ELSE 'pending' END, "
          "size=size+1 WHERE id IN (?,?)");
      ASSERT_TRUE(st.ok());
      ASSERT_TRUE(st->bindAll(all[198], all[199]).exec().ok());
      ASSERT_TRUE(tx->commit().ok());
    }
  });
  std::thread reader([&] {
    while (!done) (void)read(*store, kLarge, true, 1001);
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  for (int64_t now : {1001, 1002, 1003}) EXPECT_EQ(read(*store, kLarge, true, now), recount(kLarge, true, now));
}

// Whoever sees a commit's effect elsewhere (here the time of the scan, written after it)
// must find the figures of that commit too, never those kept from before it.
TEST_F(KeptFigures, AReaderThatSeesAScanSeesItsFigures) {
  std::atomic<int> scans{0};
  std::thread reader([&] {
    while (scans < 60) {
      const int64_t seen = store->metaInt("last_scan");
      auto t = store->Totals(1000);
      ASSERT_TRUE(t.ok());
      EXPECT_GE(t->Pending, seen) << "figures from before scan " << seen;
    }
  });
  std::vector<Found> disk;
  for (int i = 1; i <= 60; ++i) {
    disk.push_back(file(i, "Documents", "document", 10, 10));
    ASSERT_TRUE(store->Sync(disk, 1000, true, {{root()}}).ok());
    ASSERT_TRUE(store->SetMeta("last_scan", std::to_string(i)).ok());
    scans = i;
  }
  reader.join();
}

}  // namespace
}  // namespace quillmoss
