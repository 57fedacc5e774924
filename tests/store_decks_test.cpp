#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/store.h"
#include "support/store_fixture.h"
#include "util/json.h"

namespace quillmoss {
namespace {

using testing::Rows;

constexpr int64_t kNow = 5000;
constexpr int64_t kLarge = 209715200;  // the default large_mb of 200, in bytes

struct Row {
  std::string path{};  // made up when empty
  std::string root = "Documents";
  std::string kind = "document";
  int64_t size = 1000;
  int64_t mtime = 1000;
  int64_t isNew = 0;
  int64_t cloud = 0;
  std::optional<std::string> hash{};
  std::string status = "pending";
  int64_t snooze = 0;
  std::optional<std::string> ai{};
  std::optional<std::string> project{};
};

class DeckTest : public testing::StoreFixture {
 protected:
  int64_t add(Row r) {
    if (r.path.empty()) r.path = "/home/u/item" + std::to_string(++made_);
    sqlite3_stmt* st = nullptr;
    const char* sql =
        "INSERT INTO items(path,root,kind,size,mtime,first_seen,is_new,cloud,hash,status,"
        "snooze_until,ai,project) VALUES(?,?,?,?,?,7,?,?,?,?,?,?,?)";
    EXPECT_EQ(sqlite3_prepare_v2(raw, sql, -1, &st, nullptr), SQLITE_OK);
    auto text = [&](int i, const std::optional<std::string>& v) {
      if (v) sqlite3_bind_text(st, i, v->c_str(), -1, SQLITE_TRANSIENT);
      else sqlite3_bind_null(st, i);
    };
    text(1, r.path);
    text(2, r.root);
    text(3, r.kind);
    sqlite3_bind_int64(st, 4, r.size);
    sqlite3_bind_int64(st, 5, r.mtime);
    sqlite3_bind_int64(st, 6, r.isNew);
    sqlite3_bind_int64(st, 7, r.cloud);
    text(8, r.hash);
    text(9, r.status);
    sqlite3_bind_int64(st, 10, r.snooze);
    text(11, r.ai);
    text(12, r.project);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(raw);
    sqlite3_finalize(st);
    return sqlite3_last_insert_rowid(raw);
  }

  std::vector<int64_t> queue(const std::string& deck, const std::string& sort = "smart",
                             int64_t limit = 1000, const std::vector<int64_t>& exclude = {},
                             bool includeCode = true, int64_t now = kNow) {
    auto r = store->Queue(deck, sort, limit, exclude, kLarge, includeCode, now);
    EXPECT_TRUE(r.ok()) << deck << ": " << r.error().message;
    std::vector<int64_t> ids;
    if (r.ok())
      for (const Item& it : *r) ids.push_back(it.ID);
    return ids;
  }

  int64_t counted(const std::string& deck, bool includeCode = true, int64_t now = kNow) {
    auto r = store->Counts(kLarge, includeCode, now);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r->at(deck) : -1;
  }

  Item get(int64_t id) {
    auto r = store->Get(id);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : Item{};
  }

 private:
  int made_ = 0;
};

TEST_F(DeckTest, UnknownDeckIsQuotedTheWayGoQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"nope", R"("nope")"},
      {"", R"("")"},
      {"All", R"("All")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8 (a stray byte, a surrogate, an overlong form) go one by one.
      {"\xff" "a", R"("\xffa")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      // Runes that are valid but not printable.
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& [deck, quoted] : cases) {
    SCOPED_TRACE(quoted);
    auto w = deckWhere(deck, kLarge);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message, "unknown deck " + quoted);
    EXPECT_FALSE(w.error().is(Errc::not_found));
    auto q = store->Queue(deck, "smart", 10, {}, kLarge, true, kNow);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().message, "unknown deck " + quoted);
  }
}

TEST_F(DeckTest, DeckListAndLargeThreshold) {
  EXPECT_EQ(deckList(),
            (std::vector<std::string_view>{"new", "all", "screenshots", "photos", "documents",
                                           "downloads", "desktop", "folders", "installers",
                                           "media", "code", "large", "duplicates"}));
  for (std::string_view d : deckList()) EXPECT_TRUE(deckWhere(d, kLarge).ok()) << d;
  EXPECT_EQ(*deckWhere("large", 209715200), "size >= 209715200");
  EXPECT_EQ(*deckWhere("large", -1), "size >= -1");

  int64_t at = add({.size = 209715200});
  add({.size = 209715199});
  int64_t above = add({.size = 300000000});
  EXPECT_EQ(queue("large", "smart"), (std::vector<int64_t>{at, above}));
  EXPECT_EQ(counted("large"), 2);
}

TEST_F(DeckTest, SnoozedItemIsBackWhenItsTimeIsReached) {
  int64_t due = add({.snooze = kNow});
  int64_t later = add({.snooze = kNow + 1});
  int64_t never = add({});
  EXPECT_EQ(queue("all", "smart", 100, {}, true, kNow), (std::vector<int64_t>{due, never}));
  EXPECT_EQ(counted("all", true, kNow), 2);
  EXPECT_EQ(queue("all", "smart", 100, {}, true, kNow + 1),
            (std::vector<int64_t>{due, later, never}));
  EXPECT_EQ(counted("all", true, kNow + 1), 3);
}

// Only pending cards the decks would show count, each until its time is reached; the answer
// is asked at times in and out of order, so a kept answer going stale would show.
TEST_F(DeckTest, SnoozedCardsAreCountedWithTheFirstToComeBack) {
  add({});
  add({.snooze = kNow});
  add({.snooze = kNow + 20});
  add({.snooze = kNow + 10});
  add({.kind = "code", .snooze = kNow + 5});
  add({.status = "kept", .snooze = kNow + 1});
  struct Case {
    bool includeCode;
    int64_t now, count, firstBack;
  };
  const Case cases[] = {
      {true, kNow, 3, kNow + 5},      {false, kNow, 2, kNow + 10},    {true, kNow + 5, 2, kNow + 10},
      {true, kNow + 10, 1, kNow + 20}, {true, kNow + 20, 0, 0},        {true, kNow - 1, 4, kNow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << c.includeCode << " now " << c.now);
    auto r = store->Snoozed(kLarge, c.includeCode, c.now);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->Count, c.count);
    EXPECT_EQ(r->FirstBack, c.firstBack);
  }
}

// Counts are reused between changes, so every way the answer can change must be seen: a
// commit through the store, one through another connection, a snooze running out, a clock
// set back, and other settings.
TEST_F(DeckTest, CountsFollowEveryChangeWhenAskedAgain) {
  int64_t first = add({});
  add({});
  add({.snooze = kNow + 10});
  EXPECT_EQ(counted("all"), 2);
  EXPECT_EQ(counted("all"), 2);
  ASSERT_TRUE(store->Forget(first).ok());
  EXPECT_EQ(counted("all"), 1) << "after a commit through the store";
  add({.kind = "code"});
  EXPECT_EQ(counted("all"), 2) << "after a commit through another connection";
  EXPECT_EQ(counted("all", false), 1) << "without code";
  EXPECT_EQ(counted("all", true, kNow + 9), 2);
  EXPECT_EQ(counted("all", true, kNow + 10), 3) << "the snooze ran out";
  EXPECT_EQ(counted("all", true, kNow + 9), 2) << "the clock went back";
  auto large = store->Counts(1, true, kNow);
  ASSERT_TRUE(large.ok());
  EXPECT_EQ(large->at("large"), 2) << "another large-file threshold";
}

// The order of a deck is kept between changes too; the same ways of changing it must show.
TEST_F(DeckTest, QueueFollowsEveryChangeWhenAskedAgain) {
  int64_t older = add({.mtime = 100});
  int64_t newer = add({.mtime = 200});
  int64_t snoozed = add({.mtime = 300, .snooze = kNow + 10});
  EXPECT_EQ(queue("all", "newest"), (std::vector<int64_t>{newer, older}));
  EXPECT_EQ(queue("all", "oldest"), (std::vector<int64_t>{older, newer}));
  EXPECT_EQ(queue("all", "newest", 1, {newer}), (std::vector<int64_t>{older}));
  ASSERT_TRUE(store->Forget(newer).ok());
  EXPECT_EQ(queue("all", "newest"), (std::vector<int64_t>{older})) << "after a commit through the store";
  int64_t code = add({.kind = "code", .mtime = 400});
  EXPECT_EQ(queue("all", "newest"), (std::vector<int64_t>{code, older}))
      << "after a commit through another connection";
  EXPECT_EQ(queue("all", "newest", 1000, {}, false), (std::vector<int64_t>{older})) << "without code";
  EXPECT_EQ(queue("all", "newest", 1000, {}, true, kNow + 10),
            (std::vector<int64_t>{code, snoozed, older}))
      << "the snooze ran out";
  EXPECT_EQ(queue("all", "newest"), (std::vector<int64_t>{code, older})) << "the clock went back";
  ASSERT_TRUE(store->Snooze(code, kNow + 100).ok());
  EXPECT_EQ(queue("all", "newest"), (std::vector<int64_t>{older})) << "after a snooze";
  ASSERT_TRUE(store->SetHash(older, "h", 100).ok());
  int64_t twin = add({.hash = "h"});
  EXPECT_EQ(queue("duplicates", "newest"), (std::vector<int64_t>{twin, older}))
      << "after fingerprints";
}

TEST_F(DeckTest, TotalsFollowCommitsAndTheDay) {
  add({.size = 10});
  auto first = store->Totals(kNow);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Pending, 1);
  add({.size = 5, .isNew = 1});
  auto second = store->Totals(kNow);
  EXPECT_EQ(second->Pending, 2) << "after a commit through another connection";
  EXPECT_EQ(second->PendingB, 15);
  EXPECT_EQ(second->NewPending, 1);
  ASSERT_TRUE(store->Decide("kept", "", "", kNow, *store->Get(1)).ok());
  auto third = store->Totals(kNow);
  EXPECT_EQ(third->Pending, 1) << "after a decision";
  EXPECT_EQ(third->Today, 1);
  EXPECT_EQ(store->Totals(kNow + 3 * 86400)->Today, 0) << "another day";
}

TEST_F(DeckTest, CodeSettingHidesProjectsAndCodeEverywhere) {
  int64_t proj = add({.kind = "project"});
  int64_t code = add({.kind = "code"});
  int64_t doc = add({.kind = "document"});
  EXPECT_EQ(queue("all", "smart", 100, {}, false), (std::vector<int64_t>{doc}));
  EXPECT_TRUE(queue("code", "smart", 100, {}, false).empty());
  EXPECT_EQ(counted("code", false), 0);
  EXPECT_EQ(counted("all", false), 1);
  EXPECT_EQ(queue("code", "smart", 100, {}, true), (std::vector<int64_t>{proj, code}));
  EXPECT_EQ(counted("all", true), 3);
}

TEST_F(DeckTest, DuplicatesDeckNeedsANonBinnedTwin) {
  int64_t a = add({.hash = "h1"});
  int64_t twin = add({.hash = "h1", .status = "kept"});
  add({.hash = "h2"});  // alone
  int64_t d = add({.hash = "h3"});
  add({.hash = "h3", .status = "binned"});
  int64_t x = add({.hash = "h4"});
  int64_t y = add({.hash = "h4", .status = "filed"});
  int64_t z = add({.hash = "h4"});
  add({});

  EXPECT_EQ(queue("duplicates"), (std::vector<int64_t>{a, x, z}));
  EXPECT_EQ(counted("duplicates"), 3);
  EXPECT_EQ(get(a).Dups, 1);
  EXPECT_EQ(get(d).Dups, 0);
  EXPECT_EQ(get(x).Dups, 2);
  auto cards = store->Queue("duplicates", "smart", 10, {}, kLarge, true, kNow);
  ASSERT_TRUE(cards.ok());
  for (const Item& it : *cards) EXPECT_EQ(it.Dups, it.ID == a ? 1 : 2) << it.ID;

  // Its only twin binned, the item leaves the deck.
  exec("UPDATE items SET status='binned' WHERE id=" + std::to_string(twin));
  exec("UPDATE items SET status='binned' WHERE id=" + std::to_string(y));
  EXPECT_EQ(queue("duplicates"), (std::vector<int64_t>{x, z}));
  EXPECT_EQ(get(a).Dups, 0);
  EXPECT_EQ(get(x).Dups, 1);
}

TEST_F(DeckTest, ExcludedIdsAreNeverReturned) {
  std::vector<int64_t> id;
  for (int i = 0; i < 5; ++i) id.push_back(add({}));
  struct Case {
    std::vector<int64_t> exclude;
    int64_t limit;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {{}, 10, id},
      {{id[1]}, 10, {id[0], id[2], id[3], id[4]}},
      {{id[0], id[2], id[4]}, 10, {id[1], id[3]}},
      {{id[4], id[3], id[2], id[1], id[0]}, 10, {}},
      {{id[0], id[1]}, 2, {id[2], id[3]}},
      {{999, 1000}, 2, {id[0], id[1]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.exclude));
    EXPECT_EQ(queue("all", "newest", c.limit, c.exclude), c.want);
  }
}

TEST_F(DeckTest, SortOrdersBreakTiesByAscendingId) {
  int64_t a = add({.root = "Documents", .size = 10, .mtime = 300});
  int64_t b = add({.root = "Documents", .size = 30, .mtime = 100, .isNew = 1});
  int64_t c = add({.root = "Desktop", .size = 20, .mtime = 200});
  int64_t d = add({.root = "Downloads", .size = 20, .mtime = 200});
  int64_t e = add({.root = "Downloads", .size = 5, .mtime = 50, .isNew = 1});
  const std::pair<const char*, std::vector<int64_t>> cases[] = {
      {"smart", {e, b, c, d, a}},
      {"newest", {a, c, d, b, e}},
      {"oldest", {e, b, c, d, a}},
      {"largest", {b, c, d, a, e}},
      {"", {e, b, c, d, a}},
      {"Newest", {e, b, c, d, a}},
  };
  for (const auto& [sort, want] : cases) {
    SCOPED_TRACE(sort);
    EXPECT_EQ(queue("all", sort), want);
  }
}

TEST_F(DeckTest, GetFindsEveryStatusButNotAMissingId) {
  auto missing = store->Get(424242);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(Errc::not_found));
  EXPECT_EQ(missing.error().message, "not found");

  for (const char* status : {"pending", "kept", "binned", "filed"}) {
    int64_t id = add({.status = status});
    EXPECT_EQ(get(id).Status, status);
  }
}

TEST_F(DeckTest, ItemReaderFillsTheCard) {
  Suggestion s{.Action = "file", .Dest = "Documents/Taxes", .Reason = "r", .Confidence = 0.5,
               .Source = "ai"};
  ProjectInfo p{.Files = 2, .Bytes = 20, .LastChange = 9, .Git = true, .Measured = 8};
  int64_t id = add({.path = "/home/u/Desktop/x.tar",
                    .root = "Desktop",
                    .kind = "archive",
                    .size = 4096,
                    .mtime = 1234,
                    .isNew = 1,
                    .cloud = 1,
                    .hash = "hh",
                    .ai = encodeJson(s.toJson()),
                    .project = encodeJson(p.toJson())});
  add({.hash = "hh", .status = "kept"});
  Item it = get(id);
  EXPECT_EQ(it.ID, id);
  EXPECT_EQ(it.Path, "/home/u/Desktop/x.tar");
  EXPECT_EQ(it.Root, "Desktop");
  EXPECT_EQ(it.Kind, "archive");
  EXPECT_EQ(it.Size, 4096);
  EXPECT_EQ(it.Mtime, 1234);
  EXPECT_EQ(it.FirstSeen, 7);
  EXPECT_TRUE(it.New);
  EXPECT_TRUE(it.Cloud);
  EXPECT_EQ(it.Status, "pending");
  ASSERT_TRUE(it.AI);
  EXPECT_EQ(encodeJson(it.AI->toJson()), encodeJson(s.toJson()));
  EXPECT_EQ(it.Project, std::optional<ProjectInfo>(p));
  EXPECT_EQ(it.hash, std::optional<std::string>("hh"));
  EXPECT_EQ(it.Dups, 1);
  // Filled later, when the card is decorated.
  EXPECT_EQ(it.Name, "");
  EXPECT_EQ(it.Folder, "");
  EXPECT_EQ(it.Ext, "");
  EXPECT_FALSE(it.Suggest);
  EXPECT_EQ(it.Preview, "");
}

TEST_F(DeckTest, UnreadableCachedTextLeavesItsMemberAbsent) {
  struct Case {
    const char* name;
    Row row;
  };
  const Case cases[] = {
      {"ai not json", {.ai = "{not json"}},
      {"ai not an object", {.ai = "[1,2]"}},
      {"ai wrong member type", {.ai = R"({"action": 5})"}},
      {"project not json", {.project = "{"}},
      {"project wrong member type", {.project = R"({"files": "many"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Item it = get(add(c.row));
    EXPECT_FALSE(it.AI);
    EXPECT_FALSE(it.Project);
    EXPECT_EQ(it.Status, "pending");
  }
  // Flags are true exactly for 1.
  Item two = get(add({.isNew = 2, .cloud = 2}));
  EXPECT_FALSE(two.New);
  EXPECT_FALSE(two.Cloud);
}

TEST_F(DeckTest, RowThatCannotBeReadFailsTheRead) {
  int64_t good = add({});
  // An integer column holding text (possible in SQLite) must not turn into a size of 0.
  exec("INSERT INTO items(path,root,kind,size,mtime,first_seen) VALUES('/bad','Documents',"
       "'document','abc',1,1)");
  int64_t bad = sqlite3_last_insert_rowid(raw);
  EXPECT_FALSE(store->Get(bad).ok());
  EXPECT_TRUE(store->Get(good).ok());
  EXPECT_FALSE(store->Queue("all", "smart", 10, {}, kLarge, true, kNow).ok());
}

TEST_F(DeckTest, DupSiblingsAreOtherNonBinnedTwinsOldestFirst) {
  int64_t a = add({.mtime = 300, .hash = "h"});
  int64_t kept = add({.mtime = 100, .hash = "h", .status = "kept"});
  int64_t filed = add({.mtime = 200, .hash = "h", .status = "filed"});
  add({.mtime = 50, .hash = "h", .status = "binned"});
  add({.mtime = 10, .hash = "other"});
  int64_t plain = add({});
  auto ids = [&](int64_t id) {
    auto r = store->DupSiblings(id);
    EXPECT_TRUE(r.ok()) << r.error().message;
    std::vector<int64_t> out;
    if (r.ok())
      for (const Item& it : *r) out.push_back(it.ID);
    return out;
  };
  EXPECT_EQ(ids(a), (std::vector<int64_t>{kept, filed}));
  EXPECT_EQ(ids(kept), (std::vector<int64_t>{filed, a}));
  EXPECT_TRUE(ids(plain).empty());
  EXPECT_TRUE(ids(999).empty());
}

// The counts must be what the queue offers, deck by deck, and both must be what the deck
// conditions say when evaluated one deck at a time (the oracle below, with the duplicate
// condition written out in its plainest form).
TEST_F(DeckTest, CountsMatchQueuesOnAVariedTable) {
  const char* kinds[] = {"photo", "screenshot", "video", "audio", "document", "archive",
                         "installer", "code", "other", "folder", "project"};
  const char* roots[] = {"Desktop", "Downloads", "Documents", "Pictures", "Elsewhere"};
  const char* statuses[] = {"pending", "pending", "pending", "kept", "binned", "filed"};
  const int64_t sizes[] = {10, 4096, kLarge - 1, kLarge, kLarge + 1};
  const int64_t snoozes[] = {0, 0, 0, kNow - 1, kNow, kNow + 1};
  uint32_t seed = 12345;
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int i = 0; i < 400; ++i) {
    Row r;
    r.kind = kinds[next(11)];
    r.root = roots[next(5)];
    r.status = statuses[next(6)];
    r.size = sizes[next(5)];
    r.mtime = next(50);
    r.isNew = next(3) == 0 ? 1 : 0;
    r.snooze = snoozes[next(6)];
    if (next(3) == 0) r.hash = "h" + std::to_string(next(40));
    add(r);
  }

  const std::map<std::string, std::string> oracle = {
      {"new", "is_new=1"},
      {"all", "1=1"},
      {"screenshots", "kind='screenshot'"},
      {"photos", "kind='photo'"},
      {"documents", "kind='document'"},
      {"downloads", "root='Downloads'"},
      {"desktop", "root='Desktop'"},
      {"folders", "kind='folder'"},
      {"installers", "kind IN ('installer','archive')"},
      {"media", "kind IN ('video','audio')"},
      {"code", "kind IN ('project','code')"},
      {"large", "size >= 209715200"},
      {"duplicates",
       "hash IS NOT NULL AND hash IN (SELECT hash FROM items WHERE hash IS NOT NULL AND "
       "status<>'binned' GROUP BY hash HAVING COUNT(*)>1)"},
  };
  for (bool includeCode : {true, false}) {
    for (int64_t now : {kNow - 1, kNow, kNow + 1}) {
      SCOPED_TRACE(::testing::Message() << "code " << includeCode << " now " << now);
      auto counts = store->Counts(kLarge, includeCode, now);
      ASSERT_TRUE(counts.ok()) << counts.error().message;
      ASSERT_EQ(counts->size(), oracle.size());
      for (const auto& [deck, cond] : oracle) {
        SCOPED_TRACE(deck);
        std::string sql = "SELECT id FROM items WHERE status='pending' AND snooze_until<=" +
                          std::to_string(now) + " AND (" + cond + ")";
        if (!includeCode) sql += " AND kind NOT IN ('project','code')";
        std::set<int64_t> want;
        for (auto& row : rows(sql)) want.insert(std::stoll(row[0]));
        std::vector<int64_t> got = queue(deck, "largest", 100000, {}, includeCode, now);
        EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()), want);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_EQ(counts->at(deck), static_cast<int64_t>(want.size()));
      }
    }
  }
}

}  // namespace
}  // namespace quillmoss
