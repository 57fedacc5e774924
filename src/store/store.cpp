#include "store/store.h"

#include <charconv>

namespace quillmoss {
namespace {

// Every statement carries IF NOT EXISTS: an existing database is left exactly as it is.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS items (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  root TEXT NOT NULL,
  kind TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  first_seen INTEGER NOT NULL,
  is_new INTEGER NOT NULL DEFAULT 0,
  cloud INTEGER NOT NULL DEFAULT 0,
  hash TEXT,
  hash_mtime INTEGER,
  sample TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  decided_at INTEGER,
  dest TEXT,
  snooze_until INTEGER NOT NULL DEFAULT 0,
  ai TEXT,
  project TEXT
);
CREATE INDEX IF NOT EXISTS items_status ON items(status, kind);
CREATE INDEX IF NOT EXISTS items_hash ON items(hash) WHERE hash IS NOT NULL;
CREATE TABLE IF NOT EXISTS actions (
  id INTEGER PRIMARY KEY,
  item_id INTEGER NOT NULL,
  action TEXT NOT NULL,
  from_path TEXT NOT NULL,
  to_path TEXT,
  kind TEXT NOT NULL,
  size INTEGER NOT NULL,
  at INTEGER NOT NULL,
  undone INTEGER NOT NULL DEFAULT 0,
  ident TEXT,
  stuck INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS daily (
  day TEXT NOT NULL,
  action TEXT NOT NULL,
  kind TEXT NOT NULL,
  count INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY(day, action, kind)
);
CREATE TABLE IF NOT EXISTS meta (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS moves (
  id INTEGER PRIMARY KEY,
  item_id INTEGER NOT NULL,
  op TEXT NOT NULL,
  from_path TEXT NOT NULL,
  to_path TEXT NOT NULL,
  dest TEXT,
  action_id INTEGER,
  ident TEXT NOT NULL,
  at INTEGER NOT NULL,
  temp_path TEXT
);
)sql";

// Columns added since the first release, for databases made before them. Each is
// nullable or has a default, so that old rows read as they always did.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* definition;
  // Run with the addition, in its transaction: what the rows made before it need.
  const char* fill = nullptr;
};
constexpr AddedColumn kAddedColumns[] = {
    // Who the file was at to_path right after the move: an undo must not move another file
    // that has taken its place.
    {"actions", "ident", "TEXT"},
    // An undo found the moved file gone or replaced: the action stays on record but is no
    // longer offered to undo, so that older decisions can still be undone.
    {"actions", "stuck", "INTEGER NOT NULL DEFAULT 0"},
    // The temporary copy of a move across volumes, removed again if the process dies.
    {"moves", "temp_path", "TEXT"},
    // The sampled fingerprint, which only says which files may be equal. Older versions kept
    // it in `hash`, where equal values meant duplicates: those move here, so that no pair is
    // offered as a copy before its whole content has been compared. An unreadable file's
    // value stays in both, since it never matches anything.
    {"items", "sample", "TEXT",
     "UPDATE items SET sample=hash, hash=CASE WHEN hash LIKE 'err:%' THEN hash END "
     "WHERE hash IS NOT NULL"},
};

// Created once the columns they cover are there. The groups of files whose samples meet
// are read from this index alone, without a pass over every row.
constexpr const char* kIndexesOfAddedColumns =
    "CREATE INDEX IF NOT EXISTS items_sample ON items(sample, hash) WHERE sample IS NOT NULL";

// One transaction for all of them, the presence checks included: two processes opening an
// old database at once must not both add a column, and a column must never be added
// without the rows it is filled for.
Result<> addMissingColumns(sql::Conn& c) {
  if (auto r = c.execScript("BEGIN IMMEDIATE"); !r) return r;
  auto added = [&]() -> Result<> {
    for (const AddedColumn& a : kAddedColumns) {
      auto st = c.prepare(std::string("SELECT 1 FROM pragma_table_info('") + a.table +
                          "') WHERE name=?");
      if (!st) return st.error();
      auto row = st->bindAll(a.column).step();
      if (!row) return row.error();
      if (*row) continue;
      if (auto r = c.execScript(std::string("ALTER TABLE ") + a.table + " ADD COLUMN " +
                                a.column + " " + a.definition);
          !r)
        return r;
      if (a.fill) {
        if (auto r = c.execScript(a.fill); !r) return r;
      }
    }
    return {};
  }();
  if (!added) {
    (void)c.execScript("ROLLBACK");
    return added;
  }
  return c.execScript("COMMIT");
}

}  // namespace

Result<std::unique_ptr<Store>> OpenStore(const std::string& path) {
  // The file name goes into the message so that a fatal start-up error says which file.
  auto pool = sql::Pool::open(path, Store::kMaxConnections);
  if (!pool) return pool.error().wrap("migrate: " + path + ": ");
  {
    auto lease = (*pool)->acquire();
    if (!lease) return lease.error().wrap("migrate: " + path + ": ");
    if (auto r = (*lease)->execScript(kSchema); !r) return r.error().wrap("migrate: " + path + ": ");
    if (auto r = addMissingColumns(**lease); !r) return r.error().wrap("migrate: " + path + ": ");
    if (auto r = (*lease)->execScript(kIndexesOfAddedColumns); !r)
      return r.error().wrap("migrate: " + path + ": ");
  }
  auto stats = sql::Pool::open(path, 1);
  if (!stats) return stats.error().wrap("migrate: " + path + ": ");
  {
    // This connection reads whole tables; mapping the file spares it a copy of every page
    // through read calls, which would otherwise cost more than the counting itself.
    auto lease = (*stats)->acquire();
    if (!lease) return lease.error().wrap("migrate: " + path + ": ");
    (void)(*lease)->execScript("PRAGMA mmap_size=1073741824");
  }
  auto writer = sql::Pool::open(path, 1);
  if (!writer) return writer.error().wrap("migrate: " + path + ": ");
  auto lease = (*writer)->acquire();
  if (!lease) return lease.error().wrap("migrate: " + path + ": ");
  std::unique_ptr<Store> store(new Store(std::move(*pool), std::move(*writer), std::move(*stats)));
  std::lock_guard lk(store->figuresMu_);
  store->seeOthersLocked(**lease);
  return store;
}

std::string Store::Meta(const std::string& key) {
  auto lease = pool_->acquire();
  if (!lease) return "";
  auto st = (*lease)->prepare("SELECT v FROM meta WHERE k=?");
  if (!st) return "";
  st->bindAll(key);
  auto row = st->step();
  if (!row || !*row) return "";
  return st->text(0);
}

Result<> Store::SetMeta(const std::string& key, const std::string& value) {
  auto tx = beginWrite();
  if (!tx) return tx.error();
  auto st =
      tx->prepare("INSERT INTO meta(k,v) VALUES(?,?) ON CONFLICT(k) DO UPDATE SET v=excluded.v");
  if (!st) return st.error();
  if (auto r = st->bindAll(key, value).exec(); !r) return r.error();
  return commitNeutral(*tx);
}

int64_t Store::metaInt(const std::string& key) {
  std::string v = Meta(key);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

void Store::Close() {
  {
    std::lock_guard lk(figuresMu_);
    kept_ = Kept{};
  }
  pool_->close();
  writerPool_->close();
  statsPool_->close();
}

}  // namespace quillmoss
