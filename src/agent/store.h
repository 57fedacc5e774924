#pragma once
// The one handle on state.db. Holds no state but the connection pool; every operation is
// safe to call from any thread (the pool and SQLite's locking order them).

#include <memory>
#include <string>

#include "util/result.h"
#include "util/sqlite.h"

namespace quillmoss {

class Store {
 public:
  static constexpr int kMaxConnections = 4;

  // The value under `key`, or "" when absent or unreadable.
  std::string Meta(const std::string& key);
  Result<> SetMeta(const std::string& key, const std::string& value);
  // Meta parsed as a base-10 integer, 0 when absent or not a number.
  int64_t metaInt(const std::string& key);

  void Close();
  sql::Pool& pool() { return *pool_; }

 private:
  friend Result<std::unique_ptr<Store>> OpenStore(const std::string& path);
  explicit Store(std::unique_ptr<sql::Pool> p) : pool_(std::move(p)) {}
  std::unique_ptr<sql::Pool> pool_;
};

Result<std::unique_ptr<Store>> OpenStore(const std::string& path);

}  // namespace quillmoss
