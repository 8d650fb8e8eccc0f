// The text change log: how a copy of the full-text index kept in memory
// learns which memories' indexed text this or another process changed,
// without reading the whole index again.
//
// Triggers write it beside the ones that keep the full-text index, on the
// same events (a memory stored, deleted, or its content rewritten), so every
// writer of the file keeps it whatever its code. Numbered in commit order;
// trimmed in steps as it grows, like the vector log: a reader that fell
// further behind reads the whole index again.
#include "core/storage/full_text.h"
#include "core/storage/sqlite_change_log.h"
#include "core/storage/sqlite_store_impl.h"
#include "core/util/try.h"

namespace nerivo {

using sqlite::Connection;
using sqlite::ConnectionLease;

namespace {

const std::string kTextLogSchema[] = {
    sqlite::change_log_table_sql("text_log"),
    "CREATE TRIGGER IF NOT EXISTS text_log_ai AFTER INSERT ON memories BEGIN "
    "INSERT INTO text_log(id) VALUES (NEW.id); END",
    "CREATE TRIGGER IF NOT EXISTS text_log_ad AFTER DELETE ON memories BEGIN "
    "INSERT INTO text_log(id) VALUES (OLD.id); END",
    "CREATE TRIGGER IF NOT EXISTS text_log_au AFTER UPDATE OF content_json ON memories BEGIN "
    "INSERT INTO text_log(id) VALUES (OLD.id); "
    "INSERT INTO text_log(id) SELECT NEW.id WHERE NEW.id IS NOT OLD.id; END",
    sqlite::change_log_trim_trigger_sql("text_log"),
};

constexpr std::string_view kSqlLogBounds = "SELECT min(seq), max(seq) FROM text_log";
constexpr std::string_view kSqlLogNewest = "SELECT seq FROM text_log ORDER BY seq DESC LIMIT 1";
// The index's rows, each with its rowid (its memory's).
constexpr std::string_view kSqlIndexRows = "SELECT id, content, rowid FROM memories_fts ORDER BY rowid";
// Each memory once, at its newest entry, with its content as stored now.
constexpr std::string_view kSqlChangesSince =
    "SELECT l.id, m.id IS NOT NULL, m.content_json, m.rowid FROM "
    "(SELECT id, max(seq) AS seq FROM text_log WHERE seq > ?1 GROUP BY id) l "
    "LEFT JOIN memories m ON m.id = l.id ORDER BY l.seq";

}  // namespace

Status sqlite::create_text_log(Connection& conn) { return create_change_log(conn, kTextLogSchema); }

Result<uint64_t> SqliteStore::full_text_log_position() {
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlLogNewest));
  NERIVO_ASSIGN_OR_RETURN(auto row, stmt.step());
  return row ? static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 0)) : 0;
}

Result<Storage::TextRows> SqliteStore::full_text_rows() {
  TextRows out;
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto read, sqlite::read_log(*reader, kSqlLogBounds, kSqlIndexRows, std::nullopt,
                                                      [&](sqlite3_stmt* row) {
    // An id that is no memory's still counts as a row of the index.
    out.rows.push_back({Uuid::parse(sqlite::column_text(row, 0)), std::string(sqlite::column_text(row, 1)),
                        sqlite3_column_int64(row, 2)});
    return true;
  }));
  out.position = read.position;
  return out;
}

Result<Storage::TextRows> SqliteStore::full_text_changes_since(uint64_t position) {
  TextRows out;
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto read, sqlite::read_log(*reader, kSqlLogBounds, kSqlChangesSince, position,
                                                      [&](sqlite3_stmt* row) {
    auto id = Uuid::parse(sqlite::column_text(row, 0));
    if (!id) return false;  // not a memory this store could name: the copy cannot follow it
    TextRow change{*id, std::nullopt, 0};
    if (sqlite3_column_int(row, 1) != 0) {
      change.order = sqlite3_column_int64(row, 3);
      // As the index's trigger wrote it: no text for a NULL content.
      change.text = sqlite3_column_type(row, 2) == SQLITE_NULL ? std::string()
                                                                 : fts_text_of_json(sqlite::column_text(row, 2));
    }
    out.rows.push_back(std::move(change));
    return true;
  }));
  out.position = read.position;
  out.complete = read.complete;
  return out;
}

// The same ORDER BY as the listing of whole rows, so that the same index
// gives the same order, ties included.
constexpr std::string_view kSqlIdsByIngestion =
    "SELECT id FROM memories WHERE tier = ?1 ORDER BY "
    "julianday(json_extract(temporal_json, '$.ingestion_time')) DESC, rowid DESC LIMIT ?2";

Result<std::vector<Uuid>> SqliteStore::list_ids_by_tier_ordered_by_ingestion(MemoryTier tier,
                                                                             uint64_t limit) {
  std::vector<Uuid> out;
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlIdsByIngestion));
  stmt.bind_text(1, tier_text(tier));
  stmt.bind_limit(2, limit);
  for (;;) {
    NERIVO_ASSIGN_OR_RETURN(auto more, stmt.step());
    if (!more) return out;
    if (auto id = Uuid::parse(sqlite::column_text(stmt.get(), 0))) out.push_back(*id);
  }
}

std::shared_ptr<FtsTokenizer> SqliteStore::full_text_tokenizer() {
  std::lock_guard lock(tokenizer_mutex_);
  if (!tokenizer_) {
    ConnectionLease reader = acquire_reader();
    tokenizer_ = FtsTokenizer::of(reader->db());
  }
  return tokenizer_;
}

}  // namespace nerivo
