#pragma once
// A small RAII layer over the SQLite C API: a bounded connection pool, cached prepared
// statements, and transactions that roll back unless committed.
// Thread-safety: Pool is thread-safe; a Lease (and its statements) belongs to one thread.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/result.h"

namespace quillmoss::sql {

class Conn;

// A prepared statement borrowed from its connection's cache; reset and unbound on release.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept : s_(o.s_), db_(o.db_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int idx, int64_t v);
  Stmt& bind(int idx, int v) { return bind(idx, static_cast<int64_t>(v)); }
  Stmt& bind(int idx, std::string_view v);
  Stmt& bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, std::nullptr_t);
  // An empty text is bound as NULL.
  Stmt& bindNullIfEmpty(int idx, std::string_view v);
  template <class T>
  Stmt& bind(int idx, const std::optional<T>& v) {
    return v ? bind(idx, *v) : bind(idx, nullptr);
  }
  template <class... A>
  Stmt& bindAll(const A&... a) {
    int i = 0;
    (bind(++i, a), ...);
    return *this;
  }

  // true: a row is ready; false: done.
  Result<bool> step();
  // Steps to the end; returns the number of rows changed.
  Result<int64_t> exec();

  int64_t int64(int col) const { return sqlite3_column_int64(s_, col); }
  double real(int col) const { return sqlite3_column_double(s_, col); }
  std::string text(int col) const;
  // Valid until the next step, reset or column read of this statement.
  std::string_view textView(int col) const;
  bool isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int type(int col) const { return sqlite3_column_type(s_, col); }

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* s, sqlite3* db) : s_(s), db_(db) {}
  sqlite3_stmt* s_;
  sqlite3* db_;
};

class Conn {
 public:
  ~Conn();
  Result<Stmt> prepare(std::string_view sql);
  // Runs several statements at once (no parameters).
  Result<> execScript(const std::string& sql);
  sqlite3* handle() const { return db_; }

 private:
  friend class Pool;
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

class Pool;

// How long a statement waits for another connection's lock before it fails.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// A connection taken from the pool, returned when the lease ends.
class Lease {
 public:
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(o.conn_) { o.conn_ = nullptr; }
  Lease(const Lease&) = delete;
  ~Lease();
  Conn* operator->() const { return conn_; }
  Conn& operator*() const { return *conn_; }

 private:
  friend class Pool;
  Lease(Pool* p, Conn* c) : pool_(p), conn_(c) {}
  Pool* pool_;
  Conn* conn_;
};

class Pool {
 public:
  // Opens (creating) the database; every connection gets the busy time-out, WAL and
  // synchronous NORMAL. At most `maxOpen` connections exist at once.
  static Result<std::unique_ptr<Pool>> open(const std::string& path, int maxOpen);
  ~Pool();

  // Waits for a free connection; opens a new one while fewer than maxOpen exist.
  Result<Lease> acquire();
  // The same, but gives up after `wait` with "database is locked", as a connection does
  // when another holds the database's write lock for longer than its busy time-out.
  Result<Lease> acquireWithin(std::chrono::milliseconds wait);
  // A connection only if one is free or may be opened now; never waits.
  std::optional<Lease> tryAcquire();
  void close();

 private:
  friend class Lease;
  Pool(std::string path, int maxOpen) : path_(std::move(path)), maxOpen_(maxOpen) {}
  Result<std::unique_ptr<Conn>> openConn();
  // A free connection, or a new one while fewer than maxOpen exist; null when neither.
  // Under mu_.
  Result<Conn*> takeLocked();
  // Waits for a connection until `until`, or for as long as it takes.
  Result<Lease> acquireUntil(std::optional<std::chrono::steady_clock::time_point> until);
  void release(Conn* c);
  // Asks the checkpointing thread for a checkpoint, starting it on first use.
  void checkpointSoon();
  void checkpointLoop();
  void stopCheckpoints();

  std::string path_;
  int maxOpen_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> all_;
  std::vector<Conn*> idle_;
  bool closed_ = false;
  // Checkpoints copy the log back into the database and wait for the disk twice; a commit
  // that crosses the threshold hands that to a thread of the pool's own, on a connection of
  // its own, instead of making its caller wait (a scan's commit of a few hundred thousand
  // rows would otherwise spend longer there than in the commit).
  std::mutex ckMu_;
  std::condition_variable ckCv_;
  bool ckDue_ = false;   // guarded by ckMu_
  bool ckStop_ = false;  // guarded by ckMu_
  std::thread checkpointer_;
};

// The connection's PRAGMA data_version: it changes whenever another connection commits.
Result<int64_t> dataVersion(Conn& c);

// BEGIN IMMEDIATE on a leased connection; rolled back on every way out without commit().
// Immediate, because a deferred transaction that reads first and then writes can fail at
// once with "database is locked" instead of waiting out the busy time-out.
class Tx {
 public:
  static Result<Tx> begin(Pool& pool);
  // On a connection the caller already holds (which then belongs to the transaction).
  static Result<Tx> begin(Lease lease);
  // The same, waiting at most `wait` for another connection's write lock.
  static Result<Tx> begin(Lease lease, std::chrono::milliseconds wait);
  Tx(Tx&& o) noexcept : lease_(std::move(o.lease_)), open_(o.open_) { o.open_ = false; }
  ~Tx();
  Conn& conn() { return **lease_; }
  Result<Stmt> prepare(std::string_view sql) { return conn().prepare(sql); }
  Result<> commit();

 private:
  explicit Tx(Lease l) : lease_(std::move(l)) {}
  std::optional<Lease> lease_;
  bool open_ = true;
};

}  // namespace quillmoss::sql
