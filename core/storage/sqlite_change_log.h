// What the store's change logs (vector_log, text_log) share. Each is a table
// of one row per changed memory, numbered in commit order and trimmed in
// steps by a trigger; a reader keeps the position it has applied and follows
// from there while the log still reaches back to it, else reads everything
// again.
#pragma once

#include <cstdint>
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

}  // namespace nerivo::sqlite
