#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "store/store.h"
#include "support/store_fixture.h"
#include "util/timefmt.h"

namespace quillmoss {
namespace {

using testing::ScopedZone;

// A local wall-clock time as Unix seconds.
int64_t localTime(int y, int mo, int d, int h, int mi) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t));
}

class ActionTest : public testing::StoreFixture {
 protected:
  Item add(const std::string& path, std::string kind = "document", int64_t size = 100,
           std::string status = "pending") {
    exec("INSERT INTO items(path,root,kind,size,mtime,first_seen,status) VALUES('" + path +
         "','Documents','" + kind + "'," + std::to_string(size) + ",1,1,'" + status + "')");
    auto it = store->Get(sqlite3_last_insert_rowid(raw));
    EXPECT_TRUE(it.ok());
    return it.ok() ? *it : Item{};
  }

  void decide(std::string_view status, const std::string& newPath, const Item& it,
              int64_t at = 1000) {
    auto r = store->Decide(status, newPath, "", at, it);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  Action last() {
    auto a = store->LastAction();
    EXPECT_TRUE(a.ok()) << a.error().message;
    return a.ok() ? *a : Action{};
  }

  void undo(const Action& a) {
    auto r = store->Undo(a);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  Totals totals(int64_t now = 1000) {
    auto t = store->Totals(now);
    EXPECT_TRUE(t.ok()) << t.error().message;
    return t ? *t : Totals{};
  }
};

TEST_F(ActionTest, DecidingTwiceLeavesOneActionAndOneCount) {
  Item it = add("/h/a.txt");
  decide("kept", "", it);
  auto again = store->Decide("binned", "/h/Quillmoss Bin/a.txt", "", 1001, it);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(Errc::already_decided));
  EXPECT_EQ(count("SELECT COUNT(*) FROM actions"), 1);
  EXPECT_EQ(rows("SELECT action,count,bytes FROM daily"), (testing::Rows{{"kept", "1", "100"}}));
  EXPECT_EQ(one("SELECT status FROM items"), "kept");
  EXPECT_EQ(one("SELECT path FROM items"), "/h/a.txt");
}

TEST_F(ActionTest, DecisionRecordsStatusPathActionAndLedger) {
  Item it = add("/h/a.txt", "photo", 250);
  Item stale = add("/h/Pictures/a.txt");  // a row left at the place the file goes to
  exec("UPDATE items SET status='kept' WHERE id=" + std::to_string(stale.ID));
  auto r = store->Decide("filed", "/h/Pictures/a.txt", "Pictures", 1234, it);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(rows("SELECT id,path,status,decided_at,dest FROM items"),
            (testing::Rows{{std::to_string(it.ID), "/h/Pictures/a.txt", "filed", "1234", "Pictures"}}));
  EXPECT_EQ(rows("SELECT item_id,action,from_path,to_path,kind,size,at,undone FROM actions"),
            (testing::Rows{{std::to_string(it.ID), "filed", "/h/a.txt", "/h/Pictures/a.txt", "photo",
                            "250", "1234", "0"}}));
  EXPECT_EQ(rows("SELECT day,action,kind,count,bytes,dirty FROM daily"),
            (testing::Rows{{localDay(1234), "filed", "photo", "1", "250", "1"}}));
}

TEST_F(ActionTest, FilingWhereTheItemAlreadyLiesRecordsNoNewPath) {
  Item it = add("/h/Documents/a.txt");
  auto r = store->Decide("filed", "", "Documents", 1000, it);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(one("SELECT to_path FROM actions"), "NULL");
  EXPECT_EQ(one("SELECT path FROM items"), "/h/Documents/a.txt");
  EXPECT_EQ(one("SELECT dest FROM items"), "Documents");
}

TEST_F(ActionTest, KeepingBindsAnEmptyDestinationAsNull) {
  Item it = add("/h/a.txt");
  decide("kept", "", it);
  EXPECT_EQ(one("SELECT dest FROM items"), "NULL");
}

TEST_F(ActionTest, UndoWorksAsAStackOverAllItems) {
  Item a = add("/h/a.txt"), b = add("/h/b.txt"), c = add("/h/c.txt");
  decide("kept", "", a);
  decide("binned", "/h/Quillmoss Bin/b.txt", b);
  decide("filed", "/h/Documents/c.txt", c);
  for (const Item* want : {&c, &b, &a}) {
    Action act = last();
    EXPECT_EQ(act.ItemID, want->ID);
    EXPECT_EQ(store->LatestActionID(want->ID), act.ID);
    undo(act);
    EXPECT_EQ(store->LatestActionID(want->ID), 0);
    auto again = store->ActionByID(act.ID);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().is(Errc::not_found));
  }
  auto none = store->LastAction();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(Errc::not_found));
  EXPECT_EQ(rows("SELECT path,status,decided_at,dest FROM items ORDER BY id"),
            (testing::Rows{{"/h/a.txt", "pending", "NULL", "NULL"},
                           {"/h/b.txt", "pending", "NULL", "NULL"},
                           {"/h/c.txt", "pending", "NULL", "NULL"}}));
  EXPECT_EQ(count("SELECT SUM(count) FROM daily"), 0);
}

TEST_F(ActionTest, UndoDropsARowThatAppearedAtTheOldPathAndKeepsOtherColumns) {
  Item it = add("/h/a.txt");
  exec("UPDATE items SET is_new=1, hash='h1', snooze_until=5, ai='{}' WHERE id=" + std::to_string(it.ID));
  decide("binned", "/h/Quillmoss Bin/a.txt", it);
  add("/h/a.txt");  // a new file at the old place, found by a scan meanwhile
  undo(last());
  // Copies were compared without it while it was in the bin: it is compared again.
  EXPECT_EQ(rows("SELECT id,path,status,is_new,hash,snooze_until,ai FROM items"),
            (testing::Rows{{std::to_string(it.ID), "/h/a.txt", "pending", "1", "NULL", "5", "{}"}}));
}

TEST_F(ActionTest, UndoOfAKeptItemThatAScanDeletedStillCompletes) {
  Item it = add("/h/a.txt");
  decide("kept", "", it);
  exec("DELETE FROM items");
  undo(last());
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
  EXPECT_EQ(one("SELECT undone FROM actions"), "1");
  EXPECT_EQ(rows("SELECT count,bytes FROM daily"), (testing::Rows{{"0", "0"}}));
}

TEST_F(ActionTest, UndoAfterMidnightChangesTheDayOfTheDecision) {
  ScopedZone zone("EST5EDT,M3.2.0,M11.1.0");
  Item it = add("/h/a.txt", "document", 70);
  int64_t decided = localTime(2026, 6, 30, 23, 59);
  decide("kept", "", it, decided);
  exec("UPDATE daily SET dirty=0");
  Action a = last();
  EXPECT_EQ(a.At, decided);
  undo(a);  // two minutes later, on the next local day: the undo does not take a time
  EXPECT_EQ(rows("SELECT day,count,bytes,dirty FROM daily"),
            (testing::Rows{{"2026-06-30", "0", "0", "1"}}));
  EXPECT_EQ(totals(localTime(2026, 7, 1, 0, 1)).Today, 0);
}

TEST_F(ActionTest, SnoozeTouchesOnlyPendingItems) {
  Item pending = add("/h/a.txt");
  Item kept = add("/h/b.txt", "document", 1, "kept");
  ASSERT_TRUE(store->Snooze(pending.ID, 9999).ok());
  ASSERT_TRUE(store->Snooze(kept.ID, 9999).ok());
  ASSERT_TRUE(store->Snooze(424242, 9999).ok());
  EXPECT_EQ(rows("SELECT snooze_until FROM items ORDER BY id"), (testing::Rows{{"9999"}, {"0"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM actions") + count("SELECT COUNT(*) FROM daily"), 0);
}

TEST_F(ActionTest, SetAIStoresTheSuggestionWhateverTheStatus) {
  Item it = add("/h/a.txt", "document", 1, "kept");
  Suggestion s{"file", "Documents/Tax", "looks like a receipt", 0.75, "ai"};
  ASSERT_TRUE(store->SetAI(it.ID, s).ok());
  auto back = store->Get(it.ID);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->AI.has_value());
  EXPECT_EQ(back->AI->Dest, "Documents/Tax");
  EXPECT_EQ(back->AI->Confidence, 0.75);
}

// ---- The bin and the totals ----

TEST_F(ActionTest, EmptyStoreHasZeroTotals) {
  Totals t = totals();
  EXPECT_EQ(t.toJson().dump(),
            R"({"pending":0,"pending_bytes":0,"kept":0,"binned":0,"binned_bytes":0,"filed":0,)"
            R"("today":0,"new_pending":0,"streak":0})");
  EXPECT_EQ(store->BinTotals(), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(ActionTest, TotalsCountItemsAndTheLedger) {
  Item a = add("/h/a.txt", "photo", 10), b = add("/h/b.txt", "photo", 20);
  add("/h/c.txt", "photo", 30);
  add("/h/d.txt", "photo", 40);
  exec("UPDATE items SET is_new=1, snooze_until=99999 WHERE path='/h/d.txt'");
  decide("kept", "", a, 500);
  decide("binned", "/h/Quillmoss Bin/b.txt", b, 1000);
  exec("INSERT INTO daily(day,action,kind,count,bytes) VALUES('2001-01-01','filed','photo',4,400)");
  Totals t = totals(1000);
  EXPECT_EQ(t.Pending, 2);
  EXPECT_EQ(t.PendingB, 70);
  EXPECT_EQ(t.NewPending, 1);
  EXPECT_EQ(t.Kept, 1);
  EXPECT_EQ(t.Binned, 1);
  EXPECT_EQ(t.BinnedB, 20);
  EXPECT_EQ(t.Filed, 4);
  EXPECT_EQ(t.Today, localDay(500) == localDay(1000) ? 2 : 1);
  EXPECT_EQ(store->BinTotals(), (std::pair<int64_t, int64_t>{1, 20}));
}

TEST_F(ActionTest, RestoreFromTheBinLowersTheBinnedFiguresAndTheListing) {
  Item it = add("/h/a.txt", "photo", 300);
  decide("binned", "/h/Quillmoss Bin/a.txt", it);
  ASSERT_EQ(store->BinEntries(100)->size(), 1u);
  undo(last());
  Totals t = totals();
  EXPECT_EQ(t.Binned, 0);
  EXPECT_EQ(t.BinnedB, 0);
  EXPECT_TRUE(store->BinEntries(100)->empty());
}

TEST_F(ActionTest, BinnedRestoredAndBinnedAgainIsListedOnceWithTheSecondAction) {
  Item it = add("/h/a.txt");
  Item other = add("/h/b.txt");
  decide("binned", "/h/Quillmoss Bin/a.txt", it);
  undo(last());
  decide("binned", "/h/Quillmoss Bin/a.txt", it, 2000);
  int64_t second = last().ID;
  decide("kept", "", other, 3000);
  auto bin = store->BinEntries(100);
  ASSERT_TRUE(bin.ok());
  ASSERT_EQ(bin->size(), 1u);
  EXPECT_EQ((*bin)[0].ID, second);
  EXPECT_EQ((*bin)[0].FromPath, "/h/a.txt");
  EXPECT_EQ((*bin)[0].ToPath, "/h/Quillmoss Bin/a.txt");
}

TEST_F(ActionTest, BinEntriesAreNewestFirstUpToTheLimit) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    Item it = add("/h/" + std::to_string(i));
    decide("binned", "/h/Quillmoss Bin/" + std::to_string(i), it, 1000 + i);
    ids.push_back(last().ID);
  }
  auto bin = store->BinEntries(3);
  ASSERT_TRUE(bin.ok());
  ASSERT_EQ(bin->size(), 3u);
  EXPECT_EQ((*bin)[0].ID, ids[3]);
  EXPECT_EQ((*bin)[2].ID, ids[1]);
}

TEST_F(ActionTest, ForgettingBinnedItemsEmptiesTheBinButKeepsTheTotals) {
  Item a = add("/h/a.txt", "photo", 5), b = add("/h/b.txt", "photo", 6);
  Item kept = add("/h/c.txt");
  decide("binned", "/h/Quillmoss Bin/a.txt", a);
  decide("binned", "/h/Quillmoss Bin/b.txt", b);
  decide("kept", "", kept);
  ASSERT_TRUE(store->ForgetBinned({a.ID, b.ID, kept.ID}).ok());
  EXPECT_EQ(store->BinTotals(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_TRUE(store->BinEntries(100)->empty());
  EXPECT_EQ(totals().Binned, 2);
  EXPECT_EQ(totals().BinnedB, 11);
  // The kept row stays, but its actions can no longer be undone.
  EXPECT_EQ(rows("SELECT path FROM items"), (testing::Rows{{"/h/c.txt"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM actions WHERE undone=0"), 0);
}

TEST_F(ActionTest, StreakCountsConsecutiveLocalDays) {
  ScopedZone zone("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    const char* name;
    int64_t now;
    std::vector<std::pair<std::string, int>> days;  // day and its count
    int64_t want;
  };
  const int64_t june30 = localTime(2026, 6, 30, 12, 0);
  const Case cases[] = {
      {"today and the two days before", june30,
       {{"2026-06-30", 1}, {"2026-06-29", 2}, {"2026-06-28", 1}, {"2026-06-26", 1}}, 3},
      {"not yet today", june30, {{"2026-06-29", 1}, {"2026-06-28", 1}}, 2},
      {"nothing today or yesterday", june30, {{"2026-06-28", 1}}, 0},
      {"a day whose decision was undone", june30,
       {{"2026-06-30", 1}, {"2026-06-29", 0}, {"2026-06-28", 1}}, 1},
      {"across the 23-hour day", localTime(2026, 3, 9, 0, 30),
       {{"2026-03-09", 1}, {"2026-03-08", 1}, {"2026-03-07", 1}}, 3},
      {"across the 25-hour day", localTime(2026, 11, 2, 23, 30),
       {{"2026-11-02", 1}, {"2026-11-01", 1}, {"2026-10-31", 1}}, 3},
      {"across a month and a year", localTime(2027, 1, 1, 8, 0),
       {{"2027-01-01", 1}, {"2026-12-31", 1}, {"2026-12-30", 1}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM daily");
    for (const auto& [day, n] : c.days)
      exec("INSERT INTO daily(day,action,kind,count,bytes) VALUES('" + day + "','kept','photo'," +
           std::to_string(n) + ",0)");
    EXPECT_EQ(totals(c.now).Streak, c.want);
  }
}

TEST_F(ActionTest, DirtyDailyGivesTheOldestFiveHundred) {
  exec("BEGIN");
  for (int i = 0; i < 600; ++i) {
    char day[16];
    std::snprintf(day, sizeof day, "2020-%02d-%02d", 1 + i / 28, 1 + i % 28);
    exec(std::string("INSERT INTO daily(day,action,kind,count,bytes) VALUES('") + day +
         "','kept','photo',1,1)");
  }
  exec("COMMIT");
  exec("INSERT INTO daily(day,action,kind,count,bytes,dirty) VALUES('2000-01-01','kept','photo',1,1,0)");
  auto rows = store->DirtyDaily();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 500u);
  EXPECT_EQ(rows->front().Day, "2020-01-01");
  EXPECT_EQ(rows->back().Day, "2020-18-24");  // the 500th day in this made-up calendar
  EXPECT_EQ(rows->front().toJson().dump(),
            R"({"day":"2020-01-01","action":"kept","kind":"photo","count":1,"bytes":1})");
}

TEST_F(ActionTest, MarkReportedClearsOnlyRowsThatStillHoldTheReportedValues) {
  Item a = add("/h/a.txt", "photo", 10), b = add("/h/b.txt", "video", 20);
  decide("kept", "", a);
  decide("kept", "", b);
  auto sent = store->DirtyDaily();
  ASSERT_TRUE(sent.ok());
  ASSERT_EQ(sent->size(), 2u);
  decide("binned", "/h/Quillmoss Bin/c", add("/h/c.txt", "video", 5));  // another action word
  exec("UPDATE daily SET count=count+1 WHERE kind='video' AND action='kept'");  // a decision between
  ASSERT_TRUE(store->MarkReported(*sent).ok());
  EXPECT_EQ(rows("SELECT action,kind,dirty FROM daily ORDER BY action,kind"),
            (testing::Rows{{"binned", "video", "1"}, {"kept", "photo", "0"}, {"kept", "video", "1"}}));
}

}  // namespace
}  // namespace quillmoss
