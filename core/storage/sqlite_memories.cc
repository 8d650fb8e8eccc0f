// The memories table operations of the SQLite store, with its row cache
// (sqlite_row_cache.h).
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/model/embedding_blob.h"
#include "core/model/memory_json.h"
#include "core/storage/sqlite_store_impl.h"
#include "core/util/text.h"
#include "core/util/time.h"
#include "core/util/try.h"

namespace nerivo {

using sqlite::Connection;
using sqlite::ConnectionLease;
using sqlite::kSelectRecord;
using sqlite::read_record_row;
using sqlite::read_record_rows;
using sqlite::Statement;

namespace {

// SQL texts are built once from the shared select list; the statement caches
// key on the text, so each must be the same string on every call.
std::string select_where(std::string_view condition) {
  std::string sql(kSelectRecord);
  sql += ' ';
  sql += condition;
  return sql;
}

const std::string& sql_get_by_id() {
  // A function-local static builds the text once, on the first call and thread-safely, so every
  // later call returns the same string and the connection's statement cache finds the prepared
  // statement again by that text.
  static const std::string sql = select_where("WHERE id = ?1");
  return sql;
}
const std::string& sql_by_content_hash() {
  static const std::string sql = select_where("WHERE content_hash = ?1 LIMIT 1");
  return sql;
}
const std::string& sql_list_by_tier() {
  // The tie-breakers after created_at end in rowid, which makes the order total, so rows sharing a
  // created_at always come out in the same order and LIMIT cuts at the same place on every call.
  static const std::string sql = select_where("WHERE tier = ?1 ORDER BY created_at DESC, fact_subject DESC, fact_object DESC, pref_key DESC, rowid DESC LIMIT ?2");
  return sql;
}
// The ORDER BY expression is the one of idx_memories_tier_ingestion; keep
// the two identical.
const std::string& sql_list_by_ingestion() {
  // julianday turns the stored ingestion_time text into a number, so times written with different
  // offsets compare by instant rather than as strings.
  static const std::string sql = select_where(
      "WHERE tier = ?1 ORDER BY julianday(json_extract(temporal_json, '$.ingestion_time')) DESC, "
      "rowid DESC LIMIT ?2");
  return sql;
}
const std::string& sql_list_by_namespace_ingestion() {
  // The same ordering as sql_list_by_ingestion, restricted to one namespace by an equality test,
  // which never matches a row whose namespace is NULL.
  static const std::string sql = select_where(
      "WHERE tier = ?1 AND namespace = ?2 ORDER BY "
      "julianday(json_extract(temporal_json, '$.ingestion_time')) DESC, rowid DESC LIMIT ?3");
  return sql;
}
const std::string& sql_list_by_channel() {
  // Not limited to a tier: rows of every tier from the channel are listed, newest created_at
  // first.
  static const std::string sql =
      select_where("WHERE source_channel = ?1 ORDER BY created_at DESC, rowid DESC LIMIT ?2");
  return sql;
}
const std::string& sql_below_salience() {
  // Ascending, lowest score first, with no LIMIT, so every row of the tier under the threshold is
  // returned; salience_score is the numeric column that the salience writes keep beside
  // salience_json.
  static const std::string sql = select_where("WHERE tier = ?1 AND salience_score < ?2 ORDER BY salience_score, rowid");
  return sql;
}
const std::string& sql_between() {
  // Both bounds are inclusive, and created_at is compared as text, so the bounds only order
  // correctly when formatted like the stored timestamps.
  static const std::string sql = select_where(
      "WHERE tier = ?1 AND created_at >= ?2 AND created_at <= ?3 ORDER BY created_at DESC, fact_subject DESC, fact_object DESC, pref_key DESC, rowid DESC");
  return sql;
}
const std::string& sql_by_identity() {
  static const std::string sql =
      select_where("WHERE source_identity_id = ?1 ORDER BY created_at DESC, rowid DESC");
  return sql;
}
const std::string& sql_facts_by_entity() {
  // The semantic tier is fixed in the text; the one pattern ?1 is tried against both the subject
  // and the object.
  static const std::string sql = select_where(
      "WHERE tier = 'semantic' AND (fact_subject LIKE ?1 OR fact_object LIKE ?1) "
      "ORDER BY created_at DESC, fact_subject DESC, fact_object DESC, pref_key DESC, rowid DESC");
  return sql;
}

// NULL takes the embedding column's position, so rows come back without the blob; OFFSET ?3 lets a
// caller page through a tier with the same total order as the other tier listings.
constexpr std::string_view kSqlWithoutEmbedding =
    "SELECT id, tier, content_json, NULL, temporal_json, source_json, salience_json, "
    "privacy_json, tags_json, metadata_json, links_json, content_hash, namespace FROM memories "
    "WHERE tier = ?1 ORDER BY created_at DESC, fact_subject DESC, fact_object DESC, pref_key DESC, rowid DESC LIMIT ?2 OFFSET ?3";

// Columns 20 and 21 are created_at and updated_at; run_insert binds both to one timestamp, so a
// new row starts with equal creation and update times.
constexpr std::string_view kSqlInsert =
    "INSERT INTO memories (id, tier, content_json, embedding_blob, temporal_json, source_json, "
    "salience_json, privacy_json, tags_json, metadata_json, links_json, content_hash, namespace, "
    "salience_score, fact_subject, fact_object, pref_key, source_channel, source_identity_id, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
    "?15, ?16, ?17, ?18, ?19, ?20, ?21)";

// created_at is not in the SET list, so an update keeps the row's creation time; ?1 is only the id
// in the WHERE clause, which bind_row fills like the insert's first column.
constexpr std::string_view kSqlUpdate =
    "UPDATE memories SET tier=?2, content_json=?3, embedding_blob=?4, temporal_json=?5, "
    "source_json=?6, salience_json=?7, privacy_json=?8, tags_json=?9, metadata_json=?10, "
    "links_json=?11, content_hash=?12, namespace=?13, salience_score=?14, fact_subject=?15, "
    "fact_object=?16, pref_key=?17, source_channel=?18, source_identity_id=?19, updated_at=?20 "
    "WHERE id=?1";

constexpr std::string_view kSqlDelete = "DELETE FROM memories WHERE id = ?1";
// Writes the JSON and the numeric score together, so sql_below_salience filters and orders on the
// new value.
constexpr std::string_view kSqlUpdateSalience =
    "UPDATE memories SET salience_json = ?2, salience_score = ?3, updated_at = ?4 WHERE id = ?1";
constexpr std::string_view kSqlSetTier =
    "UPDATE memories SET tier = ?2, updated_at = ?3 WHERE id = ?1";
constexpr std::string_view kSqlCountByTier = "SELECT COUNT(*) FROM memories WHERE tier = ?1";
constexpr std::string_view kSqlEmbeddingsByTier =
    "SELECT id, embedding_blob FROM memories WHERE tier = ?1 ORDER BY created_at DESC, fact_subject DESC, fact_object DESC, pref_key DESC, rowid DESC LIMIT ?2";
// Rows with a NULL namespace are counted under '(default)'; groups come largest first, and ties
// are ordered by the name in column 1.
constexpr std::string_view kSqlCountByNamespace =
    "SELECT COALESCE(namespace, '(default)'), COUNT(*) FROM memories GROUP BY namespace "
    "ORDER BY COUNT(*) DESC, 1";

// Columns 1 to 19, shared by the insert and the update (same numbering).
void bind_row(Statement& stmt, const EncodedMemoryRow& row) {
  stmt.bind_text(1, row.id);
  stmt.bind_text(2, row.tier);
  stmt.bind_text(3, row.content_json);
  stmt.bind_optional_blob(4, row.embedding_blob);
  stmt.bind_text(5, row.temporal_json);
  stmt.bind_text(6, row.source_json);
  stmt.bind_text(7, row.salience_json);
  stmt.bind_text(8, row.privacy_json);
  stmt.bind_text(9, row.tags_json);
  stmt.bind_text(10, row.metadata_json);
  stmt.bind_text(11, row.links_json);
  stmt.bind_optional_text(12, row.content_hash);
  stmt.bind_optional_text(13, row.namespace_);
  stmt.bind_double(14, row.salience_score);
  stmt.bind_optional_text(15, row.fact_subject);
  stmt.bind_optional_text(16, row.fact_object);
  stmt.bind_optional_text(17, row.pref_key);
  stmt.bind_text(18, row.source_channel);
  stmt.bind_optional_text(19, row.source_identity_id);
}

// Each write takes one timestamp before acquiring the writer, so every row of a batch gets the
// same time, in the format that list_by_tier_between also uses for its bounds.
std::string column_timestamp_now() { return format_rfc3339(now_utc(), UtcSuffix::Numeric); }

// Runs step(i) for every i below `count` in one transaction, with `stmt`
// reset before each step and after the last: the first failing step ends
// the batch, which is rolled back, and its error is returned.
Status run_batch(Connection& conn, Statement& stmt, size_t count,
                 const std::function<Status(size_t)>& step) {
  return sqlite::in_transaction(conn, [&]() -> Status {
    for (size_t i = 0; i < count; ++i) {
      // Resetting before each step clears the previous execution, so the statement can run again
      // with the next bindings.
      stmt.reset();
      if (Status st = step(i); !st) {
        // The statement is reset on failure as well, so it is not left mid-execution when the
        // batch ends early.
        stmt.reset();
        return st;
      }
    }
    stmt.reset();
    return {};
  });
}

// Runs a prepared single-row query and decodes its row; nullptr when none.
Result<SharedRecord> read_optional_record(Statement& stmt) {
  NERIVO_ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return SharedRecord();
  return read_record_row(stmt.get());
}

}  // namespace

// ---- Cache steps ----

void SqliteStore::cache_written_record(SharedRecord record) { rows_.written({&record, 1}); }

Status SqliteStore::run_insert(Statement& stmt, const EncodedMemoryRow& row,
                               std::string_view timestamp) {
  // Binds the 19 shared columns, then stamps created_at and updated_at.
  bind_row(stmt, row);
  stmt.bind_text(20, timestamp);
  stmt.bind_text(21, timestamp);
  return stmt.run();
}

// ---- Single-record operations ----

Status SqliteStore::insert_memory(const MemoryRecord& record) {
  // Timestamp and encoding are done before the writer is acquired, so the lease is held only for
  // the statement.
  const std::string timestamp = column_timestamp_now();
  const EncodedMemoryRow row = encode_memory_row(record);
  ConnectionLease writer = acquire_writer();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, writer->cached(kSqlInsert));
  NERIVO_RETURN_IF_ERROR(run_insert(stmt, row, timestamp));
  // The cache is given the caller's record, not a re-read row, and only after the insert
  // succeeded; a failed insert returns before the cache is touched.
  cache_written_record(std::make_shared<const MemoryRecord>(record));
  return {};
}

Result<SharedRecord> SqliteStore::get_memory(const Uuid& id) {
  // This runs before any cache look-up, and its error fails the read.
  NERIVO_RETURN_IF_ERROR(forget_foreign_changes());
  // A first look-up without a lease can return a cached record without waiting for a reader
  // connection.
  if (SharedRecord hit = rows_.get(id)) return hit;
  const std::string id_text = id.to_string();
  ConnectionLease reader = acquire_reader();
  sqlite::RowCache::Ticket ticket;
  if (SharedRecord hit = rows_.get(id, &ticket)) return hit;  // filled while we waited
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(sql_get_by_id()));
  stmt.bind_text(1, id_text);
  NERIVO_ASSIGN_OR_RETURN(auto row, stmt.step());
  // No row yields an empty SharedRecord rather than an error, so a missing id reads as null.
  if (!row) return SharedRecord();
  NERIVO_ASSIGN_OR_RETURN(SharedRecord record, read_record_row(stmt.get()));
  // A null decoded record is returned as is, and nothing is cached.
  if (!record) return record;
  // When set, a test-supplied callback runs here, between the database read and the cache fill.
  if (before_cache_fill_for_test_) before_cache_fill_for_test_();
  // The fill gets the ticket from the look-up made under the lease.
  rows_.fill({&record, 1}, ticket);
  return record;
}

// The binding matches insert_memory's, except that only ?20, updated_at, is stamped.
Status SqliteStore::update_memory(const MemoryRecord& record) {
  const std::string timestamp = column_timestamp_now();
  const EncodedMemoryRow row = encode_memory_row(record);
  ConnectionLease writer = acquire_writer();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, writer->cached(kSqlUpdate));
  bind_row(stmt, row);
  stmt.bind_text(20, timestamp);
  NERIVO_RETURN_IF_ERROR(stmt.run());
  cache_written_record(std::make_shared<const MemoryRecord>(record));
  return {};
}

Status SqliteStore::delete_memory(const Uuid& id) {
  const std::string id_text = id.to_string();
  ConnectionLease writer = acquire_writer();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, writer->cached(kSqlDelete));
  stmt.bind_text(1, id_text);
  NERIVO_RETURN_IF_ERROR(stmt.run());
  // Only after the delete succeeds is this id dropped from the cache; a later get_memory then goes
  // to the database and finds no row.
  rows_.forget({&id, 1});
  return {};
}

// Reads the database directly, neither consulting nor filling the row cache; if several rows share
// a hash, LIMIT 1 returns one of them.
Result<SharedRecord> SqliteStore::find_by_content_hash(std::string_view hash) {
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(sql_by_content_hash()));
  stmt.bind_text(1, hash);
  return read_optional_record(stmt);
}

Status SqliteStore::archive_memory(const Uuid& id) { return set_tier(id, MemoryTier::Archived); }

Status SqliteStore::set_tier(const Uuid& id, MemoryTier tier) {
  // The current record is read through get_memory so that the cache can be given the whole changed
  // record afterwards; an unknown id returns success with nothing written.
  NERIVO_ASSIGN_OR_RETURN(auto current, get_memory(id));
  if (!current) return {};
  MemoryRecord changed = *current;
  changed.tier = tier;
  // Only the tier column is written. Rewriting the whole row would also
  // rewrite content_json, and the full-text trigger on that column deletes by
  // the unindexed id, a scan of the whole full-text table per call: the
  // consolidation sweep archives thousands of rows in a row.
  const std::string id_text = id.to_string();
  const std::string timestamp = column_timestamp_now();
  ConnectionLease writer = acquire_writer();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, writer->cached(kSqlSetTier));
  stmt.bind_text(1, id_text);
  stmt.bind_text(2, tier_text(tier));
  stmt.bind_text(3, timestamp);
  NERIVO_RETURN_IF_ERROR(stmt.run());
  // The cache receives the record as read before, with only the tier replaced, matching the one
  // column that was written.
  cache_written_record(std::make_shared<const MemoryRecord>(std::move(changed)));
  return {};
}

// ---- Listings ----

Result<RecordList> SqliteStore::list_by_tier(MemoryTier tier, uint64_t limit) {
  // The listings read straight from the database and neither consult nor fill the row cache.
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(sql_list_by_tier()));
  stmt.bind_text(1, tier_text(tier));
  stmt.bind_limit(2, limit);
  return read_record_rows(stmt);
}

Result<RecordList> SqliteStore::list_by_tier_ordered_by_ingestion(MemoryTier tier,
                                                                  uint64_t limit) {
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(sql_list_by_ingestion()));
  stmt.bind_text(1, tier_text(tier));
  stmt.bind_limit(2, limit);
  return read_record_rows(stmt);
}

Result<RecordList> SqliteStore::list_by_channel(std::string_view channel, uint64_t limit) {
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(sql_list_by_channel()));
  stmt.bind_text(1, channel);
  stmt.bind_limit(2, limit);
  return read_record_rows(stmt);
}

Result<RecordList> SqliteStore::list_by_tier_below_salience(MemoryTier tier, float threshold) {
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(sql_below_salience()));
  stmt.bind_text(1, tier_text(tier));
  // The float threshold is widened to double for the bind.
  stmt.bind_double(2, threshold);
  return read_record_rows(stmt);
}

Result<RecordList> SqliteStore::list_by_tier_between(MemoryTier tier, Timestamp start,
                                                     Timestamp end) {
  // Both bounds use the formatter of column_timestamp_now, so the text comparison in sql_between
  // orders them as times.
  const std::string start_text = format_rfc3339(start, UtcSuffix::Numeric);
  const std::string end_text = format_rfc3339(end, UtcSuffix::Numeric);
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(sql_between()));
  stmt.bind_text(1, tier_text(tier));
  stmt.bind_text(2, start_text);
  stmt.bind_text(3, end_text);
  return read_record_rows(stmt);
}

Result<RecordList> SqliteStore::list_by_tier_and_namespace_ordered_by_ingestion(
    MemoryTier tier, std::optional<std::string_view> namespace_, uint64_t limit) {
  // Without a namespace the tier listing covers every namespace, including rows whose namespace is
  // NULL.
  if (!namespace_) return list_by_tier_ordered_by_ingestion(tier, limit);
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(sql_list_by_namespace_ingestion()));
  stmt.bind_text(1, tier_text(tier));
  stmt.bind_text(2, *namespace_);
  stmt.bind_limit(3, limit);
  return read_record_rows(stmt);
}

Result<RecordList> SqliteStore::list_by_tier_without_embedding(MemoryTier tier, uint64_t limit,
                                                               uint64_t offset) {
  ConnectionLease reader = acquire_reader();
  // For paging: up to limit rows after skipping offset rows, in the total order of
  // sql_list_by_tier.
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlWithoutEmbedding));
  stmt.bind_text(1, tier_text(tier));
  stmt.bind_limit(2, limit);
  stmt.bind_limit(3, offset);
  return read_record_rows(stmt);
}

Result<RecordList> SqliteStore::list_by_identity(const Uuid& person_id) {
  // Rows from every tier are listed, newest created_at first.
  const std::string id_text = person_id.to_string();
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(sql_by_identity()));
  stmt.bind_text(1, id_text);
  return read_record_rows(stmt);
}

// ---- Many records ----

// get_many keeps its statement for IN lists up to this long, so a
// connection holds at most this many of them.
constexpr size_t kCachedInListMax = 64;

Result<RecordList> SqliteStore::get_many(std::span<const Uuid> ids) {
  RecordList out;
  // An empty input returns an empty list without touching the cache or the database.
  if (ids.empty()) return out;
  NERIVO_RETURN_IF_ERROR(forget_foreign_changes());
  std::vector<Uuid> missed;
  // Cache hits go straight into out, the other ids go into missed, and the ticket is kept for the
  // fill after the query.
  const sqlite::RowCache::Ticket ticket = rows_.get_many(ids, out, missed);
  if (missed.empty()) return out;
  std::vector<std::string> misses;
  misses.reserve(missed.size());
  for (const Uuid& id : missed) misses.push_back(id.to_string());

  // One unnumbered placeholder per miss, bound in order from 1; for example, three misses give
  // WHERE id IN (?, ?, ?).
  std::string sql(kSelectRecord);
  sql += " WHERE id IN (";
  for (size_t i = 0; i < misses.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += '?';
  }
  sql += ')';

  // The lease lives only in this block, so the reader is released before the cache fill.
  RecordList loaded;
  {
    ConnectionLease reader = acquire_reader();
    // Retrieval fetches up to a few dozen candidates per call: preparing
    // that IN list anew each time cost about as much as reading the rows.
    NERIVO_ASSIGN_OR_RETURN(auto stmt,
        misses.size() <= kCachedInListMax ? reader->cached(sql) : reader->fresh(sql));
    for (size_t i = 0; i < misses.size(); ++i) {
      stmt.bind_text(static_cast<int>(i + 1), misses[i]);
    }
    NERIVO_ASSIGN_OR_RETURN(auto rows, read_record_rows(stmt));
    loaded = std::move(rows);
  }
  rows_.fill(loaded, ticket);
  // Cache hits come first, then the loaded rows in the order SQLite returned them, not in the
  // order of ids; an id with no row is left out.
  out.insert(out.end(), loaded.begin(), loaded.end());
  return out;
}

Result<RecordList> SqliteStore::find_facts_by_entity(std::string_view term) {
  // The term is lowered before the pattern is built; SQLite's LIKE is case-insensitive for ASCII
  // letters by default.
  const std::string pattern = like_pattern(to_lower(term));
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(sql_facts_by_entity()));
  stmt.bind_text(1, pattern);
  return read_record_rows(stmt);
}

Result<uint64_t> SqliteStore::insert_memories(std::span<const MemoryRecord> records) {
  // An empty span returns 0 without taking the writer.
  if (records.empty()) return uint64_t{0};
  const std::string timestamp = column_timestamp_now();
  std::vector<EncodedMemoryRow> rows;
  rows.reserve(records.size());
  // Every record is encoded before the writer is acquired, so encoding is not paid for while
  // holding the lease.
  for (const MemoryRecord& record : records) rows.push_back(encode_memory_row(record));

  ConnectionLease writer = acquire_writer();
  Connection& conn = *writer;
  NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.cached(kSqlInsert));
  // A failing row's error is rewrapped with its id, and run_batch rolls back the whole batch, so
  // either all records are inserted or none.
  Status written = run_batch(conn, stmt, rows.size(), [&](size_t i) -> Status {
    if (auto st = run_insert(stmt, rows[i], timestamp); !st) {
      return storage_error("batch insert failed for memory " + rows[i].id + ": " +
                           st.error().detail());
    }
    return {};
  });
  if (!written) return fail(written.error());

  // The cache is fed only after the transaction committed, with copies of the caller's records.
  std::vector<SharedRecord> copies;
  copies.reserve(records.size());
  for (const MemoryRecord& record : records) copies.push_back(std::make_shared<const MemoryRecord>(record));
  rows_.written(copies);
  // The count is the input size, since any failure has returned before this point.
  return uint64_t{records.size()};
}

Result<uint64_t> SqliteStore::update_salience_batch(std::span<const SalienceUpdate> updates) {
  if (updates.empty()) return uint64_t{0};
  const std::string timestamp = column_timestamp_now();
  std::vector<std::string> ids;
  ids.reserve(updates.size());
  for (const SalienceUpdate& update : updates) ids.push_back(update.id.to_string());

  ConnectionLease writer = acquire_writer();
  Connection& conn = *writer;
  NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.cached(kSqlUpdateSalience));
  // Rows are written one id at a time inside one transaction; an id that matches no row changes
  // nothing and still counts.
  Status written = run_batch(conn, stmt, updates.size(), [&](size_t i) {
    stmt.bind_text(1, ids[i]);
    stmt.bind_text(2, updates[i].salience_json);
    stmt.bind_double(3, updates[i].effective_score);
    stmt.bind_text(4, timestamp);
    return stmt.run();
  });
  if (!written) return fail(written.error());

  std::vector<Uuid> changed;
  changed.reserve(updates.size());
  for (const SalienceUpdate& update : updates) changed.push_back(update.id);
  // The cached records are dropped, not patched; the next get_memory reads the new salience from
  // the database.
  rows_.forget(changed);
  return uint64_t{updates.size()};
}

Result<uint64_t> SqliteStore::delete_memories(std::span<const Uuid> ids) {
  if (ids.empty()) return uint64_t{0};
  std::vector<std::string> id_texts;
  id_texts.reserve(ids.size());
  for (const Uuid& id : ids) id_texts.push_back(id.to_string());

  ConnectionLease writer = acquire_writer();
  Connection& conn = *writer;
  NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.cached(kSqlDelete));
  // Unlike insert_memories, the failing step's error is returned without naming the id.
  NERIVO_RETURN_IF_ERROR(run_batch(conn, stmt, id_texts.size(), [&](size_t i) {
    stmt.bind_text(1, id_texts[i]);
    return stmt.run();
  }));

  rows_.forget(ids);
  // Returns the number of ids given, not the number of rows removed.
  return uint64_t{ids.size()};
}

// ---- Counts ----

Result<std::vector<std::pair<std::string, uint64_t>>> SqliteStore::count_by_namespace() {
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlCountByNamespace));
  std::vector<std::pair<std::string, uint64_t>> out;
  for (;;) {
    NERIVO_ASSIGN_OR_RETURN(auto row, stmt.step());
    if (!row) return out;
    // A null text becomes an empty name; with the COALESCE in the query, a NULL namespace already
    // arrives as '(default)'.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt.get(), 0));
    out.emplace_back(text ? std::string(text, size) : std::string(),
                     static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 1)));
  }
}

Result<uint64_t> SqliteStore::count_by_tier(MemoryTier tier) {
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlCountByTier));
  stmt.bind_text(1, tier_text(tier));
  NERIVO_ASSIGN_OR_RETURN(auto row, stmt.step());
  // COUNT(*) yields one row even for an empty tier; this branch returns 0 if no row comes back.
  if (!row) return uint64_t{0};
  return static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 0));
}

Result<std::vector<std::pair<Uuid, Embedding>>> SqliteStore::list_embeddings_by_tier(
    MemoryTier tier, uint64_t limit) {
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlEmbeddingsByTier));
  stmt.bind_text(1, tier_text(tier));
  stmt.bind_limit(2, limit);
  std::vector<std::pair<Uuid, Embedding>> out;
  for (;;) {
    NERIVO_ASSIGN_OR_RETURN(auto more, stmt.step());
    if (!more) return out;
    sqlite3_stmt* row = stmt.get();
    // The same checks as a whole-record read makes of these two columns.
    if (sqlite3_column_type(row, 0) != SQLITE_TEXT) return storage_error("invalid id: expected text");
    const std::string_view id_view(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)),
                                   static_cast<size_t>(sqlite3_column_bytes(row, 0)));
    auto id = Uuid::parse(id_view);
    if (!id) return storage_error("invalid id: " + Uuid::describe_parse_error(id_view));
    switch (sqlite3_column_type(row, 1)) {
      // Rows without an embedding are skipped, so out can hold fewer than limit pairs.
      case SQLITE_NULL:
        continue;
      case SQLITE_BLOB: {
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(row, 1));
        Embedding vector = decode_embedding_blob(
            {blob, static_cast<size_t>(sqlite3_column_bytes(row, 1))});
        // A blob that decodes to an empty vector is skipped as well.
        if (!vector.empty()) out.emplace_back(*id, std::move(vector));
        continue;
      }
      default:
        // Any other storage class fails the whole call, and the pairs read so far are discarded.
        return storage_error("invalid embedding_blob: expected a blob or NULL");
    }
  }
}

}  // namespace nerivo
