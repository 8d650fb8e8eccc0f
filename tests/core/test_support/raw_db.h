// A test's own SQLite connection to a store's file: to look at it, or to
// change it behind the store's back the way another process would. Another
// process writing memories runs this library, whose functions the full-text
// triggers call, so they are registered here too.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "core/storage/full_text.h"
#include "core/storage/sqlite_store_impl.h"

namespace nerivo::test {

class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) ADD_FAILURE() << "cannot open " << path;
    sqlite3_busy_timeout(raw, 5000);
    if (rc == SQLITE_OK && !register_full_text_functions(raw)) ADD_FAILURE() << "cannot register functions";
  }

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
    sqlite3_free(err);
  }

  // Rows as "a|b|c" texts, NULL written as "NULL".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    each_row(sql, [&](sqlite3_stmt* stmt) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i) row += '|';
        row += text(stmt, i);
      }
      out.push_back(std::move(row));
    });
    return out;
  }

  // Every value of one column, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql, int index = 0) {
    std::vector<std::string> out;
    each_row(sql, [&](sqlite3_stmt* stmt) { out.push_back(text(stmt, index)); });
    return out;
  }

  std::string scalar(const std::string& sql) {
    auto values = column(sql);
    return values.empty() ? "<no row>" : values.front();
  }

 private:
  static std::string text(sqlite3_stmt* stmt, int index) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    return t ? t : "NULL";
  }

  template <class F>
  void each_row(const std::string& sql, F&& f) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_.get());
      return;
    }
    sqlite::StmtHandle stmt(raw);
    while (sqlite3_step(raw) == SQLITE_ROW) f(raw);
  }

  sqlite::DbHandle db_;
};

}  // namespace nerivo::test
