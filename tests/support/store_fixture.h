#pragma once
// A fresh store in a temporary folder, and a second, raw connection on the same file that
// the checks read through, so that they do not depend on the code under test.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "store/store.h"
#include "support/test_support.h"

namespace quillmoss::testing {

using Rows = std::vector<std::vector<std::string>>;

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = OpenStore(tmp.path() + "/state.db");
    ASSERT_TRUE(r.ok()) << r.error().message;
    store = std::move(*r);
    ASSERT_EQ(sqlite3_open((tmp.path() + "/state.db").c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 5000);
  }
  void TearDown() override {
    sqlite3_close(raw);
    if (store) store->Close();
  }

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
    sqlite3_free(err);
  }

  // Every row as text ("NULL" for NULL).
  Rows rows(const std::string& sql) {
    Rows out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(raw);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }

  std::string one(const std::string& sql) {
    Rows r = rows(sql);
    return r.empty() || r[0].empty() ? "(none)" : r[0][0];
  }

  int64_t count(const std::string& sql) { return std::stoll(one(sql)); }

  // The whole items table, every column, in id order.
  Rows itemsTable() { return rows("SELECT * FROM items ORDER BY id"); }

  TempDir tmp;
  std::unique_ptr<Store> store;
  sqlite3* raw = nullptr;
};

}  // namespace quillmoss::testing
