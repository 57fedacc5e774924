/*
 * Hands out SQLite connections from a bounded pool and runs statements and transactions on them. A
 * caller takes a Lease and prepares cached statements on its connection, which goes back when the
 * lease is destroyed; Tx holds a lease and puts BEGIN, COMMIT and ROLLBACK around the work. mu_
 * guards the connection lists and the closed flag, while the separate ckMu_ guards requests to the
 * checkpointing thread. A commit that leaves a long write-ahead log wakes that thread, which uses
 * a connection outside the pool's count. The pool must outlive its leases, since their destructors
 * call back into it.
 */
#include "util/sqlite.h"

#include <algorithm>

#include "util/process.h"

namespace quillmoss::sql {
namespace {

// SQLite's default automatic checkpoint threshold, in write-ahead log frames.
constexpr int kAutoCheckpointFrames = 1000;

Error sqlError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(msg ? msg : sqlite3_errstr(rc));
}

}  // namespace

// The cache still owns the statement, so it is reset, not finalized. Left mid-row, it would keep
// its read transaction open and hold back checkpoints. A moved-from Stmt has a null s_ and does
// nothing.
Stmt::~Stmt() {
  if (s_) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

Stmt& Stmt::bind(int idx, int64_t v) {
  sqlite3_bind_int64(s_, idx, v);
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so `v` may die before the
// statement runs.
Stmt& Stmt::bind(int idx, std::string_view v) {
  sqlite3_bind_text64(s_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Stmt& Stmt::bind(int idx, std::nullptr_t) {
  sqlite3_bind_null(s_, idx);
  return *this;
}

Stmt& Stmt::bindNullIfEmpty(int idx, std::string_view v) {
  return v.empty() ? bind(idx, nullptr) : bind(idx, v);
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlError(db_, rc);
}

// Rows the statement yields are stepped over and dropped. Bindings survive the reset, so a loop
// need only bind what changes. The count is that of the connection's latest INSERT, UPDATE or
// DELETE, so it says nothing after a statement of another kind.
Result<int64_t> Stmt::exec() {
  for (;;) {
    auto r = step();
    if (!r) {
      sqlite3_reset(s_);
      return r.error();
    }
    if (!*r) break;
  }
  // Reset, so that the same statement can be bound and run again in a loop.
  sqlite3_reset(s_);
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

// The text is fetched before its length, because that call may convert the value to UTF-8 and so
// change the byte count. NULL gives an empty string; isNull() tells the two apart.
std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::string_view Stmt::textView(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n))
           : std::string_view();
}

Conn::~Conn() {
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  sqlite3_close_v2(db_);
}

// The cache is keyed by the exact text and keeps its statements until the connection closes, so
// values belong in parameters, not in the text. Asking twice for one text gives the same
// underlying statement: finish with the first Stmt before preparing it again, or the two share
// bindings and position.
Result<Stmt> Conn::prepare(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  if (it != cache_.end()) return Stmt(it->second, db_);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return sqlError(db_, rc);
  cache_.emplace(std::move(key), s);
  return Stmt(s, db_);
}

Result<> Conn::execScript(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return Error(msg);
  }
  return {};
}

Lease::~Lease() {
  if (conn_) pool_->release(conn_);
}

Result<std::unique_ptr<Pool>> Pool::open(const std::string& path, int maxOpen) {
  std::unique_ptr<Pool> p(new Pool(path, maxOpen));
  auto c = p->openConn();
  if (!c) return c.error();
  p->idle_.push_back(c->get());
  p->all_.push_back(std::move(*c));
  return p;
}

Pool::~Pool() { close(); }

Result<std::unique_ptr<Conn>> Pool::openConn() {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqlError(db, rc);
    sqlite3_close_v2(db);
    return e;
  }
  std::unique_ptr<Conn> c(new Conn(db));
  sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count()));
  // The write-ahead log calls this after each commit. Setting it replaces SQLite's own
  // automatic checkpoint, which the pool's checkpointing thread does in its place, at the
  // same threshold.
  sqlite3_wal_hook(
      db,
      [](void* pool, sqlite3* conn, const char* name, int frames) {
        (void)conn;
        (void)name;
        // Runs in the committing thread, so it just leaves a request: 999 frames do nothing, 1000
        // wake the checkpointing thread.
        if (frames >= kAutoCheckpointFrames) static_cast<Pool*>(pool)->checkpointSoon();
        return SQLITE_OK;
      },
      this);
  // journal_mode reads the file header, so a file that is not a database fails here.
  if (auto r = c->execScript("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !r)
    return r.error();
  return c;
}

Result<Conn*> Pool::takeLocked() {
  if (!idle_.empty()) {
    Conn* c = idle_.back();
    idle_.pop_back();
    return c;
  }
  if (static_cast<int>(all_.size()) >= maxOpen_) return static_cast<Conn*>(nullptr);
  auto c = openConn();
  if (!c) return c.error();
  all_.push_back(std::move(*c));
  return all_.back().get();
}

Result<Lease> Pool::acquire() { return acquireUntil(std::nullopt); }

Result<Lease> Pool::acquireWithin(std::chrono::milliseconds wait) {
  return acquireUntil(std::chrono::steady_clock::now() + wait);
}

Result<Lease> Pool::acquireUntil(std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock lk(mu_);
  // After the time-out, one more look: a connection freed at that moment is still taken.
  for (bool timedOut = false;;) {
    if (closed_) return Error("sql: database is closed");
    auto c = takeLocked();
    if (!c) return c.error();
    if (*c) return Lease(this, *c);
    if (timedOut) return Error("database is locked");
    if (!until) {
      cv_.wait(lk);
    } else {
      timedOut = cv_.wait_until(lk, *until) == std::cv_status::timeout;
    }
  }
}

std::optional<Lease> Pool::tryAcquire() {
  std::lock_guard lk(mu_);
  if (closed_) return std::nullopt;
  auto c = takeLocked();
  if (!c || !*c) return std::nullopt;
  return Lease(this, *c);
}

void Pool::release(Conn* c) {
  {
    std::lock_guard lk(mu_);
    idle_.push_back(c);
  }
  cv_.notify_one();
}

void Pool::checkpointSoon() {
  {
    std::lock_guard lk(ckMu_);
    if (ckStop_) return;
    ckDue_ = true;
    if (!checkpointer_.joinable()) {
      try {
        // The new thread blocks on ckMu_ until this scope ends, then finds ckDue_ set, so the
        // request is not lost even if notify_one() comes before it waits.
        checkpointer_ = std::thread([this] { checkpointLoop(); });
      } catch (...) {
        ckDue_ = false;  // no thread to be had: the next commit past the threshold asks again
        return;
      }
    }
  }
  ckCv_.notify_one();
}

void Pool::checkpointLoop() {
  // Whichever thread's commit started it, checkpoints are work nobody waits for.
  runInBackground();
  std::unique_ptr<Conn> conn;
  std::unique_lock lk(ckMu_);
  for (;;) {
    ckCv_.wait(lk, [&] { return ckDue_ || ckStop_; });
    if (ckStop_) return;
    // Cleared before the work, so a request that arrives during the checkpoint brings another
    // round; several that arrive together are served by one.
    ckDue_ = false;
    lk.unlock();
    try {
      if (!conn) {
        if (auto c = openConn(); c) conn = std::move(*c);
      }
      // Passive: never waits for readers or writers; what they still use is copied by a
      // later checkpoint.
      if (conn)
        sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
    } catch (...) {
      // Out of memory: the log is copied back by a later checkpoint.
    }
    lk.lock();
  }
}

void Pool::stopCheckpoints() {
  {
    std::lock_guard lk(ckMu_);
    ckStop_ = true;
  }
  ckCv_.notify_all();
  if (checkpointer_.joinable() && checkpointer_.get_id() != std::this_thread::get_id())
    checkpointer_.join();
}

void Pool::close() {
  // Done before mu_ is taken, as joining may have to wait for a running checkpoint. Leased
  // connections may still commit afterwards; checkpointSoon() then returns at ckStop_.
  stopCheckpoints();
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  // Connections still leased are closed when the pool is destroyed.
  std::vector<std::unique_ptr<Conn>> keep;
  for (auto& c : all_) {
    bool isIdle = std::find(idle_.begin(), idle_.end(), c.get()) != idle_.end();
    if (isIdle) c.reset();
    else keep.push_back(std::move(c));
  }
  all_ = std::move(keep);
  idle_.clear();
  cv_.notify_all();
}

Result<int64_t> dataVersion(Conn& c) {
  auto st = c.prepare("PRAGMA data_version");
  if (!st) return st.error();
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return Error("sql: no data version");
  return st->int64(0);
}

Result<Tx> Tx::begin(Pool& pool) {
  auto l = pool.acquire();
  if (!l) return l.error();
  return begin(std::move(*l));
}

Result<Tx> Tx::begin(Lease lease) { return begin(std::move(lease), kBusyTimeout); }

Result<Tx> Tx::begin(Lease lease, std::chrono::milliseconds wait) {
  Tx tx(std::move(lease));
  sqlite3* db = tx.conn().handle();
  sqlite3_busy_timeout(db, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
  auto begun = tx.conn().execScript("BEGIN IMMEDIATE");
  // Restored on both outcomes, because the connection goes back to the pool and its next user
  // expects the usual wait.
  sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count()));
  if (!begun) {
    // No transaction began, so the destructor must not roll one back.
    tx.open_ = false;
    return begun.error();
  }
  return tx;
}

Tx::~Tx() {
  if (open_ && lease_) (void)conn().execScript("ROLLBACK");
}

Result<> Tx::commit() {
  if (!open_) return Error("sql: transaction has already been committed or rolled back");
  open_ = false;
  // A failed COMMIT can leave the transaction open, and open_ is already false, so the rollback is
  // done here, before the connection can be leased again.
  if (auto r = conn().execScript("COMMIT"); !r) {
    (void)conn().execScript("ROLLBACK");
    return r;
  }
  return {};
}

}  // namespace quillmoss::sql
