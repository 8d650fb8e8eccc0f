#include "core/storage/postgres/pg_schema.h"

#include <string>

namespace nerivo::pg {
namespace {

#define NERIVO_TEXT "TEXT COLLATE \"C\""

// SQLite's REAL is float8, INTEGER int8, BLOB bytea. memory_metadata.value
// has no declared type in SQLite, which keeps each value's own type: jsonb
// does the same (the text "1" and the number 1 differ, 1 and 1.0 are equal).
constexpr const char* kTables[] = {
    "CREATE TABLE IF NOT EXISTS memories ("
    "id " NERIVO_TEXT " PRIMARY KEY, "
    "tier " NERIVO_TEXT " NOT NULL, "
    "content_json " NERIVO_TEXT " NOT NULL, "
    "embedding_blob BYTEA, "
    "temporal_json " NERIVO_TEXT " NOT NULL, "
    "source_json " NERIVO_TEXT " NOT NULL, "
    "salience_json " NERIVO_TEXT " NOT NULL, "
    "privacy_json " NERIVO_TEXT " NOT NULL DEFAULT '\"Private\"', "
    "tags_json " NERIVO_TEXT " NOT NULL DEFAULT '[]', "
    "metadata_json " NERIVO_TEXT " NOT NULL DEFAULT '{}', "
    "links_json " NERIVO_TEXT " NOT NULL DEFAULT '[]', "
    "created_at " NERIVO_TEXT " NOT NULL, "
    "updated_at " NERIVO_TEXT " NOT NULL, "
    "content_hash " NERIVO_TEXT ", "
    "namespace " NERIVO_TEXT ", "
    "salience_score DOUBLE PRECISION, "
    "fact_subject " NERIVO_TEXT ", "
    "fact_object " NERIVO_TEXT ", "
    "pref_key " NERIVO_TEXT ", "
    "source_channel " NERIVO_TEXT ", "
    "source_identity_id " NERIVO_TEXT ")",
    "CREATE INDEX IF NOT EXISTS idx_memories_tier ON memories(tier)",
    "CREATE INDEX IF NOT EXISTS idx_memories_created ON memories(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_memories_content_hash ON memories(content_hash)",
    "CREATE INDEX IF NOT EXISTS idx_memories_namespace ON memories(namespace)",
    "CREATE INDEX IF NOT EXISTS idx_memories_tier_salience ON memories(tier, salience_score)",
    "CREATE INDEX IF NOT EXISTS idx_memories_fact_subject ON memories(fact_subject) WHERE fact_subject IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_memories_fact_object ON memories(fact_object) WHERE fact_object IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_memories_pref_key ON memories(pref_key) WHERE pref_key IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_memories_source_channel_mat ON memories(source_channel)",
    "CREATE INDEX IF NOT EXISTS idx_memories_source_identity ON memories(source_identity_id) "
    "WHERE source_identity_id IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_memories_tier_created "
    "ON memories(tier, created_at, fact_subject, fact_object, pref_key)",
    "CREATE INDEX IF NOT EXISTS idx_memories_not_private ON memories(id) WHERE privacy_json <> '\"Private\"'",
    "CREATE INDEX IF NOT EXISTS idx_memories_owner ON memories(source_identity_id, tier, created_at)",
    "CREATE TABLE IF NOT EXISTS links ("
    "source_id " NERIVO_TEXT " NOT NULL, "
    "target_id " NERIVO_TEXT " NOT NULL, "
    "relation " NERIVO_TEXT " NOT NULL, "
    "strength DOUBLE PRECISION NOT NULL, "
    "PRIMARY KEY (source_id, target_id, relation))",
    "CREATE INDEX IF NOT EXISTS idx_links_target ON links(target_id, relation)",
    "CREATE TABLE IF NOT EXISTS people ("
    "id " NERIVO_TEXT " PRIMARY KEY, "
    "display_name " NERIVO_TEXT " NOT NULL, "
    "relationship " NERIVO_TEXT " NOT NULL DEFAULT '', "
    "first_seen " NERIVO_TEXT " NOT NULL, "
    "last_seen " NERIVO_TEXT " NOT NULL, "
    "interaction_count BIGINT NOT NULL DEFAULT 0, "
    "tags_json " NERIVO_TEXT " NOT NULL DEFAULT '[]', "
    "notes_json " NERIVO_TEXT " NOT NULL DEFAULT '[]', "
    "communication_style_json " NERIVO_TEXT " NOT NULL DEFAULT '{}')",
    "CREATE TABLE IF NOT EXISTS channel_identities ("
    "person_id " NERIVO_TEXT " NOT NULL REFERENCES people(id) ON DELETE CASCADE, "
    "channel " NERIVO_TEXT " NOT NULL, "
    "channel_user_id " NERIVO_TEXT " NOT NULL, "
    "username " NERIVO_TEXT ", "
    "display_name " NERIVO_TEXT ", "
    "PRIMARY KEY (channel, channel_user_id))",
    "CREATE INDEX IF NOT EXISTS idx_channel_identities_person ON channel_identities(person_id)",
    "CREATE TABLE IF NOT EXISTS beliefs ("
    "id " NERIVO_TEXT " PRIMARY KEY, "
    "key " NERIVO_TEXT " NOT NULL UNIQUE, "
    "probability DOUBLE PRECISION NOT NULL, "
    "observations_json " NERIVO_TEXT " NOT NULL DEFAULT '[]', "
    "last_updated " NERIVO_TEXT " NOT NULL)",
    "CREATE TABLE IF NOT EXISTS patterns ("
    "id " NERIVO_TEXT " PRIMARY KEY, "
    "trigger " NERIVO_TEXT " NOT NULL, "
    "actions_json " NERIVO_TEXT " NOT NULL, "
    "frequency BIGINT NOT NULL DEFAULT 1, "
    "last_seen " NERIVO_TEXT " NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_patterns_trigger ON patterns(trigger)",
    "CREATE TABLE IF NOT EXISTS memory_metadata ("
    "memory_id " NERIVO_TEXT " NOT NULL, key " NERIVO_TEXT " NOT NULL, value JSONB, "
    "PRIMARY KEY (memory_id, key))",
    "CREATE INDEX IF NOT EXISTS idx_memory_metadata_key_value ON memory_metadata(key, value)",
    "CREATE TABLE IF NOT EXISTS vector_log ("
    "seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, id " NERIVO_TEXT " NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sync_device ("
    "device_id " NERIVO_TEXT " PRIMARY KEY, device_name " NERIVO_TEXT " NOT NULL, "
    "created_at " NERIVO_TEXT " NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sync_hlc ("
    "entity_type " NERIVO_TEXT " NOT NULL, entity_id " NERIVO_TEXT " NOT NULL, "
    "last_hlc " NERIVO_TEXT " NOT NULL, PRIMARY KEY (entity_type, entity_id))",
    "CREATE TABLE IF NOT EXISTS sync_cursors ("
    "device_id " NERIVO_TEXT " NOT NULL, file_name " NERIVO_TEXT " NOT NULL, "
    "byte_offset BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (device_id, file_name))",
    "CREATE TABLE IF NOT EXISTS sync_tombstones ("
    "entity_type " NERIVO_TEXT " NOT NULL, entity_id " NERIVO_TEXT " NOT NULL, "
    "deleted_hlc " NERIVO_TEXT " NOT NULL, created_at " NERIVO_TEXT " NOT NULL, "
    "PRIMARY KEY (entity_type, entity_id))",
    "CREATE TABLE IF NOT EXISTS sync_settings ("
    "id BIGINT PRIMARY KEY CHECK (id = 1), config_json " NERIVO_TEXT " NOT NULL, "
    "encryption BIGINT NOT NULL, updated_at " NERIVO_TEXT " NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sync_manifest_generation ("
    "group_salt " NERIVO_TEXT " PRIMARY KEY, generation BIGINT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sync_manifest_key_version ("
    "group_salt " NERIVO_TEXT " PRIMARY KEY, key_version BIGINT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sync_manifest_accepted ("
    "group_salt " NERIVO_TEXT " PRIMARY KEY, generation BIGINT NOT NULL, "
    "identity " NERIVO_TEXT " NOT NULL, pointer_file " NERIVO_TEXT ", pointer_mac " NERIVO_TEXT ")",
    // Full-text search: each indexed memory's tokens, one row per position,
    // and the totals BM25 needs, kept in the same transaction as the tokens.
    // seq orders documents by when they were indexed, the tie-break between
    // equal scores (the FTS5 table's rowid on SQLite).
    "CREATE TABLE IF NOT EXISTS fts_docs ("
    "seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
    "memory_id " NERIVO_TEXT " NOT NULL UNIQUE, "
    "length INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS fts_tokens ("
    "doc BIGINT NOT NULL REFERENCES fts_docs(seq) ON DELETE CASCADE, "
    "pos INTEGER NOT NULL, "
    "token " NERIVO_TEXT " NOT NULL, "
    "PRIMARY KEY (doc, pos))",
    "CREATE INDEX IF NOT EXISTS idx_fts_tokens_token ON fts_tokens(token, doc)",
    "CREATE TABLE IF NOT EXISTS fts_totals ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), docs BIGINT NOT NULL, tokens BIGINT NOT NULL)",
    "INSERT INTO fts_totals VALUES (1, 0, 0) ON CONFLICT DO NOTHING",
    // Moved by every write transaction (see Pool::write); hosts compare it
    // with what their caches were filled at.
    "CREATE TABLE IF NOT EXISTS nerivo_change_stamp ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), generation BIGINT NOT NULL)",
    "INSERT INTO nerivo_change_stamp VALUES (1, 0) ON CONFLICT DO NOTHING",
};

#undef NERIVO_TEXT

constexpr const char* kSqlVersionTable =
    "CREATE TABLE IF NOT EXISTS nerivo_schema (id INTEGER PRIMARY KEY CHECK (id = 1), version BIGINT NOT NULL)";
constexpr const char* kSqlReadVersion = "SELECT version FROM nerivo_schema WHERE id = 1";
constexpr const char* kSqlWriteVersion =
    "INSERT INTO nerivo_schema VALUES (1, $1) ON CONFLICT (id) DO UPDATE SET version = EXCLUDED.version";
constexpr const char* kSqlHasVersionTable = "SELECT to_regclass('nerivo_schema') IS NOT NULL";
constexpr const char* kSqlLock = "SELECT pg_advisory_lock(hashtextextended('nerivo.schema.' || current_schema(), 0))";
constexpr const char* kSqlUnlock =
    "SELECT pg_advisory_unlock(hashtextextended('nerivo.schema.' || current_schema(), 0))";

Status create_or_migrate(Connection& conn) {
  if (auto st = conn.exec(kSqlVersionTable); !st) return st;
  auto version = schema_version(conn);
  if (!version) return fail(version.error());
  if (*version > kSchemaVersion) {
    return storage_error("this database's schema (version " + std::to_string(*version) +
                         ") was written by a newer version of this library, which reads up to version " +
                         std::to_string(kSchemaVersion));
  }
  if (*version == kSchemaVersion) return {};
  // Version 0 is an empty schema; later versions add their steps here, each
  // from the version before it.
  for (const char* sql : kTables) {
    if (auto st = conn.exec(sql); !st) return st;
  }
  auto written = conn.run(kSqlWriteVersion, Params().int64(kSchemaVersion));
  if (!written) return fail(written.error());
  return {};
}

}  // namespace

Result<int64_t> schema_version(Connection& conn) {
  auto has = conn.run(kSqlHasVersionTable);
  if (!has) return fail(has.error());
  auto present = has->boolean(0, 0);
  if (!present) return fail(present.error());
  if (!*present) return int64_t{0};
  auto rows = conn.run(kSqlReadVersion);
  if (!rows) return fail(rows.error());
  if (rows->count() == 0) return int64_t{0};
  return rows->int64(0, 0);
}

Status ensure_schema(Connection& conn) {
  if (auto st = conn.exec(kSqlLock); !st) return st;
  // The transaction makes a half-done creation invisible and undone: a
  // host killed in the middle leaves nothing for the next to trip over.
  Status st = conn.exec("BEGIN");
  if (st) st = create_or_migrate(conn);
  if (st) st = conn.exec("COMMIT");
  if (!st && !conn.lost()) (void)conn.exec("ROLLBACK");
  // A lost session released its lock with it.
  if (!conn.lost()) {
    if (auto unlocked = conn.exec(kSqlUnlock); !unlocked && st) return unlocked;
  }
  return st;
}

}  // namespace nerivo::pg
