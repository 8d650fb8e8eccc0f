// What the store's change logs (vector_log, text_log) share. Each is a table
// of one row per changed memory, numbered in commit order and trimmed in
// steps by a trigger; a reader keeps the position it has applied and follows
// from there while the log still reaches back to it, else reads everything
// again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/storage/sqlite_store_impl.h"

namespace nerivo::sqlite {

struct ChangeLogBounds {
  uint64_t oldest = 0, newest = 0;  // 0, 0: empty

  // Whether entries position+1 .. newest are all still there. A log that is
  // behind the position is another file's, so it does not reach either.
  bool reaches_back_to(uint64_t position) const {
    return newest == 0 ? position == 0 : position + 1 >= oldest && position <= newest;
  }
};

// The table itself and the trigger that trims it: rows kept, a trim on every
// thousandth row. `table` is one of our own names, never outside input.
std::string change_log_table_sql(std::string_view table);
std::string change_log_trim_trigger_sql(std::string_view table);

// The oldest and newest entry of a log, through `conn` (the caller holds it).
// `bounds_sql` is the log's "SELECT min(seq), max(seq) FROM <log>", a constant
// of the caller's, so that the statement cache finds it without building text.
Result<ChangeLogBounds> read_change_log_bounds(Connection& conn, std::string_view bounds_sql)
    NERIVO_REQUIRES(conn.mutex);

// Creates a log from its schema statements (change_log_table_sql, its
// triggers, change_log_trim_trigger_sql), each where missing.
Status create_change_log(Connection& conn, std::span<const std::string> schema);

// One read of what a log's reader follows, in one read transaction on
// `conn`, so that the rows and the position agree.
//
// With `since`: when the log still reaches back to it and has anything
// after it, the rows of `rows_sql` (?1 = since); `complete` says whether it
// reached back. Without: every row of `rows_sql` (no parameters), and
// `complete` stays true. Either way `position` is the log's newest entry.
// `row` sees each row in turn; false stops the read and leaves it
// incomplete (a change the reader cannot follow).
struct LogRead {
  uint64_t position = 0;
  bool complete = true;
};
Result<LogRead> read_log(Connection& conn, std::string_view bounds_sql, std::string_view rows_sql,
                         std::optional<uint64_t> since, const std::function<bool(sqlite3_stmt*)>& row)
    NERIVO_REQUIRES(conn.mutex);

}  // namespace nerivo::sqlite
