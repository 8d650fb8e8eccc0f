// Opening the SQLite store: connections, pragmas, schema and migrations.
#include "core/storage/sqlite_store.h"

#include "core/storage/sqlite_store_impl.h"

namespace nerivo {

using sqlite::Connection;
using sqlite::ConnectionLease;

namespace {

constexpr int kWriterFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                             SQLITE_OPEN_NOMUTEX;  // 0x8046
constexpr int kReaderFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;  // 0x8041
static_assert(kWriterFlags == 0x8046 && kReaderFlags == 0x8041);

constexpr const char* kWriterPragmas =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA cache_size=-64000;"
    "PRAGMA mmap_size=268435456;"
    "PRAGMA temp_store=MEMORY;"
    "PRAGMA foreign_keys=ON;"
    "PRAGMA wal_autocheckpoint=1000;"
    "PRAGMA busy_timeout=5000;";

constexpr const char* kReaderPragmas =
    "PRAGMA cache_size=-64000;"
    "PRAGMA mmap_size=268435456;"
    "PRAGMA temp_store=MEMORY;"
    "PRAGMA busy_timeout=5000;";

constexpr const char* kBaseSchema[] = {
    "CREATE TABLE IF NOT EXISTS memories ("
    "id TEXT PRIMARY KEY, "
    "tier TEXT NOT NULL, "
    "content_json TEXT NOT NULL, "
    "embedding_blob BLOB, "
    "temporal_json TEXT NOT NULL, "
    "source_json TEXT NOT NULL, "
    "salience_json TEXT NOT NULL, "
    "privacy_json TEXT NOT NULL DEFAULT '\"Private\"', "
    "tags_json TEXT NOT NULL DEFAULT '[]', "
    "metadata_json TEXT NOT NULL DEFAULT '{}', "
    "links_json TEXT NOT NULL DEFAULT '[]', "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_memories_tier ON memories(tier)",
    "CREATE INDEX IF NOT EXISTS idx_memories_created ON memories(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_memories_source_channel "
    "ON memories(json_extract(source_json, '$.channel'))",
    // The expression must stay character for character the ORDER BY of the
    // ingestion-ordered listings, or SQLite sorts instead of using it.
    "CREATE INDEX IF NOT EXISTS idx_memories_tier_ingestion "
    "ON memories(tier, julianday(json_extract(temporal_json, '$.ingestion_time')) DESC)",
    "CREATE TABLE IF NOT EXISTS links ("
    "source_id TEXT NOT NULL, "
    "target_id TEXT NOT NULL, "
    "relation TEXT NOT NULL, "
    "strength REAL NOT NULL, "
    "PRIMARY KEY (source_id, target_id, relation))",
    "CREATE TABLE IF NOT EXISTS people ("
    "id TEXT PRIMARY KEY, "
    "display_name TEXT NOT NULL, "
    "relationship TEXT NOT NULL DEFAULT '', "
    "first_seen TEXT NOT NULL, "
    "last_seen TEXT NOT NULL, "
    "interaction_count INTEGER NOT NULL DEFAULT 0, "
    "tags_json TEXT NOT NULL DEFAULT '[]', "
    "notes_json TEXT NOT NULL DEFAULT '[]', "
    "communication_style_json TEXT NOT NULL DEFAULT '{}')",
    "CREATE TABLE IF NOT EXISTS channel_identities ("
    "person_id TEXT NOT NULL, "
    "channel TEXT NOT NULL, "
    "channel_user_id TEXT NOT NULL, "
    "username TEXT, "
    "display_name TEXT, "
    "PRIMARY KEY (channel, channel_user_id), "
    "FOREIGN KEY (person_id) REFERENCES people(id) ON DELETE CASCADE)",
    "CREATE TABLE IF NOT EXISTS beliefs ("
    "id TEXT PRIMARY KEY, "
    "key TEXT NOT NULL UNIQUE, "
    "probability REAL NOT NULL, "
    "observations_json TEXT NOT NULL DEFAULT '[]', "
    "last_updated TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_beliefs_key ON beliefs(key)",
    "CREATE TABLE IF NOT EXISTS patterns ("
    "id TEXT PRIMARY KEY, "
    "trigger TEXT NOT NULL, "
    "actions_json TEXT NOT NULL, "
    "frequency INTEGER NOT NULL DEFAULT 1, "
    "last_seen TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_patterns_trigger ON patterns(trigger)",
};

constexpr const char* kFtsTable[] = {
    "CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts "
    "USING fts5(id UNINDEXED, content, tokenize='unicode61')",
    "INSERT INTO memories_fts(id, content) SELECT id, content_json FROM memories "
    "WHERE id NOT IN (SELECT id FROM memories_fts)",
};

constexpr const char* kFtsTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS memories_fts_ai AFTER INSERT ON memories BEGIN "
    "INSERT INTO memories_fts(id, content) VALUES (NEW.id, NEW.content_json); "
    "END",
    "CREATE TRIGGER IF NOT EXISTS memories_fts_ad AFTER DELETE ON memories BEGIN "
    "DELETE FROM memories_fts WHERE id = OLD.id; "
    "END",
    "CREATE TRIGGER IF NOT EXISTS memories_fts_au AFTER UPDATE OF content_json ON memories BEGIN "
    "DELETE FROM memories_fts WHERE id = OLD.id; "
    "INSERT INTO memories_fts(id, content) VALUES (NEW.id, NEW.content_json); "
    "END",
};

constexpr const char* kHashNamespaceMigration[] = {
    "ALTER TABLE memories ADD COLUMN content_hash TEXT;",
    "ALTER TABLE memories ADD COLUMN namespace TEXT;",
    "CREATE INDEX IF NOT EXISTS idx_memories_content_hash ON memories(content_hash)",
    "CREATE INDEX IF NOT EXISTS idx_memories_namespace ON memories(namespace)",
};

constexpr const char* kSalienceMigration[] = {
    "ALTER TABLE memories ADD COLUMN salience_score REAL;",
    "CREATE INDEX IF NOT EXISTS idx_memories_tier_salience ON memories(tier, salience_score)",
    "UPDATE memories SET salience_score = json_extract(salience_json, '$.effective_score') "
    "WHERE salience_score IS NULL",
};

// The backfill lower-cases with SQLite's LOWER (ASCII only); rows written
// afterwards get the full Unicode mapping from the encoder.
constexpr const char* kDerivedColumnsMigration[] = {
    "ALTER TABLE memories ADD COLUMN fact_subject TEXT;",
    "ALTER TABLE memories ADD COLUMN fact_object TEXT;",
    "ALTER TABLE memories ADD COLUMN pref_key TEXT;",
    "ALTER TABLE memories ADD COLUMN source_channel TEXT;",
    "ALTER TABLE memories ADD COLUMN source_identity_id TEXT;",
    "CREATE INDEX IF NOT EXISTS idx_memories_fact_subject ON memories(fact_subject) "
    "WHERE fact_subject IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_memories_fact_object ON memories(fact_object) "
    "WHERE fact_object IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_memories_pref_key ON memories(pref_key) "
    "WHERE pref_key IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_memories_source_channel_mat ON memories(source_channel)",
    "CREATE INDEX IF NOT EXISTS idx_memories_source_identity ON memories(source_identity_id) "
    "WHERE source_identity_id IS NOT NULL",
    "UPDATE memories SET "
    "fact_subject = LOWER(json_extract(content_json, '$.Fact.subject')), "
    "fact_object = LOWER(json_extract(content_json, '$.Fact.object')), "
    "pref_key = LOWER(json_extract(content_json, '$.Preference.key')), "
    "source_channel = json_extract(source_json, '$.channel'), "
    "source_identity_id = json_extract(source_json, '$.identity_id')",
};

// Run on every open after the migrations, since it needs their columns.
// Serves every "WHERE tier = ? ... ORDER BY created_at DESC" query: without it
// SQLite sorts the whole tier on each call, which dominates retrieval on large
// stores. The trailing columns let the fact and preference LIKE look-ups
// reject rows from the index alone, fetching only the rows that match.
constexpr const char* kListingIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_memories_tier_created "
    "ON memories(tier, created_at, fact_subject, fact_object, pref_key)",
};

constexpr const char* kSyncTables[] = {
    "CREATE TABLE IF NOT EXISTS sync_device ("
    "device_id TEXT PRIMARY KEY, "
    "device_name TEXT NOT NULL, "
    "created_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sync_hlc ("
    "entity_type TEXT NOT NULL, "
    "entity_id TEXT NOT NULL, "
    "last_hlc TEXT NOT NULL, "
    "PRIMARY KEY (entity_type, entity_id))",
    "CREATE TABLE IF NOT EXISTS sync_cursors ("
    "device_id TEXT NOT NULL, "
    "file_name TEXT NOT NULL, "
    "byte_offset INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (device_id, file_name))",
    "CREATE TABLE IF NOT EXISTS sync_tombstones ("
    "entity_type TEXT NOT NULL, "
    "entity_id TEXT NOT NULL, "
    "deleted_hlc TEXT NOT NULL, "
    "created_at TEXT NOT NULL, "
    "PRIMARY KEY (entity_type, entity_id))",
    "CREATE TABLE IF NOT EXISTS sync_settings ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), "
    "config_json TEXT NOT NULL, "
    "encryption INTEGER NOT NULL, "
    "updated_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sync_manifest_generation ("
    "group_salt TEXT PRIMARY KEY, "
    "generation INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sync_manifest_key_version ("
    "group_salt TEXT PRIMARY KEY, "
    "key_version INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sync_manifest_accepted ("
    "group_salt TEXT PRIMARY KEY, "
    "generation INTEGER NOT NULL, "
    "identity TEXT NOT NULL, "
    "pointer_file TEXT, "
    "pointer_mac TEXT)",
};

template <size_t N>
Status run_batch(Connection& conn, const char* const (&statements)[N]) {
  for (const char* sql : statements) {
    if (auto st = conn.exec(sql); !st) return st;
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<SqliteStore>> SqliteStore::open(std::string_view db_path) {
  // SQLite reads the path up to the first NUL, so such a path would open a
  // different file than the one asked for.
  if (db_path.find('\0') != std::string_view::npos) {
    return storage_error("database path contains a NUL character");
  }
  const std::string path(db_path);

  // The store owns each connection as soon as it is open, so any failure
  // below closes everything opened so far.
  auto store = std::make_unique<SqliteStore>(Token{});

  auto writer = Connection::open(path, kWriterFlags);
  if (!writer) return fail(writer.error());
  store->writer_ = std::move(*writer);
  if (auto st = store->writer_->exec(kWriterPragmas); !st) return fail(st.error());

  for (size_t i = 0; i < kReaderCount; ++i) {
    auto reader = Connection::open(path, kReaderFlags);
    if (!reader) return fail(reader.error());
    store->readers_.push_back(std::move(*reader));
    if (auto st = store->readers_.back()->exec(kReaderPragmas); !st) return fail(st.error());
  }

  if (auto st = store->init(); !st) return fail(st.error());
  return store;
}

SqliteStore::~SqliteStore() = default;

Status SqliteStore::init() {
  ConnectionLease writer = acquire_writer();
  Connection& conn = *writer;

  if (auto st = run_batch(conn, kBaseSchema); !st) return st;

  if (!conn.probe("SELECT * FROM memories_fts LIMIT 0")) {
    if (auto st = run_batch(conn, kFtsTable); !st) return st;
  }
  if (auto st = run_batch(conn, kFtsTriggers); !st) return st;

  if (!conn.probe("SELECT content_hash FROM memories LIMIT 0")) {
    if (auto st = run_batch(conn, kHashNamespaceMigration); !st) return st;
  }
  if (!conn.probe("SELECT salience_score FROM memories LIMIT 0")) {
    if (auto st = run_batch(conn, kSalienceMigration); !st) return st;
  }
  if (!conn.probe("SELECT fact_subject FROM memories LIMIT 0")) {
    if (auto st = run_batch(conn, kDerivedColumnsMigration); !st) return st;
  }

  if (auto st = run_batch(conn, kListingIndexes); !st) return st;
  if (auto st = run_batch(conn, kSyncTables); !st) {
    return storage_error("Failed to init sync tables: " + st.error().detail());
  }
  return {};
}

ConnectionLease SqliteStore::acquire_writer() {
  return ConnectionLease(*writer_, std::unique_lock(writer_->mutex));
}

ConnectionLease SqliteStore::acquire_reader() {
  for (auto& reader : readers_) {
    std::unique_lock lock(reader->mutex, std::try_to_lock);
    if (lock.owns_lock()) return ConnectionLease(*reader, std::move(lock));
  }
  if (readers_.empty()) return acquire_writer();
  return ConnectionLease(*readers_.front(), std::unique_lock(readers_.front()->mutex));
}

void SqliteStore::for_each_connection_for_test(const std::function<void(sqlite3*)>& fn) {
  {
    ConnectionLease writer = acquire_writer();
    fn(writer->db());
  }
  for (auto& reader : readers_) {
    std::lock_guard lock(reader->mutex);
    fn(reader->db());
  }
}

size_t SqliteStore::record_cache_size_for_test() {
  std::lock_guard lock(record_cache_mutex_);
  return record_cache_.size();
}

size_t SqliteStore::query_cache_size_for_test() {
  std::lock_guard lock(query_cache_mutex_);
  return query_cache_.size();
}

Result<std::unique_ptr<Storage>> open_sqlite_store(std::string_view db_path) {
  auto store = SqliteStore::open(db_path);
  if (!store) return fail(store.error());
  return std::unique_ptr<Storage>(std::move(*store));
}

}  // namespace nerivo
