// The Semantic log: how a copy of the newest Semantic memories kept in
// memory (the context block's) learns which of them this or another process
// stored, rewrote, moved out of the tier or deleted, and whose name changed,
// without reading them all again.
//
// Triggers write it, so every writer of the file keeps it whatever its code:
// one row per memory that is or was Semantic when it was written, and one
// per person stored, deleted or renamed (people's names head the lines).
// Numbered in commit order and trimmed in steps, like the other logs.
#include <cmath>
#include <limits>

#include "core/storage/sqlite_change_log.h"
#include "core/storage/sqlite_store_impl.h"
#include "core/util/try.h"

namespace nerivo {

using sqlite::Connection;
using sqlite::ConnectionLease;

namespace {

const std::string kSemanticLogSchema[] = {
    "CREATE TABLE IF NOT EXISTS semantic_log (seq INTEGER PRIMARY KEY, id TEXT NOT NULL, "
    "person INTEGER NOT NULL DEFAULT 0)",
    "CREATE TRIGGER IF NOT EXISTS semantic_log_ai AFTER INSERT ON memories "
    "WHEN NEW.tier = 'semantic' BEGIN INSERT INTO semantic_log(id) VALUES (NEW.id); END",
    "CREATE TRIGGER IF NOT EXISTS semantic_log_ad AFTER DELETE ON memories "
    "WHEN OLD.tier = 'semantic' BEGIN INSERT INTO semantic_log(id) VALUES (OLD.id); END",
    "CREATE TRIGGER IF NOT EXISTS semantic_log_au AFTER UPDATE ON memories "
    "WHEN OLD.tier = 'semantic' OR NEW.tier = 'semantic' BEGIN "
    "INSERT INTO semantic_log(id) VALUES (OLD.id); "
    "INSERT INTO semantic_log(id) SELECT NEW.id WHERE NEW.id IS NOT OLD.id; END",
    "CREATE TRIGGER IF NOT EXISTS semantic_log_person_ai AFTER INSERT ON people BEGIN "
    "INSERT INTO semantic_log(id, person) VALUES (NEW.id, 1); END",
    "CREATE TRIGGER IF NOT EXISTS semantic_log_person_ad AFTER DELETE ON people BEGIN "
    "INSERT INTO semantic_log(id, person) VALUES (OLD.id, 1); END",
    "CREATE TRIGGER IF NOT EXISTS semantic_log_person_au AFTER UPDATE OF id, display_name ON people "
    "WHEN OLD.id IS NOT NEW.id OR OLD.display_name IS NOT NEW.display_name BEGIN "
    "INSERT INTO semantic_log(id, person) VALUES (OLD.id, 1); "
    "INSERT INTO semantic_log(id, person) SELECT NEW.id, 1 WHERE NEW.id IS NOT OLD.id; END",
    sqlite::change_log_trim_trigger_sql("semantic_log"),
};

constexpr std::string_view kSqlLogBounds = "SELECT min(seq), max(seq) FROM semantic_log";

// The record's columns, then (13) the listing's key, (14) 1 for a shared row
// in a person's listing, (15) the rowid, (16) the owner. The ORDER BY
// expression is the one of idx_memories_tier_ingestion, as the listings
// write it: SQLite uses an index on an expression only for the same text.
#define NERIVO_RECORD_COLUMNS                                                                  \
  "id, tier, content_json, embedding_blob, temporal_json, source_json, salience_json, "        \
  "privacy_json, tags_json, metadata_json, links_json, content_hash, namespace"
#define NERIVO_INGESTION "julianday(json_extract(temporal_json, '$.ingestion_time'))"

constexpr std::string_view kSqlWindow =
    "SELECT " NERIVO_RECORD_COLUMNS ", " NERIVO_INGESTION ", 0, rowid, source_identity_id "
    "FROM memories WHERE tier = 'semantic' ORDER BY " NERIVO_INGESTION " DESC, rowid DESC LIMIT ?1";
// Equal keys: the person's rows first, then the newest stored (as
// list_visible_by_tier).
constexpr std::string_view kSqlVisibleWindow =
    "SELECT " NERIVO_RECORD_COLUMNS ", " NERIVO_INGESTION " AS k, 0 AS a, rowid AS r, "
    "source_identity_id FROM memories WHERE source_identity_id = ?2 AND tier = 'semantic' "
    "UNION ALL SELECT " NERIVO_RECORD_COLUMNS ", " NERIVO_INGESTION ", 1, rowid, source_identity_id "
    "FROM memories WHERE source_identity_id IS NULL AND tier = 'semantic' "
    "ORDER BY 14 DESC, 15, 16 DESC LIMIT ?1";

// Each memory or person once, at its newest entry, with the memory as stored
// now when it is Semantic: (0-16) as above, (17) the logged id, (18) whether
// it names a person.
constexpr std::string_view kSqlChangesSince =
    "SELECT m.id, m.tier, m.content_json, m.embedding_blob, m.temporal_json, m.source_json, "
    "m.salience_json, m.privacy_json, m.tags_json, m.metadata_json, m.links_json, m.content_hash, "
    "m.namespace, julianday(json_extract(m.temporal_json, '$.ingestion_time')), 0, m.rowid, "
    "m.source_identity_id, l.id, l.person FROM "
    "(SELECT id, person, max(seq) AS seq FROM semantic_log WHERE seq > ?1 GROUP BY id, person) l "
    "LEFT JOIN memories m ON l.person = 0 AND m.id = l.id AND m.tier = 'semantic' ORDER BY l.seq";

#undef NERIVO_RECORD_COLUMNS
#undef NERIVO_INGESTION

// The entry of a row of the queries above.
Result<SemanticEntry> read_entry(sqlite3_stmt* row) {
  SemanticEntry entry;
  NERIVO_ASSIGN_OR_RETURN(entry.record, sqlite::read_record_row(row));
  // An ingestion time SQLite cannot read is not a number here: it sorts last.
  entry.ingestion = sqlite3_column_type(row, 13) == SQLITE_NULL
                        ? std::numeric_limits<double>::quiet_NaN()
                        : sqlite3_column_double(row, 13);
  entry.order = sqlite3_column_int64(row, 15);
  if (sqlite3_column_type(row, 16) != SQLITE_NULL)
    entry.owner = Uuid::parse(sqlite::column_text(row, 16));
  return entry;
}

}  // namespace

Status sqlite::create_semantic_log(Connection& conn) {
  return create_change_log(conn, kSemanticLogSchema);
}

Result<SemanticWindow> SqliteStore::semantic_window(const std::optional<Uuid>& person,
                                                    uint64_t within) {
  SemanticWindow out;
  const std::string person_text = person ? person->to_string() : std::string();
  ConnectionLease reader = acquire_reader();
  Connection& conn = *reader;
  NERIVO_RETURN_IF_ERROR(sqlite::in_transaction(conn, [&]() -> Status {
    out = {};
    NERIVO_ASSIGN_OR_RETURN(auto bounds, sqlite::read_change_log_bounds(conn, kSqlLogBounds));
    out.position = bounds.newest;
    NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.cached(person ? kSqlVisibleWindow : kSqlWindow));
    // One more than asked for tells whether the listing holds more.
    stmt.bind_limit(1, within == std::numeric_limits<uint64_t>::max() ? within : within + 1);
    if (person) stmt.bind_text(2, person_text);
    for (;;) {
      NERIVO_ASSIGN_OR_RETURN(auto more, stmt.step());
      if (!more) return {};
      if (out.entries.size() == within) {
        out.cut_short = true;
        return {};
      }
      NERIVO_ASSIGN_OR_RETURN(auto entry, read_entry(stmt.get()));
      out.entries.push_back(std::move(entry));
    }
  }));
  return out;
}

Result<SemanticChanges> SqliteStore::semantic_changes_since(uint64_t position) {
  SemanticChanges out;
  ConnectionLease reader = acquire_reader();
  std::optional<CoreError> failed;
  NERIVO_ASSIGN_OR_RETURN(auto read, sqlite::read_log(*reader, kSqlLogBounds, kSqlChangesSince, position,
                                                      [&](sqlite3_stmt* row) {
    auto id = Uuid::parse(sqlite::column_text(row, 17));
    if (!id) return false;  // not an id this store could name: the copy cannot follow it
    if (sqlite3_column_int64(row, 18) != 0) {
      out.people.push_back(*id);
      return true;
    }
    SemanticChanges::Memory change{*id, std::nullopt};
    if (sqlite3_column_type(row, 0) != SQLITE_NULL) {
      auto entry = read_entry(row);
      if (!entry) {
        failed = entry.error();
        return false;
      }
      change.now = std::move(*entry);
    }
    out.memories.push_back(std::move(change));
    return true;
  }));
  if (failed) return fail(*failed);
  out.position = read.position;
  out.complete = read.complete;
  return out;
}

}  // namespace nerivo
