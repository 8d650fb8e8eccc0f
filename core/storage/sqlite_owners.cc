// Who owns a memory, and taking memories back out of the file: the owner
// listings, erasure that leaves no readable trace, and joining two people.
#include <string>
#include <vector>

#include "core/model/memory_json.h"
#include "core/model/memory_row.h"
#include "core/storage/sqlite_store_impl.h"
#include "core/util/time.h"
#include "core/util/try.h"

namespace nerivo {

using sqlite::Connection;
using sqlite::ConnectionLease;
using sqlite::kSelectRecord;
using sqlite::read_record_rows;
using sqlite::Statement;

namespace {

// kSelectRecord's columns with `key` as a 14th, over the rows of one owner
// (?2) and the shared ones, each arm an ordered range of idx_memories_owner,
// merged by the key: SQLite walks both ranges instead of sorting the tier.
std::string visible_union(std::string_view arm_condition, std::string_view key,
                          std::string_view tail) {
  std::string_view select = kSelectRecord;
  constexpr std::string_view kFrom = " FROM memories";
  select.remove_suffix(kFrom.size());
  std::string sql;
  // Equal keys: the owner's rows first, then the newest stored (each arm's
  // own index order).
  int arm = 0;
  for (std::string_view owner : {"source_identity_id = ?2", "source_identity_id IS NULL"}) {
    if (!sql.empty()) sql += " UNION ALL ";
    sql.append(select).append(", ").append(key).append(" AS k, ").append(std::to_string(arm++));
    sql.append(" AS a, rowid AS r").append(kFrom).append(" WHERE ");
    sql.append(owner).append(" AND ").append(arm_condition);
  }
  sql.append(" ORDER BY 14 DESC, 15, 16 DESC ").append(tail);
  return sql;
}

const std::string& sql_visible_by_tier() {
  static const std::string sql = visible_union("tier = ?1", "created_at", "LIMIT ?3");
  return sql;
}
const std::string& sql_visible_by_ingestion() {
  static const std::string sql = visible_union(
      "tier = ?1", "julianday(json_extract(temporal_json, '$.ingestion_time'))", "LIMIT ?3");
  return sql;
}
const std::string& sql_visible_by_channel() {
  static const std::string sql = visible_union("source_channel = ?1", "created_at", "LIMIT ?3");
  return sql;
}
const std::string& sql_by_content_hash_of() {
  static const std::string sql =
      std::string(kSelectRecord) + " WHERE content_hash = ?1 AND source_identity_id IS ?2 LIMIT 1";
  return sql;
}

constexpr std::string_view kSqlVisible =
    "SELECT id FROM memories WHERE source_identity_id = ?1 "
    "UNION ALL SELECT id FROM memories WHERE source_identity_id IS NULL LIMIT ?2";

// What was read out of a memory links to it: CausedBy from each fact,
// preference or relationship of the message, PartOf from a group's promoted
// copy, which carries the representative's own content (same hash).
constexpr std::string_view kSqlDerived =
    "SELECT l.source_id FROM links l WHERE l.target_id = ?1 AND (l.relation = 'caused_by' OR "
    "(l.relation = 'part_of' AND (SELECT content_hash FROM memories WHERE id = l.source_id) = "
    "(SELECT content_hash FROM memories WHERE id = ?1)))";

// Each over the whole list of ids (a JSON array) in one statement: every
// statement of a transaction opens and releases a statement journal whose
// cost grows with what the transaction already wrote, so one statement per
// id made a large erasure quadratic.
constexpr std::string_view kSqlDeleteMemory =
    "DELETE FROM memories WHERE id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kSqlDeleteLinksFrom =
    "DELETE FROM links WHERE source_id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kSqlDeleteLinksTo =
    "DELETE FROM links WHERE target_id IN (SELECT value FROM json_each(?1))";
// FTS5 deletes by writing tombstones beside the old terms; only a merge of
// every segment drops the terms themselves from the file.
constexpr const char* kSqlFtsOptimize = "INSERT INTO memories_fts(memories_fts) VALUES('optimize')";

constexpr std::string_view kSqlMoveMemories =
    "UPDATE memories SET source_json = json_set(source_json, '$.identity_id', ?1), "
    "source_identity_id = ?1, updated_at = ?3 WHERE source_identity_id = ?2";
constexpr std::string_view kSqlMoveIdentities =
    "UPDATE channel_identities SET person_id = ?1 WHERE person_id = ?2";
constexpr std::string_view kSqlJoinPeople =
    "UPDATE people SET interaction_count = MIN(interaction_count + (SELECT interaction_count "
    "FROM people WHERE id = ?2), 4294967295), first_seen = MIN(first_seen, (SELECT first_seen "
    "FROM people WHERE id = ?2)), last_seen = MAX(last_seen, (SELECT last_seen FROM people "
    "WHERE id = ?2)) WHERE id = ?1";
constexpr std::string_view kSqlPersonExists = "SELECT 1 FROM people WHERE id = ?1";
constexpr std::string_view kSqlDeletePersonRow = "DELETE FROM people WHERE id = ?1";

Result<RecordList> run_visible(Connection& conn, const std::string& sql, std::string_view first,
                               const Uuid& person, uint64_t limit) {
  const std::string person_text = person.to_string();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.cached(sql));
  stmt.bind_text(1, first);
  stmt.bind_text(2, person_text);
  stmt.bind_limit(3, limit);
  return read_record_rows(stmt);
}

Result<std::vector<Uuid>> read_ids(Statement& stmt) {
  std::vector<Uuid> out;
  for (;;) {
    NERIVO_ASSIGN_OR_RETURN(auto more, stmt.step());
    if (!more) return out;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    if (text == nullptr) continue;
    if (auto id = Uuid::parse(std::string_view(
            text, static_cast<size_t>(sqlite3_column_bytes(stmt.get(), 0)))))
      out.push_back(*id);
  }
}

// Runs `body` with the connection overwriting what it frees, so that the
// deleted rows' bytes do not linger in free space of the file's pages.
Status with_secure_delete(Connection& conn, const std::function<Status()>& body) {
  NERIVO_RETURN_IF_ERROR(conn.exec("PRAGMA secure_delete=ON;"));
  Status st = body();
  // The setting is per connection; every other write goes on without it.
  (void)conn.exec("PRAGMA secure_delete=OFF;");
  return st;
}

}  // namespace

Result<SharedRecord> SqliteStore::find_by_content_hash_of(std::string_view hash,
                                                          const std::optional<Uuid>& owner) {
  const std::string owner_text = owner ? owner->to_string() : std::string();
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(sql_by_content_hash_of()));
  stmt.bind_text(1, hash);
  if (owner)
    stmt.bind_text(2, owner_text);
  else
    stmt.bind_null(2);
  NERIVO_ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return SharedRecord();
  return sqlite::read_record_row(stmt.get());
}

Result<RecordList> SqliteStore::list_visible_by_tier(MemoryTier tier, const Uuid& person,
                                                     uint64_t limit, bool by_ingestion) {
  const sqlite::RowCache::Ticket ticket = rows_.ticket();
  RecordList rows;
  {
    ConnectionLease reader = acquire_reader();
    NERIVO_ASSIGN_OR_RETURN(rows, run_visible(*reader, by_ingestion ? sql_visible_by_ingestion()
                                                                    : sql_visible_by_tier(),
                                              tier_text(tier), person, limit));
  }
  // A person's retrieval fetches the memories it listed right after: they
  // are decoded once. An entry already cached stays (a record this store
  // wrote keeps the vector it was given, finer than the stored one). Not
  // from inside a write transaction, whose rows may never be committed.
  if (held_writer_ == nullptr) rows_.fill(rows, ticket, /*keep_existing=*/true);
  return rows;
}

Result<RecordList> SqliteStore::list_visible_by_channel(std::string_view channel,
                                                        const Uuid& person, uint64_t limit) {
  ConnectionLease reader = acquire_reader();
  return run_visible(*reader, sql_visible_by_channel(), channel, person, limit);
}

Result<std::vector<Uuid>> SqliteStore::list_visible_ids(const Uuid& person, uint64_t cap) {
  const std::string person_text = person.to_string();
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlVisible));
  stmt.bind_text(1, person_text);
  stmt.bind_limit(2, cap == UINT64_MAX ? cap : cap + 1);
  return read_ids(stmt);
}

Result<std::vector<Uuid>> SqliteStore::list_derived(std::span<const Uuid> origins) {
  std::vector<Uuid> out;
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlDerived));
  for (const Uuid& origin : origins) {
    const std::string text = origin.to_string();
    stmt.reset();
    stmt.bind_text(1, text);
    NERIVO_ASSIGN_OR_RETURN(auto ids, read_ids(stmt));
    out.insert(out.end(), ids.begin(), ids.end());
  }
  stmt.reset();
  return out;
}

Result<uint64_t> SqliteStore::erase_memories(std::span<const Uuid> ids) {
  uint64_t deleted = 0;
  Status done = write_here([&](SqliteStore& tx) -> Status {
    ConnectionLease writer = tx.acquire_writer();  // the transaction's own
    Connection& conn = *writer;
    return with_secure_delete(conn, [&]() -> Status {
      const std::string list = sqlite::json_id_list(ids);
      for (std::string_view sql : {kSqlDeleteLinksFrom, kSqlDeleteLinksTo, kSqlDeleteMemory}) {
        NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.cached(sql));
        stmt.bind_text(1, list);
        NERIVO_RETURN_IF_ERROR(stmt.run());
        if (sql == kSqlDeleteMemory) deleted += static_cast<uint64_t>(sqlite3_changes(conn.db()));
        stmt.reset();
      }
      if (deleted == 0) return {};
      return conn.exec(kSqlFtsOptimize);
    });
  });
  if (!done) return fail(done.error());
  rows_.forget(ids);
  return deleted;
}

Status SqliteStore::erase_person(const Uuid& id) {
  return write_here([&](SqliteStore& tx) -> Status {
    ConnectionLease writer = tx.acquire_writer();  // the transaction's own
    return with_secure_delete(*writer, [&]() -> Status { return tx.delete_person(id); });
  });
}

Status SqliteStore::rewrite_memory(const MemoryRecord& record) {
  return write_here([&](SqliteStore& tx) -> Status {
    ConnectionLease writer = tx.acquire_writer();  // the transaction's own
    Connection& conn = *writer;
    return with_secure_delete(conn, [&]() -> Status {
      NERIVO_RETURN_IF_ERROR(tx.update_memory(record));
      return conn.exec(kSqlFtsOptimize);
    });
  });
}

Status SqliteStore::scrub_log() {
  ConnectionLease writer = acquire_writer();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, writer->fresh("PRAGMA wal_checkpoint(TRUNCATE)"));
  NERIVO_ASSIGN_OR_RETURN(auto row, stmt.step());
  // (busy, log frames, checkpointed frames); busy = 1 when a reader of an
  // older snapshot kept the log from being emptied.
  if (row && sqlite3_column_int(stmt.get(), 0) != 0)
    return storage_error("database is busy: another connection still reads from the write-ahead log");
  return {};
}

Status SqliteStore::merge_people(const Uuid& keep, const Uuid& other) {
  const std::string keep_text = keep.to_string();
  const std::string other_text = other.to_string();
  const std::string now = format_rfc3339(now_utc(), UtcSuffix::Numeric);
  ConnectionLease writer = acquire_writer();
  Connection& conn = *writer;
  Status done = sqlite::in_transaction(conn, [&]() -> Status {
    for (const std::string* id : {&keep_text, &other_text}) {
      NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.cached(kSqlPersonExists));
      stmt.bind_text(1, *id);
      auto row = stmt.step();
      stmt.reset();
      if (!row) return fail(row.error());
      if (!*row) return fail(CoreError::not_found("Person " + *id));
    }
    for (std::string_view sql : {kSqlMoveMemories, kSqlMoveIdentities, kSqlJoinPeople,
                                 kSqlDeletePersonRow}) {
      NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.cached(sql));
      if (sql == kSqlDeletePersonRow) {
        stmt.bind_text(1, other_text);
      } else {
        stmt.bind_text(1, keep_text);
        stmt.bind_text(2, other_text);
        if (sql == kSqlMoveMemories) stmt.bind_text(3, now);
      }
      NERIVO_RETURN_IF_ERROR(stmt.run());
    }
    return {};
  });
  // Cached records still name the old owner.
  clear_caches();
  return done;
}

}  // namespace nerivo
