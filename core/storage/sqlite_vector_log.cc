// The vector change log: how a store learns which vectors other processes
// added, replaced or removed, without reading every vector again.
//
// Triggers write it, so every writer of the file keeps it, whatever its
// code: one row per memory whose vector may have changed, numbered in commit
// order (the rowid; the newest row is never deleted, so numbers only grow).
// Old rows are trimmed in steps as the log grows; a reader that fell further
// behind than the log reaches reads every vector again.
#include "core/model/embedding_blob.h"
#include "core/storage/sqlite_store_impl.h"
#include "core/util/try.h"

namespace nerivo {

using sqlite::Connection;
using sqlite::ConnectionLease;

namespace {

// Rows kept; a trim runs on every kTrimEvery-th row.
constexpr int64_t kKeptRows = 20000;
constexpr int64_t kTrimEvery = 1000;

const std::string kVectorLogSchema[] = {
    "CREATE TABLE IF NOT EXISTS vector_log (seq INTEGER PRIMARY KEY, id TEXT NOT NULL)",
    "CREATE TRIGGER IF NOT EXISTS vector_log_ai AFTER INSERT ON memories "
    "WHEN NEW.embedding_blob IS NOT NULL BEGIN "
    "INSERT INTO vector_log(id) VALUES (NEW.id); END",
    "CREATE TRIGGER IF NOT EXISTS vector_log_ad AFTER DELETE ON memories "
    "WHEN OLD.embedding_blob IS NOT NULL BEGIN "
    "INSERT INTO vector_log(id) VALUES (OLD.id); END",
    "CREATE TRIGGER IF NOT EXISTS vector_log_au AFTER UPDATE OF id, tier, embedding_blob ON memories "
    "WHEN (OLD.embedding_blob IS NOT NULL OR NEW.embedding_blob IS NOT NULL) "
    "AND (OLD.id IS NOT NEW.id OR OLD.tier IS NOT NEW.tier "
    "OR OLD.embedding_blob IS NOT NEW.embedding_blob) BEGIN "
    "INSERT INTO vector_log(id) VALUES (OLD.id); "
    "INSERT INTO vector_log(id) SELECT NEW.id WHERE NEW.id IS NOT OLD.id; END",
    "CREATE TRIGGER IF NOT EXISTS vector_log_trim AFTER INSERT ON vector_log "
    "WHEN NEW.seq % " + std::to_string(kTrimEvery) + " = 0 BEGIN "
    "DELETE FROM vector_log WHERE seq <= NEW.seq - " + std::to_string(kKeptRows) + "; END",
};

constexpr std::string_view kSqlLogBounds = "SELECT min(seq), max(seq) FROM vector_log";
// Each memory once, at its newest entry.
constexpr std::string_view kSqlChangesSince =
    "SELECT l.id, m.tier, m.embedding_blob FROM "
    "(SELECT id, max(seq) AS seq FROM vector_log WHERE seq > ?1 GROUP BY id) l "
    "LEFT JOIN memories m ON m.id = l.id ORDER BY l.seq";

std::string_view column_text(sqlite3_stmt* stmt, int column) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt, column)))
           : std::string_view();
}

struct LogBounds {
  uint64_t oldest = 0, newest = 0;  // 0, 0: empty
};

Result<LogBounds> log_bounds(Connection& conn) {
  NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.cached(kSqlLogBounds));
  NERIVO_ASSIGN_OR_RETURN(auto row, stmt.step());
  LogBounds bounds;
  if (row && sqlite3_column_type(stmt.get(), 1) != SQLITE_NULL) {
    bounds.oldest = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 0));
    bounds.newest = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 1));
  }
  return bounds;
}

}  // namespace

Status sqlite::create_vector_log(Connection& conn) {
  for (const std::string& sql : kVectorLogSchema) {
    NERIVO_RETURN_IF_ERROR(conn.exec(sql.c_str()));
  }
  return {};
}

Result<uint64_t> SqliteStore::vector_log_position() {
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto bounds, log_bounds(*reader));
  return bounds.newest;
}

Result<Storage::VectorChanges> SqliteStore::vector_changes_since(uint64_t position) {
  ConnectionLease reader = acquire_reader();
  Connection& conn = *reader;
  VectorChanges out;
  Status read = sqlite::in_transaction(conn, [&]() -> Status {
    NERIVO_ASSIGN_OR_RETURN(auto bounds, log_bounds(conn));
    out.position = bounds.newest;
    // Entries position+1 .. newest must all still be there; a log that is
    // behind the position is another file's.
    out.complete = bounds.newest == 0 ? position == 0
                                       : position + 1 >= bounds.oldest && position <= bounds.newest;
    if (!out.complete || position == bounds.newest) return {};
    NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.cached(kSqlChangesSince));
    stmt.bind_int64(1, sqlite::saturate_to_int64(position));
    for (;;) {
      NERIVO_ASSIGN_OR_RETURN(auto more, stmt.step());
      if (!more) return {};
      sqlite3_stmt* row = stmt.get();
      auto id = Uuid::parse(column_text(row, 0));
      if (!id) continue;  // not a memory this store could hold
      VectorChange change{*id, std::nullopt, {}};
      if (sqlite3_column_type(row, 1) == SQLITE_TEXT) {
        change.tier = parse_tier(column_text(row, 1));
        if (!change.tier) change.tier = MemoryTier::Archived;  // unreadable: not searched
      }
      if (sqlite3_column_type(row, 2) == SQLITE_BLOB) {
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(row, 2));
        change.embedding =
            decode_embedding_blob({blob ? blob : "", static_cast<size_t>(sqlite3_column_bytes(row, 2))});
      }
      out.changes.push_back(std::move(change));
    }
  });
  if (!read) return fail(read.error());
  return out;
}

}  // namespace nerivo
