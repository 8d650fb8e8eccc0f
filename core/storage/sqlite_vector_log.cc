// The vector change log: how a store learns which vectors other processes
// added, replaced or removed, without reading every vector again.
//
// Triggers write it, so every writer of the file keeps it, whatever its
// code: one row per memory whose vector may have changed, numbered in commit
// order (the rowid; the newest row is never deleted, so numbers only grow).
// Old rows are trimmed in steps as the log grows; a reader that fell further
// behind than the log reaches reads every vector again.
#include "core/model/embedding_blob.h"
#include "core/storage/sqlite_change_log.h"
#include "core/storage/sqlite_store_impl.h"
#include "core/util/try.h"

namespace nerivo {

using sqlite::Connection;
using sqlite::ConnectionLease;

namespace {

const std::string kVectorLogSchema[] = {
    sqlite::change_log_table_sql("vector_log"),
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
    sqlite::change_log_trim_trigger_sql("vector_log"),
};

constexpr std::string_view kSqlLogBounds = "SELECT min(seq), max(seq) FROM vector_log";
// Each memory once, at its newest entry.
constexpr std::string_view kSqlChangesSince =
    "SELECT l.id, m.tier, m.embedding_blob FROM "
    "(SELECT id, max(seq) AS seq FROM vector_log WHERE seq > ?1 GROUP BY id) l "
    "LEFT JOIN memories m ON m.id = l.id ORDER BY l.seq";

}  // namespace

Status sqlite::create_vector_log(Connection& conn) { return create_change_log(conn, kVectorLogSchema); }

Result<uint64_t> SqliteStore::vector_log_position() {
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto bounds, sqlite::read_change_log_bounds(*reader, kSqlLogBounds));
  return bounds.newest;
}

Result<Storage::VectorChanges> SqliteStore::vector_changes_since(uint64_t position) {
  VectorChanges out;
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto read, sqlite::read_log(*reader, kSqlLogBounds, kSqlChangesSince, position,
                                                      [&](sqlite3_stmt* row) {
    auto id = Uuid::parse(sqlite::column_text(row, 0));
    if (!id) return true;  // not a memory this store could hold
    VectorChange change{*id, std::nullopt, {}};
    if (sqlite3_column_type(row, 1) == SQLITE_TEXT) {
      change.tier = parse_tier(sqlite::column_text(row, 1));
      if (!change.tier) change.tier = MemoryTier::Archived;  // unreadable: not searched
    }
    if (sqlite3_column_type(row, 2) == SQLITE_BLOB) {
      const auto* blob = static_cast<const char*>(sqlite3_column_blob(row, 2));
      change.embedding =
          decode_embedding_blob({blob ? blob : "", static_cast<size_t>(sqlite3_column_bytes(row, 2))});
    }
    out.changes.push_back(std::move(change));
    return true;
  }));
  out.position = read.position;
  out.complete = read.complete;
  return out;
}

}  // namespace nerivo
