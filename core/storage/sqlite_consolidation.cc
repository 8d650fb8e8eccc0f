// The consolidation cycle's narrow reads and its batch archive.
//
// The cycle walks every episode more than once; decoding whole rows (nine
// JSON columns and the embedding) for each walk cost it several times the
// reading itself, so each walk reads only the columns it uses. The sweep's
// archive writes a page of tier changes in one transaction instead of one
// commit per row.
#include <string>

#include "core/model/embedding_blob.h"
#include "core/model/memory_json.h"
#include "core/storage/sqlite_store_impl.h"
#include "core/util/time.h"
#include "core/util/try.h"

namespace nerivo {

using sqlite::Connection;
using sqlite::ConnectionLease;
using sqlite::Statement;

namespace {

// The WHERE and ORDER BY of list_by_tier_without_embedding, which these pages
// must match row for row: keep them identical.
constexpr std::string_view kSqlSaliencePage =
    "SELECT id, temporal_json, salience_json FROM memories "
    "WHERE tier = ?1 ORDER BY created_at DESC, fact_subject DESC, fact_object DESC, pref_key DESC, rowid DESC LIMIT ?2 OFFSET ?3";
constexpr std::string_view kSqlContentPage =
    "SELECT id, content_json FROM memories "
    "WHERE tier = ?1 ORDER BY created_at DESC, fact_subject DESC, fact_object DESC, pref_key DESC, rowid DESC LIMIT ?2 OFFSET ?3";
constexpr std::string_view kSqlEmbeddingById = "SELECT embedding_blob FROM memories WHERE id = ?1";
constexpr std::string_view kSqlEmbeddingsOfTier = "SELECT id, embedding_blob FROM memories WHERE tier = ?1";
constexpr std::string_view kSqlIdsBelowSalience =
    "SELECT id FROM memories WHERE tier = ?1 AND salience_score < ?2 ORDER BY rowid";
// A link whose holder is gone promotes nothing; the earliest holder wins
// should several memories hold the same member.
constexpr std::string_view kSqlPromoterOf =
    "SELECT l.source_id FROM links l JOIN memories m ON m.id = l.source_id "
    "WHERE l.target_id = ?1 AND l.relation = 'part_of' ORDER BY m.created_at, m.rowid LIMIT 1";
constexpr std::string_view kSqlSetTier = "UPDATE memories SET tier = ?2, updated_at = ?3 WHERE id = ?1";

Result<Uuid> id_column(sqlite3_stmt* row, int column) {
  if (sqlite3_column_type(row, column) != SQLITE_TEXT) return storage_error("invalid id: expected text");
  const std::string_view text(reinterpret_cast<const char*>(sqlite3_column_text(row, column)),
                              static_cast<size_t>(sqlite3_column_bytes(row, column)));
  auto id = Uuid::parse(text);
  if (!id) return storage_error("invalid id: " + Uuid::describe_parse_error(text));
  return *id;
}

// A JSON text column through its decoder, failing as a whole-row read would.
template <typename T>
Result<T> json_column(sqlite3_stmt* row, int column, std::string_view name,
                      Result<T> (*decode)(std::string_view)) {
  if (sqlite3_column_type(row, column) != SQLITE_TEXT) {
    return storage_error("invalid " + std::string(name) + ": expected text");
  }
  const std::string_view text(reinterpret_cast<const char*>(sqlite3_column_text(row, column)),
                              static_cast<size_t>(sqlite3_column_bytes(row, column)));
  auto decoded = decode(text);
  if (!decoded) return storage_error("invalid " + std::string(name) + ": " + decoded.error().detail());
  return decoded;
}

// An embedding column as a whole-record read decodes it: null for NULL and
// for an empty vector.
Result<std::shared_ptr<const Embedding>> embedding_column(sqlite3_stmt* row, int column) {
  switch (sqlite3_column_type(row, column)) {
    case SQLITE_NULL:
      return std::shared_ptr<const Embedding>();
    case SQLITE_BLOB: {
      Embedding e = decode_embedding_blob({static_cast<const char*>(sqlite3_column_blob(row, column)),
                                           static_cast<size_t>(sqlite3_column_bytes(row, column))});
      if (e.empty()) return std::shared_ptr<const Embedding>();
      return std::make_shared<const Embedding>(std::move(e));
    }
    default:
      return storage_error("invalid embedding_blob: expected a blob or NULL");
  }
}

// Steps a page query to its end, decoding each row with `decode`.
template <typename Row, typename Decode>
Result<std::vector<Row>> read_page(Statement& stmt, Decode decode) {
  std::vector<Row> out;
  for (;;) {
    NERIVO_ASSIGN_OR_RETURN(auto more, stmt.step());
    if (!more) return out;
    NERIVO_ASSIGN_OR_RETURN(auto row, decode(stmt.get()));
    out.push_back(std::move(row));
  }
}

// One page of a tier, `limit` rows from `offset`, by the page query `sql`
// (?1 tier, ?2 limit, ?3 offset), each row decoded with `decode`.
template <typename Row, typename Decode>
Result<std::vector<Row>> read_tier_page(Connection& conn, std::string_view sql, MemoryTier tier,
                                        uint64_t limit, uint64_t offset, Decode decode) {
  NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.cached(sql));
  stmt.bind_text(1, tier_text(tier));
  stmt.bind_limit(2, limit);
  stmt.bind_limit(3, offset);
  return read_page<Row>(stmt, decode);
}

}  // namespace

Result<std::vector<SalienceRow>> SqliteStore::list_salience_by_tier(MemoryTier tier, uint64_t limit,
                                                                    uint64_t offset) {
  auto decode = [](sqlite3_stmt* row) -> Result<SalienceRow> {
    NERIVO_ASSIGN_OR_RETURN(auto id, id_column(row, 0));
    NERIVO_ASSIGN_OR_RETURN(auto temporal,
                            json_column(row, 1, "temporal_json", &decode_temporal_json));
    NERIVO_ASSIGN_OR_RETURN(auto salience,
                            json_column(row, 2, "salience_json", &decode_salience_json));
    return SalienceRow{id, std::move(temporal), salience};
  };
  return read_tier_page<SalienceRow>(*acquire_reader(), kSqlSaliencePage, tier, limit, offset, decode);
}

Result<std::vector<ContentRow>> SqliteStore::list_content_by_tier(MemoryTier tier, uint64_t limit,
                                                                  uint64_t offset) {
  auto decode = [](sqlite3_stmt* row) -> Result<ContentRow> {
    NERIVO_ASSIGN_OR_RETURN(auto id, id_column(row, 0));
    NERIVO_ASSIGN_OR_RETURN(auto content,
                            json_column(row, 1, "content_json", &decode_content_json));
    return ContentRow{id, std::move(content)};
  };
  return read_tier_page<ContentRow>(*acquire_reader(), kSqlContentPage, tier, limit, offset, decode);
}

Result<std::vector<std::shared_ptr<const Embedding>>> SqliteStore::get_embeddings(
    std::span<const Uuid> ids) {
  std::vector<std::shared_ptr<const Embedding>> out;
  out.reserve(ids.size());
  if (ids.empty()) return out;
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlEmbeddingById));
  for (const Uuid& id : ids) {
    const std::string id_text = id.to_string();
    stmt.reset();
    stmt.bind_text(1, id_text);
    NERIVO_ASSIGN_OR_RETURN(auto found, stmt.step());
    std::shared_ptr<const Embedding> embedding;
    if (found) {
      auto column = embedding_column(stmt.get(), 0);
      if (!column) {
        stmt.reset();
        return fail(column.error());
      }
      embedding = std::move(*column);
    }
    out.push_back(std::move(embedding));
  }
  stmt.reset();
  return out;
}

Result<std::vector<std::optional<Uuid>>> SqliteStore::find_promoters(std::span<const Uuid> members) {
  std::vector<std::optional<Uuid>> out;
  out.reserve(members.size());
  if (members.empty()) return out;
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlPromoterOf));
  for (const Uuid& member : members) {
    const std::string id_text = member.to_string();
    stmt.reset();
    stmt.bind_text(1, id_text);
    NERIVO_ASSIGN_OR_RETURN(auto found, stmt.step());
    std::optional<Uuid> promoter;
    if (found) {
      auto id = id_column(stmt.get(), 0);
      if (!id) {
        stmt.reset();
        return fail(id.error());
      }
      promoter = *id;
    }
    out.push_back(promoter);
  }
  stmt.reset();
  return out;
}

Result<std::vector<std::pair<Uuid, std::shared_ptr<const Embedding>>>>
SqliteStore::list_id_embeddings_by_tier(MemoryTier tier) {
  using Row = std::pair<Uuid, std::shared_ptr<const Embedding>>;
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlEmbeddingsOfTier));
  stmt.bind_text(1, tier_text(tier));
  return read_page<Row>(stmt, [](sqlite3_stmt* row) -> Result<Row> {
    NERIVO_ASSIGN_OR_RETURN(auto id, id_column(row, 0));
    NERIVO_ASSIGN_OR_RETURN(auto embedding, embedding_column(row, 1));
    return Row{id, std::move(embedding)};
  });
}

Result<std::vector<Uuid>> SqliteStore::list_ids_by_tier_below_salience(MemoryTier tier,
                                                                       float threshold) {
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlIdsBelowSalience));
  stmt.bind_text(1, tier_text(tier));
  stmt.bind_double(2, threshold);
  return read_page<Uuid>(stmt, [](sqlite3_stmt* row) { return id_column(row, 0); });
}

Result<std::vector<bool>> SqliteStore::archive_memories(std::span<const Uuid> ids) {
  std::vector<bool> done(ids.size(), false);
  if (ids.empty()) return done;
  std::vector<std::string> id_texts;
  id_texts.reserve(ids.size());
  for (const Uuid& id : ids) id_texts.push_back(id.to_string());
  const std::string timestamp = format_rfc3339(now_utc(), UtcSuffix::Numeric);
  const std::string_view archived = tier_text(MemoryTier::Archived);

  ConnectionLease writer = acquire_writer();
  Connection& conn = *writer;
  NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.cached(kSqlSetTier));
  Status written = sqlite::in_transaction(conn, [&]() -> Status {
    for (size_t i = 0; i < id_texts.size(); ++i) {
      stmt.reset();
      stmt.bind_text(1, id_texts[i]);
      stmt.bind_text(2, archived);
      stmt.bind_text(3, timestamp);
      Status row = stmt.run();
      stmt.reset();
      if (row) {
        done[i] = true;
      } else if (sqlite3_get_autocommit(conn.db()) != 0) {
        // The failure took the whole transaction with it, rows before
        // this one included.
        return row;
      }
      // Otherwise only this row's statement was undone.
    }
    return {};
  }, sqlite::Begin::Immediate);
  // Nothing was cached as written yet, so a failure leaves no stale entry.
  if (!written) return fail(written.error());
  std::vector<Uuid> left;
  for (size_t i = 0; i < ids.size(); ++i)
    if (done[i]) left.push_back(ids[i]);
  rows_.forget(left);
  return done;
}

}  // namespace nerivo
