#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>
#ifdef __APPLE__
#include <fcntl.h>
#include <sys/param.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace quillmoss {
namespace {

namespace fs = std::filesystem;
using testing::readFileText;
using testing::TempDir;
using testing::waitFor;
using testing::writeFile;

using Rows = std::vector<std::vector<std::string>>;

// Runs SQL on a raw handle and returns every row as text, so that the checks do not go
// through the code under test.
Rows query(sqlite3* db, const std::string& sql) {
  Rows rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return rows;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return rows;
}

std::string one(sqlite3* db, const std::string& sql) {
  Rows r = query(db, sql);
  return r.empty() || r[0].empty() ? "(none)" : r[0][0];
}

// An outside connection on the same file, like a second process would have.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  sqlite3* get() const { return db_; }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
    }
    sqlite3_free(err);
  }

 private:
  sqlite3* db_ = nullptr;
};

Rows masterOf(const std::string& path) {
  RawDb db(path);
  return query(db.get(), "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
}

// "name TYPE NOT NULL DEFAULT x PKn" per column, from the database's own description.
std::vector<std::string> columnsOf(sqlite3* db, const std::string& table) {
  std::vector<std::string> out;
  for (auto& r : query(db, "PRAGMA table_info(" + table + ")")) {
    std::string c = r[1] + " " + r[2];
    if (r[3] == "1") c += " NOT NULL";
    if (r[4] != "NULL") c += " DEFAULT " + r[4];
    if (r[5] != "0") c += " PK" + r[5];
    out.push_back(c);
  }
  return out;
}

// File descriptors of this process open on `path`: one per open SQLite connection.
int openDescriptorsOn(const std::string& path) {
  int n = 0;
#ifdef __APPLE__
  // No /proc here: each open descriptor is asked for the path it was opened on.
  for (auto& e : fs::directory_iterator("/dev/fd")) {
    char opened[MAXPATHLEN];
    const int fd = std::stoi(e.path().filename().string());
    if (::fcntl(fd, F_GETPATH, opened) == 0 && path == opened) ++n;
  }
#else
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) ++n;
  }
#endif
  return n;
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::string path_ = tmp_ / "state.db";

  std::unique_ptr<Store> open() {
    auto r = OpenStore(path_);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? std::move(*r) : nullptr;
  }
};

TEST_F(StoreTest, FreshDatabaseGetsWholeSchema) {
  auto store = open();
  ASSERT_TRUE(store);
  RawDb db(path_);

  EXPECT_EQ(query(db.get(),
                  "SELECT type, name FROM sqlite_master WHERE sql IS NOT NULL ORDER BY type, name"),
            (Rows{{"index", "items_hash"},
                  {"index", "items_sample"},
                  {"index", "items_status"},
                  {"table", "actions"},
                  {"table", "daily"},
                  {"table", "items"},
                  {"table", "meta"},
                  {"table", "moves"}}));

  EXPECT_EQ(columnsOf(db.get(), "items"),
            (std::vector<std::string>{
                "id INTEGER PK1", "path TEXT NOT NULL", "root TEXT NOT NULL", "kind TEXT NOT NULL",
                "size INTEGER NOT NULL", "mtime INTEGER NOT NULL", "first_seen INTEGER NOT NULL",
                "is_new INTEGER NOT NULL DEFAULT 0", "cloud INTEGER NOT NULL DEFAULT 0",
                "hash TEXT", "hash_mtime INTEGER", "sample TEXT",
                "status TEXT NOT NULL DEFAULT 'pending'", "decided_at INTEGER", "dest TEXT",
                "snooze_until INTEGER NOT NULL DEFAULT 0", "ai TEXT", "project TEXT"}));
  EXPECT_EQ(columnsOf(db.get(), "actions"),
            (std::vector<std::string>{"id INTEGER PK1", "item_id INTEGER NOT NULL",
                                      "action TEXT NOT NULL", "from_path TEXT NOT NULL",
                                      "to_path TEXT", "kind TEXT NOT NULL",
                                      "size INTEGER NOT NULL", "at INTEGER NOT NULL",
                                      "undone INTEGER NOT NULL DEFAULT 0", "ident TEXT",
                                      "stuck INTEGER NOT NULL DEFAULT 0"}));
  EXPECT_EQ(columnsOf(db.get(), "daily"),
            (std::vector<std::string>{"day TEXT NOT NULL PK1", "action TEXT NOT NULL PK2",
                                      "kind TEXT NOT NULL PK3", "count INTEGER NOT NULL DEFAULT 0",
                                      "bytes INTEGER NOT NULL DEFAULT 0",
                                      "dirty INTEGER NOT NULL DEFAULT 1"}));
  EXPECT_EQ(columnsOf(db.get(), "meta"),
            (std::vector<std::string>{"k TEXT PK1", "v TEXT NOT NULL"}));
  EXPECT_EQ(columnsOf(db.get(), "moves"),
            (std::vector<std::string>{
                "id INTEGER PK1", "item_id INTEGER NOT NULL", "op TEXT NOT NULL",
                "from_path TEXT NOT NULL", "to_path TEXT NOT NULL", "dest TEXT",
                "action_id INTEGER", "ident TEXT NOT NULL", "at INTEGER NOT NULL",
                "temp_path TEXT"}));

  // name, unique, partial; the duplicate finder relies on the partial index staying small.
  EXPECT_EQ(query(db.get(),
                  "SELECT name, \"unique\", partial FROM pragma_index_list('items') ORDER BY name"),
            (Rows{{"items_hash", "0", "1"},
                  {"items_sample", "0", "1"},
                  {"items_status", "0", "0"},
                  {"sqlite_autoindex_items_1", "1", "0"}}));
  EXPECT_EQ(query(db.get(), "SELECT name FROM pragma_index_info('items_status') ORDER BY seqno"),
            (Rows{{"status"}, {"kind"}}));
  EXPECT_EQ(query(db.get(), "SELECT name FROM pragma_index_info('items_hash')"), (Rows{{"hash"}}));
  EXPECT_EQ(query(db.get(), "SELECT name FROM pragma_index_info('items_sample') ORDER BY seqno"),
            (Rows{{"sample"}, {"hash"}}));
  EXPECT_EQ(query(db.get(), "SELECT name FROM pragma_index_info('sqlite_autoindex_items_1')"),
            (Rows{{"path"}}));
  std::string hashSql = one(db.get(), "SELECT sql FROM sqlite_master WHERE name='items_hash'");
  EXPECT_NE(hashSql.find("WHERE hash IS NOT NULL"), std::string::npos) << hashSql;
}

// Tables are never rebuilt: an existing one keeps its shape and rows, and only gains the
// columns added since, at its end.
TEST_F(StoreTest, ExistingDatabaseIsLeftAsItIsButForTheAddedColumns) {
  {
    // Shapes that differ from the ones the store would create, so that any rebuild shows.
    RawDb db(path_);
    db.exec(
        "CREATE TABLE items (id INTEGER PRIMARY KEY, path TEXT, status TEXT, kind TEXT, hash "
        "TEXT, legacy TEXT);"
        "CREATE INDEX items_status ON items(kind);"
        "CREATE INDEX items_hash ON items(hash);"
        "CREATE TABLE actions (id INTEGER PRIMARY KEY, note TEXT);"
        "CREATE TABLE daily (day TEXT);"
        "CREATE TABLE meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
        "CREATE TABLE moves (id INTEGER PRIMARY KEY, odd TEXT);"
        "INSERT INTO items(path, legacy) VALUES('/a', 'old');"
        "INSERT INTO meta VALUES('baseline_at', '100');");
  }
  Rows before = masterOf(path_);

  auto store = open();
  ASSERT_TRUE(store);
  Rows after = masterOf(path_), others, othersBefore;
  auto grown = [](const std::string& table) {
    return table == "actions" || table == "moves" || table == "items" || table == "items_sample";
  };
  for (auto& r : after)
    if (!grown(r[1])) others.push_back(r);
  for (auto& r : before)
    if (!grown(r[1])) othersBefore.push_back(r);
  EXPECT_EQ(others, othersBefore);
  EXPECT_EQ(store->Meta("baseline_at"), "100");
  RawDb db(path_);
  EXPECT_EQ(one(db.get(), "SELECT legacy FROM items WHERE path='/a'"), "old");
  EXPECT_EQ(columnsOf(db.get(), "items"),
            (std::vector<std::string>{"id INTEGER PK1", "path TEXT", "status TEXT", "kind TEXT",
                                      "hash TEXT", "legacy TEXT", "sample TEXT"}));
  EXPECT_EQ(columnsOf(db.get(), "actions"),
            (std::vector<std::string>{"id INTEGER PK1", "note TEXT", "ident TEXT",
                                      "stuck INTEGER NOT NULL DEFAULT 0"}));
  EXPECT_EQ(columnsOf(db.get(), "moves"),
            (std::vector<std::string>{"id INTEGER PK1", "odd TEXT", "temp_path TEXT"}));
  store->Close();
  // A second start adds nothing more.
  Rows once = masterOf(path_);
  ASSERT_TRUE(open());
  EXPECT_EQ(masterOf(path_), once);
}

TEST_F(StoreTest, ReopeningKeepsData) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->SetMeta("last_scan", "1700000000").ok());
    store->Close();
  }
  Rows before = masterOf(path_);
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(masterOf(path_), before);
  EXPECT_EQ(store->Meta("last_scan"), "1700000000");
}

TEST_F(StoreTest, MissingTableIsAddedAndNothingElseChanges) {
  const std::vector<std::pair<std::string, std::string>> tables = {
      // With the columns added since the first release, which would otherwise be added too.
      {"actions", "CREATE TABLE actions (id INTEGER PRIMARY KEY, note TEXT, ident TEXT, stuck INT)"},
      {"daily", "CREATE TABLE daily (day TEXT)"},
      {"meta", "CREATE TABLE meta (k TEXT PRIMARY KEY, v TEXT NOT NULL, extra TEXT)"},
      {"moves", "CREATE TABLE moves (id INTEGER PRIMARY KEY, odd TEXT, temp_path TEXT)"},
  };
  for (const auto& [missing, unused] : tables) {
    SCOPED_TRACE("missing " + missing);
    fs::remove(path_);
    {
      RawDb db(path_);
      db.exec(
          "CREATE TABLE items (id INTEGER PRIMARY KEY, path TEXT, status TEXT, kind TEXT, hash "
          "TEXT, sample TEXT);"
          "CREATE INDEX items_sample ON items(sample, hash) WHERE sample IS NOT NULL;"
          "CREATE INDEX items_status ON items(status, kind);"
          "CREATE INDEX items_hash ON items(hash) WHERE hash IS NOT NULL;");
      for (const auto& [name, sql] : tables)
        if (name != missing) db.exec(sql);
    }
    Rows before = masterOf(path_);

    auto store = open();
    ASSERT_TRUE(store);
    store->Close();

    Rows after = masterOf(path_);
    Rows others, added;
    for (auto& r : after) (r[2] == missing ? added : others).push_back(r);
    EXPECT_EQ(others, before);
    ASSERT_FALSE(added.empty());
    RawDb db(path_);
    EXPECT_FALSE(columnsOf(db.get(), missing).empty());
    const std::string table = missing;  // clang 14 cannot capture a structured binding
    EXPECT_NE(std::find_if(added.begin(), added.end(),
                           [&table](auto& r) { return r[0] == "table" && r[1] == table; }),
              added.end());
  }
}

TEST_F(StoreTest, OpenFailuresAreReportedAsMigrate) {
  std::string notDb = tmp_ / "not-a-db";
  std::string junk(4096, 'x');
  writeFile(notDb, "This is a text file, not a database.\n" + junk);
  fs::create_directories(tmp_ / "a-folder");
  const std::pair<const char*, std::string> cases[] = {
      {"folder missing", tmp_ / "missing/state.db"},
      {"not a database", notDb},
      {"a folder", tmp_ / "a-folder"},
  };
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    auto r = OpenStore(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("migrate: ", 0), 0u) << r.error().message;
  }
  EXPECT_FALSE(fs::exists(tmp_ / "missing"));
  EXPECT_EQ(readFileText(notDb), "This is a text file, not a database.\n" + junk);
}

TEST_F(StoreTest, EveryConnectionGetsTheSettings) {
  auto store = open();
  ASSERT_TRUE(store);
  // Hold all four at once, so that each one is a separately opened connection.
  std::vector<sql::Lease> leases;
  for (int i = 0; i < Store::kMaxConnections; ++i) {
    auto l = store->pool().acquire();
    ASSERT_TRUE(l.ok()) << l.error().message;
    leases.push_back(std::move(*l));
  }
  for (auto& l : leases) {
    EXPECT_EQ(one(l->handle(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(one(l->handle(), "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(one(l->handle(), "PRAGMA synchronous"), "1");
  }
}

TEST_F(StoreTest, MetaReadsAndReplaces) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Meta("never_written"), "");

  ASSERT_TRUE(store->SetMeta("last_nudge", "2024-01-01").ok());
  ASSERT_TRUE(store->SetMeta("last_nudge", "2024-01-02").ok());
  EXPECT_EQ(store->Meta("last_nudge"), "2024-01-02");
  // v is NOT NULL: an empty value must be stored as text, not as NULL.
  ASSERT_TRUE(store->SetMeta("empty", "").ok());
  EXPECT_EQ(store->Meta("empty"), "");

  RawDb db(path_);
  EXPECT_EQ(query(db.get(), "SELECT k, v FROM meta ORDER BY k"),
            (Rows{{"empty", ""}, {"last_nudge", "2024-01-02"}}));
}

TEST_F(StoreTest, MetaIntTakesZeroForAnythingButABase10Integer) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::pair<const char*, int64_t> cases[] = {
      {"1700000000", 1700000000},
      {"-5", -5},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"", 0},
      {"abc", 0},
      {"12abc", 0},
      {"1.5", 0},
      {" 12", 0},
      {"0x10", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(store->SetMeta("n", text).ok());
    EXPECT_EQ(store->metaInt("n"), want);
  }
  EXPECT_EQ(store->metaInt("absent"), 0);
}

TEST_F(StoreTest, ClosedStoreReadsEmptyAndRefusesWrites) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SetMeta("k", "v").ok());
  store->Close();
  EXPECT_EQ(store->Meta("k"), "");
  EXPECT_FALSE(store->SetMeta("k", "w").ok());
  store->Close();  // twice is harmless: the shutdown path may close again
}

TEST_F(StoreTest, PoolNeverOpensMoreThanFourConnections) {
  auto store = open();
  ASSERT_TRUE(store);
  auto& pool = store->pool();

  std::vector<sql::Lease> held;
  std::set<sqlite3*> handles;
  for (int i = 0; i < Store::kMaxConnections; ++i) {
    auto l = pool.acquire();
    ASSERT_TRUE(l.ok());
    handles.insert((*l)->handle());
    held.push_back(std::move(*l));
  }
  ASSERT_EQ(handles.size(), 4u);

  // A fifth user has to wait for one of the four instead of opening another connection.
  std::atomic<bool> asking{false};
  sqlite3* fifth = nullptr;
  std::thread t([&] {
    asking = true;
    auto l = pool.acquire();
    if (l.ok()) fifth = (*l)->handle();
  });
  ASSERT_TRUE(waitFor([&] { return asking.load(); }));
  held.pop_back();
  t.join();
  EXPECT_TRUE(handles.count(fifth)) << "a fifth connection was opened";
  held.clear();

  // Heavy contention from many threads still ends with four connections at most.
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        EXPECT_TRUE(store->SetMeta("k" + std::to_string(i), std::to_string(j)).ok());
        EXPECT_EQ(store->Meta("k" + std::to_string(i)), std::to_string(j));
      }
    });
  }
  for (auto& th : threads) th.join();
  // The pool's four, the one that counts the kept figures and the one that watches for
  // commits of other processes.
  EXPECT_LE(openDescriptorsOn(fs::canonical(path_).string()), Store::kMaxConnections + 2);
}

TEST_F(StoreTest, ConcurrentTransactionsWaitForEachOther) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 25; ++j) {
        auto tx = sql::Tx::begin(store->pool());
        ASSERT_TRUE(tx.ok()) << tx.error().message;
        auto st = tx->prepare("INSERT INTO meta(k, v) VALUES(?, ?)");
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE(st->bindAll("t" + std::to_string(i) + "-" + std::to_string(j), "x").exec().ok());
        ASSERT_TRUE(tx->commit().ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  RawDb db(path_);
  EXPECT_EQ(one(db.get(), "SELECT count(*) FROM meta"), "100");
}

TEST_F(StoreTest, TransactionWithoutCommitRollsBack) {
  auto store = open();
  ASSERT_TRUE(store);
  auto insert = [&](sql::Tx& tx, const char* k) {
    auto st = tx.prepare("INSERT INTO meta(k, v) VALUES(?, 'x')");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bindAll(k).exec().ok());
  };

  {
    auto tx = sql::Tx::begin(store->pool());
    ASSERT_TRUE(tx.ok());
    insert(*tx, "scope_end");
  }
  try {
    auto tx = sql::Tx::begin(store->pool());
    ASSERT_TRUE(tx.ok());
    insert(*tx, "thrown");
    throw std::runtime_error("fault in the middle of a change");
  } catch (const std::runtime_error&) {
  }
  {
    auto tx = sql::Tx::begin(store->pool());
    ASSERT_TRUE(tx.ok());
    insert(*tx, "committed");
    ASSERT_TRUE(tx->commit().ok());
    EXPECT_FALSE(tx->commit().ok());
  }

  EXPECT_EQ(store->Meta("scope_end"), "");
  EXPECT_EQ(store->Meta("thrown"), "");
  EXPECT_EQ(store->Meta("committed"), "x");

  // A transaction left open would keep the write lock; another writer must get it at once.
  RawDb other(path_);
  sqlite3_busy_timeout(other.get(), 0);
  other.exec("BEGIN IMMEDIATE; INSERT INTO meta VALUES('outside', 'y'); COMMIT;");
  EXPECT_EQ(store->Meta("outside"), "y");
}

// Writes of this store behind another process's write lock each fail after about one busy
// time-out, not one after another: queued in turn, the last would wait for all of them.
TEST_F(StoreTest, WritesBehindAnotherProcessesLockGiveUpTogether) {
  auto store = open();
  ASSERT_TRUE(store);
  RawDb other(path_);
  other.exec("BEGIN IMMEDIATE; INSERT INTO meta VALUES('outside', 'y');");
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> writers;
  std::atomic<int> locked{0};
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&, i] {
      auto r = store->SetMeta("k" + std::to_string(i), "v");
      if (!r.ok() && r.error().message.find("locked") != std::string::npos) ++locked;
    });
  }
  for (auto& t : writers) t.join();
  const auto took = std::chrono::steady_clock::now() - start;
  other.exec("COMMIT;");
  EXPECT_EQ(locked.load(), 3);
  EXPECT_LT(took, 2 * sql::kBusyTimeout);
  // Once the lock is gone, writes go through again.
  EXPECT_TRUE(store->SetMeta("k0", "v").ok());
  EXPECT_EQ(store->Meta("outside"), "y");
}

}  // namespace
}  // namespace quillmoss
