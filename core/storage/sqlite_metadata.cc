// The metadata index: one row per (memory, key) whose value is a text, a
// number or a bool, kept by triggers on the memories table, so that every
// write path (insert, update, delete, import) keeps it in step inside its own
// transaction, and a filter on metadata reads the index instead of every row.
#include <string>
#include <variant>

#include "core/storage/sqlite_store_impl.h"
#include "core/util/try.h"

namespace nerivo {

namespace sqlite {
namespace {

// The pairs of one metadata object that the index holds: nested arrays and
// objects and nulls are stored in the column but cannot be filtered on.
#define NERIVO_METADATA_PAIRS(row)                                                    \
  "SELECT " row ".id, j.key, j.value FROM json_each(" row ".metadata_json) AS j "     \
  "WHERE j.type IN ('text', 'integer', 'real', 'true', 'false')"
#define NERIVO_INDEXABLE(row)                                                         \
  row ".metadata_json <> '{}' AND json_valid(" row ".metadata_json) AND "             \
  "json_type(" row ".metadata_json) = 'object'"

constexpr const char* kMetadataIndex[] = {
    // No declared type on value: SQLite keeps each value's own type, so the
    // text '1' and the number 1 stay apart while 1 and 1.0 compare equal.
    "CREATE TABLE IF NOT EXISTS memory_metadata ("
    "memory_id TEXT NOT NULL, key TEXT NOT NULL, value, "
    "PRIMARY KEY (memory_id, key)) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS idx_memory_metadata_key_value ON memory_metadata(key, value)",
    "CREATE TRIGGER IF NOT EXISTS memories_metadata_ai AFTER INSERT ON memories "
    "WHEN " NERIVO_INDEXABLE("NEW") " BEGIN "
    "INSERT OR REPLACE INTO memory_metadata (memory_id, key, value) " NERIVO_METADATA_PAIRS("NEW") "; "
    "END",
    "CREATE TRIGGER IF NOT EXISTS memories_metadata_ad AFTER DELETE ON memories "
    "WHEN OLD.metadata_json <> '{}' BEGIN "
    "DELETE FROM memory_metadata WHERE memory_id = OLD.id; "
    "END",
    "CREATE TRIGGER IF NOT EXISTS memories_metadata_au AFTER UPDATE OF id, metadata_json ON memories "
    "WHEN OLD.metadata_json IS NOT NEW.metadata_json OR OLD.id IS NOT NEW.id BEGIN "
    "DELETE FROM memory_metadata WHERE memory_id = OLD.id; "
    "INSERT OR REPLACE INTO memory_metadata (memory_id, key, value) "
    "SELECT * FROM (" NERIVO_METADATA_PAIRS("NEW") ") WHERE " NERIVO_INDEXABLE("NEW") "; "
    "END",
};

// For a store made before the index existed.
constexpr const char* kMetadataBackfill =
    "INSERT OR REPLACE INTO memory_metadata (memory_id, key, value) "
    "SELECT m.id, j.key, j.value FROM memories AS m, json_each(m.metadata_json) AS j "
    "WHERE " NERIVO_INDEXABLE("m") " AND j.type IN ('text', 'integer', 'real', 'true', 'false')";

#undef NERIVO_METADATA_PAIRS
#undef NERIVO_INDEXABLE

}  // namespace

Status init_metadata_index(Connection& conn) {
  const bool existed = conn.probe("SELECT memory_id FROM memory_metadata LIMIT 0");
  for (const char* sql : kMetadataIndex) {
    NERIVO_RETURN_IF_ERROR(conn.exec(sql));
  }
  if (!existed) return conn.exec(kMetadataBackfill);
  return {};
}

}  // namespace sqlite

Result<std::vector<Uuid>> SqliteStore::ids_matching_metadata(const MetadataFilter& filter,
                                                             std::optional<MemoryTier> tier,
                                                             std::optional<std::string_view> channel,
                                                             uint64_t limit) {
  std::vector<Uuid> ids;
  if (filter.empty() || limit == 0) return ids;
  // The first condition drives the query through the (key, value) index;
  // the others are look-ups of the same index.
  std::string sql = "SELECT m.id FROM memory_metadata AS c0 JOIN memories AS m ON m.id = c0.memory_id WHERE ";
  int parameter = 0;
  auto next = [&] { return "?" + std::to_string(++parameter); };
  auto values = [&](const MetadataCondition& condition) {
    std::string list = "(";
    for (size_t v = 0; v < condition.any_of.size(); ++v) list += (v ? ", " : "") + next();
    return list + ")";
  };
  for (size_t c = 0; c < filter.size(); ++c) {
    if (filter[c].any_of.empty()) return ids;  // nothing can equal none of no values
    // Numbered in binding order: the key's parameter, then its values'
    // (one statement each, since the operands of + are unsequenced).
    const std::string key = next();
    const std::string in = values(filter[c]);
    if (c == 0) {
      sql += "c0.key = " + key + " AND c0.value IN " + in;
    } else {
      sql += " AND m.id IN (SELECT memory_id FROM memory_metadata WHERE key = " + key +
             " AND value IN " + in + ")";
    }
  }
  if (tier) sql += " AND m.tier = " + next();
  if (channel) sql += " AND m.source_channel = " + next();
  sql += " ORDER BY m.created_at DESC, m.rowid DESC LIMIT " + next();

  sqlite::ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->fresh(sql));
  int index = 0;
  for (const MetadataCondition& condition : filter) {
    stmt.bind_text(++index, condition.key);
    for (const MetadataValue& value : condition.any_of) {
      ++index;
      if (const auto* text = std::get_if<std::string>(&value)) {
        stmt.bind_text(index, *text);
      } else if (const auto* integer = std::get_if<int64_t>(&value)) {
        stmt.bind_int64(index, *integer);
      } else {
        stmt.bind_double(index, std::get<double>(value));
      }
    }
  }
  if (tier) stmt.bind_text(++index, tier_text(*tier));
  if (channel) stmt.bind_text(++index, *channel);
  stmt.bind_limit(++index, limit);
  for (;;) {
    NERIVO_ASSIGN_OR_RETURN(auto row, stmt.step());
    if (!row) break;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    const int bytes = sqlite3_column_bytes(stmt.get(), 0);
    auto id = Uuid::parse(std::string_view(text ? text : "", static_cast<size_t>(bytes)));
    if (!id) return storage_error("invalid id in the memories table");
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace nerivo
