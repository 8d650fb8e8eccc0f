/*
 * Builds SQLite change logs, each a table of (seq, id) rows kept short by a trim trigger, and
 * reads them. read_log takes the log's bounds and its rows in one transaction, so the position it
 * reports matches the rows handed to the callback; it marks the read incomplete when the log no
 * longer reaches back to the position asked for, or when the callback returns false.
 */
#include "core/storage/sqlite_change_log.h"

#include "core/util/try.h"

namespace nerivo::sqlite {

namespace {

constexpr int64_t kKeptRows = 20000;
constexpr int64_t kTrimEvery = 1000;

}  // namespace

std::string change_log_table_sql(std::string_view table) {
  return "CREATE TABLE IF NOT EXISTS " + std::string(table) +
         " (seq INTEGER PRIMARY KEY, id TEXT NOT NULL)";
}

// Only on every 1000th seq does an insert trim: seq 25000 deletes every row with seq at most 5000.
std::string change_log_trim_trigger_sql(std::string_view table) {
  const std::string name(table);
  return "CREATE TRIGGER IF NOT EXISTS " + name + "_trim AFTER INSERT ON " + name + " WHEN NEW.seq % " +
         std::to_string(kTrimEvery) + " = 0 BEGIN DELETE FROM " + name +
         " WHERE seq <= NEW.seq - " + std::to_string(kKeptRows) + "; END";
}

Result<ChangeLogBounds> read_change_log_bounds(Connection& conn, std::string_view bounds_sql) {
  NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.cached(bounds_sql));
  NERIVO_ASSIGN_OR_RETURN(auto row, stmt.step());
  ChangeLogBounds bounds;
  // A NULL newest leaves the bounds at their defaults.
  if (row && sqlite3_column_type(stmt.get(), 1) != SQLITE_NULL) {
    bounds.oldest = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 0));
    bounds.newest = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 1));
  }
  return bounds;
}

Status create_change_log(Connection& conn, std::span<const std::string> schema) {
  for (const std::string& sql : schema) NERIVO_RETURN_IF_ERROR(conn.exec(sql.c_str()));
  return {};
}

Result<LogRead> read_log(Connection& conn, std::string_view bounds_sql, std::string_view rows_sql,
                         std::optional<uint64_t> since, const std::function<bool(sqlite3_stmt*)>& row) {
  LogRead out;
  NERIVO_RETURN_IF_ERROR(in_transaction(conn, [&]() -> Status {
    NERIVO_ASSIGN_OR_RETURN(auto bounds, read_change_log_bounds(conn, bounds_sql));
    out.position = bounds.newest;
    if (since) {
      out.complete = bounds.reaches_back_to(*since);
      // Nothing newer than `since`, or a log that was trimmed past it: no rows are read, and the
      // position is still the newest.
      if (!out.complete || *since == bounds.newest) return {};
    }
    NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.cached(rows_sql));
    if (since) stmt.bind_int64(1, saturate_to_int64(*since));
    for (;;) {
      NERIVO_ASSIGN_OR_RETURN(auto more, stmt.step());
      if (!more) return {};
      if (!row(stmt.get())) {
        out.complete = false;
        return {};
      }
    }
  }));
  return out;
}

}  // namespace nerivo::sqlite
