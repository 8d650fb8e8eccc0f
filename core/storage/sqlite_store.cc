// Opening the SQLite store: connections, pragmas, schema and migrations.
#include "core/storage/sqlite_store.h"

#include "core/storage/sqlite_store_impl.h"
#include "core/util/try.h"

namespace nerivo {

using sqlite::Connection;
using sqlite::ConnectionLease;

namespace {

constexpr int kWriterFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                             SQLITE_OPEN_NOMUTEX;  // 0x8046
constexpr int kReaderFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;  // 0x8041
static_assert(kWriterFlags == 0x8046 && kReaderFlags == 0x8041);

// No connection maps the file: every mapped page a connection has read
// counts as the process's own memory, once per connection (five of them map
// the same pages), while pages read into the caches below stay bounded and
// the rest is the system's file cache, shared and reclaimable. The writer
// keeps a larger cache: a batch of writes touches index pages all over the
// file, and each one it must read again costs the batch.
constexpr const char* kWriterPragmas =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA cache_size=-64000;"
    "PRAGMA mmap_size=0;"
    "PRAGMA temp_store=MEMORY;"
    "PRAGMA foreign_keys=ON;"
    "PRAGMA wal_autocheckpoint=1000;"  // kWalCheckpointPages
    "PRAGMA busy_timeout=5000;";

// The log's length, in pages, at which a checkpoint is due; and at which a
// commit runs it itself, when the checkpoints beside the writer cannot
// catch up with it (32 MB).
constexpr int kWalCheckpointPages = 1000;
constexpr int kWalOverduePages = 8000;

constexpr const char* kReaderPragmas =
    "PRAGMA cache_size=-16000;"
    "PRAGMA mmap_size=0;"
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

// The index holds each memory's words (nerivo_fts_text, registered on every
// connection: see full_text.h), not its stored JSON, so that neither JSON
// keys nor quoting are searched and CJK runs are cut into bigrams.
//
// An index row's rowid is its memory's rowid, so that deleting or rewriting
// a memory finds its row by rowid: `id` is an unindexed column, and a delete
// by it scans the whole index, once per deleted memory.
constexpr const char* kFtsTable[] = {
    "CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts "
    "USING fts5(id UNINDEXED, content, tokenize='porter unicode61')",
    "INSERT INTO memories_fts(rowid, id, content) SELECT rowid, id, nerivo_fts_text(content_json) "
    "FROM memories WHERE rowid NOT IN (SELECT rowid FROM memories_fts)",
};

// The BEFORE triggers only fire when a memory's index row is not at its
// rowid (a file whose rowids a tool renumbered): the row is then found by
// its id, the slow way, so that no erased text stays searchable.
constexpr const char* kFtsTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS memories_fts_ai AFTER INSERT ON memories BEGIN "
    "INSERT INTO memories_fts(rowid, id, content) "
    "VALUES (NEW.rowid, NEW.id, nerivo_fts_text(NEW.content_json)); "
    "END",
    "CREATE TRIGGER IF NOT EXISTS memories_fts_bd BEFORE DELETE ON memories "
    "WHEN NOT EXISTS (SELECT 1 FROM memories_fts WHERE rowid = OLD.rowid AND id = OLD.id) BEGIN "
    "DELETE FROM memories_fts WHERE id = OLD.id; "
    "END",
    "CREATE TRIGGER IF NOT EXISTS memories_fts_ad AFTER DELETE ON memories BEGIN "
    "DELETE FROM memories_fts WHERE rowid = OLD.rowid; "
    "END",
    "CREATE TRIGGER IF NOT EXISTS memories_fts_bu BEFORE UPDATE OF content_json ON memories "
    "WHEN NOT EXISTS (SELECT 1 FROM memories_fts WHERE rowid = OLD.rowid AND id = OLD.id) BEGIN "
    "DELETE FROM memories_fts WHERE id = OLD.id; "
    "END",
    "CREATE TRIGGER IF NOT EXISTS memories_fts_au AFTER UPDATE OF content_json ON memories BEGIN "
    "DELETE FROM memories_fts WHERE rowid = OLD.rowid; "
    "INSERT INTO memories_fts(rowid, id, content) "
    "VALUES (NEW.rowid, NEW.id, nerivo_fts_text(NEW.content_json)); "
    "END",
};

// A store whose index is not in the current form is re-indexed once: its
// triggers and table are replaced. Older forms held the stored JSON, or
// numbered their rows apart from the memories (deleted by id).
constexpr const char* kSqlFtsCurrent =
    "SELECT 1 FROM sqlite_master WHERE name = 'memories_fts_ai' AND sql LIKE '%nerivo_fts_text%' "
    "AND sql LIKE '%NEW.rowid%'";
constexpr const char* kFtsDropOld[] = {
    "DROP TRIGGER IF EXISTS memories_fts_ai",
    "DROP TRIGGER IF EXISTS memories_fts_bd",
    "DROP TRIGGER IF EXISTS memories_fts_ad",
    "DROP TRIGGER IF EXISTS memories_fts_bu",
    "DROP TRIGGER IF EXISTS memories_fts_au",
    "DROP TABLE IF EXISTS memories_fts",
};

// Retrieval asks which candidates a newer statement superseded, and keeps
// every such pair in memory between commits (read through the second).
constexpr const char* kLinkIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_links_target ON links(target_id, relation)",
    "CREATE INDEX IF NOT EXISTS idx_links_supersedes ON links(target_id) WHERE relation = 'supersedes'",
};

constexpr const char* kHashNamespaceIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_memories_content_hash ON memories(content_hash)",
    "CREATE INDEX IF NOT EXISTS idx_memories_namespace ON memories(namespace)",
};

constexpr const char* kSalienceIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_memories_tier_salience ON memories(tier, salience_score)",
};
constexpr const char* kSalienceBackfill =
    "UPDATE memories SET salience_score = json_extract(salience_json, '$.effective_score') "
    "WHERE salience_score IS NULL";

constexpr const char* kDerivedColumnIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_memories_fact_subject ON memories(fact_subject) "
    "WHERE fact_subject IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_memories_fact_object ON memories(fact_object) "
    "WHERE fact_object IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_memories_pref_key ON memories(pref_key) "
    "WHERE pref_key IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_memories_source_channel_mat ON memories(source_channel)",
    "CREATE INDEX IF NOT EXISTS idx_memories_source_identity ON memories(source_identity_id) "
    "WHERE source_identity_id IS NOT NULL",
};
// The backfill lower-cases with SQLite's LOWER (ASCII only); rows written by
// the encoder get the full Unicode mapping, and a value already present is
// kept, so only the rows an interrupted migration left empty are written.
constexpr const char* kDerivedColumnsBackfill =
    "UPDATE memories SET "
    "fact_subject = COALESCE(fact_subject, LOWER(json_extract(content_json, '$.Fact.subject'))), "
    "fact_object = COALESCE(fact_object, LOWER(json_extract(content_json, '$.Fact.object'))), "
    "pref_key = COALESCE(pref_key, LOWER(json_extract(content_json, '$.Preference.key'))), "
    "source_channel = COALESCE(source_channel, json_extract(source_json, '$.channel')), "
    "source_identity_id = COALESCE(source_identity_id, json_extract(source_json, '$.identity_id')) "
    "WHERE (fact_subject IS NULL AND json_extract(content_json, '$.Fact.subject') IS NOT NULL) "
    "OR (fact_object IS NULL AND json_extract(content_json, '$.Fact.object') IS NOT NULL) "
    "OR (pref_key IS NULL AND json_extract(content_json, '$.Preference.key') IS NOT NULL) "
    "OR (source_channel IS NULL AND json_extract(source_json, '$.channel') IS NOT NULL) "
    "OR (source_identity_id IS NULL AND json_extract(source_json, '$.identity_id') IS NOT NULL)";

// How many busy timeouts (5 s each) a write_transaction waits for the lock.
constexpr int kWriteLockAttempts = 6;

// user_version of a store whose every init step has committed at least once.
constexpr int64_t kCompleteSchemaVersion = 1;

// Run on every open after the migrations, since they need their columns.
// The first serves every "WHERE tier = ? ... ORDER BY created_at DESC" query: without it
// SQLite sorts the whole tier on each call, which dominates retrieval on large
// stores. The trailing columns let the fact and preference LIKE look-ups
// reject rows from the index alone, fetching only the rows that match.
constexpr const char* kListingIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_memories_tier_created "
    "ON memories(tier, created_at, fact_subject, fact_object, pref_key)",
    // A person's identities are read on every sender look-up; without it
    // that read scans every identity of every person.
    "CREATE INDEX IF NOT EXISTS idx_channel_identities_person ON channel_identities(person_id)",
    // The rows that are not exactly "Private" (few: ingested memories are
    // private), for reads that leave private memories out.
    "CREATE INDEX IF NOT EXISTS idx_memories_not_private ON memories(id) "
    "WHERE privacy_json <> '\"Private\"'",
    // Who owns a memory bounds what a person's retrievals and contexts read:
    // each person's rows (and the shared ones, owner NULL) are one range of
    // this index, in listing order. Stores written before owners mattered
    // get it here too; their rows already carry the column.
    "CREATE INDEX IF NOT EXISTS idx_memories_owner ON memories(source_identity_id, tier, created_at)",
    // What a new fact supersedes is looked up per stated subject and sender
    // on every message that states one: one range of this index, whatever
    // else the subject or the sender holds. With the id in it, whether a
    // row is superseded is answered from the index and idx_links_target
    // alone: a restated fact's long chain of old values costs no row reads.
    "CREATE INDEX IF NOT EXISTS idx_memories_fact_owner "
    "ON memories(fact_subject, source_identity_id, tier, created_at, id) WHERE fact_subject IS NOT NULL",
    // Links are looked up from their target too: whether a fact is already
    // superseded, which memory an episode was promoted into, and what was
    // read out of a memory that is being erased.
    "CREATE INDEX IF NOT EXISTS idx_links_target ON links(target_id, relation)",
    // A context block follows its own copy of the newest Semantic memories
    // (the Semantic log) instead of reading them by score: the indexes that
    // served those reads only cost every write.
    "DROP INDEX IF EXISTS idx_memories_fact_priority",
    "DROP INDEX IF EXISTS idx_memories_pref_priority",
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

// ":memory:" and "" would give every connection its own empty database, so
// the readers would never see what the writer created. Such a store becomes
// one in-memory database under a name no other store uses; its connections
// share it through SQLite's shared cache.
bool is_private_path(std::string_view db_path) { return db_path.empty() || db_path == ":memory:"; }

std::string private_memory_uri() {
  return "file:nerivo-" + Uuid::new_v4().to_string() + "?mode=memory&cache=shared";
}

Result<int64_t> data_version(Connection& conn) {
  NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.cached("PRAGMA data_version"));
  NERIVO_ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return storage_error("PRAGMA data_version returned no row");
  return sqlite3_column_int64(stmt.get(), 0);
}

template <size_t N>
Status run_batch(Connection& conn, const char* const (&statements)[N]) {
  for (const char* sql : statements) {
    NERIVO_RETURN_IF_ERROR(conn.exec(sql));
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
  const bool in_memory = is_private_path(db_path);
  const std::string path = in_memory ? private_memory_uri() : std::string(db_path);

  // The store owns each connection as soon as it is open, so any failure
  // below closes everything opened so far.
  auto store = std::make_unique<SqliteStore>(Token{});

  NERIVO_ASSIGN_OR_RETURN(auto writer, Connection::open(path, kWriterFlags));
  store->writer_ = std::move(writer);
  if (const char* file = sqlite3_db_filename(store->writer_->db(), "main")) store->db_file_ = file;
  NERIVO_RETURN_IF_ERROR(store->writer_->exec(kWriterPragmas));

  // Connections sharing a cache lock whole tables and report a conflict at
  // once (SQLITE_LOCKED) instead of waiting for it, so a private in-memory
  // store reads through its writer: with no readers, every read waits for
  // the writer (acquire_reader), and no read can meet a half-done write.
  const size_t reader_count = in_memory ? 0 : kReaderCount;
  for (size_t i = 0; i < reader_count; ++i) {
    NERIVO_ASSIGN_OR_RETURN(auto reader, Connection::open(path, kReaderFlags));
    store->readers_.push_back(std::move(reader));
    NERIVO_RETURN_IF_ERROR(store->readers_.back()->exec(kReaderPragmas));
  }
  // Checkpoints run beside the writer rather than inside the commit that
  // fills the log. Without a connection of its own for them, the writer
  // keeps checkpointing itself (wal_autocheckpoint above).
  if (!in_memory) {
    if (auto checkpointer = sqlite::WalCheckpointer::open(path)) {
      store->checkpointer_ = std::move(*checkpointer);
      store->checkpointer_->take_over_from(store->writer_->db(), kWalCheckpointPages, kWalOverduePages);
    }
  }

  NERIVO_RETURN_IF_ERROR(store->init());
  // What the file holds now is what the (empty) caches agree with.
  NERIVO_ASSIGN_OR_RETURN(auto version, data_version(*store->writer_));
  store->seen_data_version_ = version;
  store->wal_peek_ = sqlite::WalIndexPeek::open(store->writer_->db());
  store->like_pattern_max_ = static_cast<size_t>(
      sqlite3_limit(store->writer_->db(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1));
  return store;
}

SqliteStore::~SqliteStore() = default;

SqliteStore::Shared::~Shared() {
  // The checkpointer goes first, hook and all: the writer, closing last,
  // then finds itself alone and folds the log back into the file.
  if (checkpointer_ && writer_) sqlite3_wal_hook(writer_->db(), nullptr, nullptr);
  checkpointer_.reset();
}

Status SqliteStore::init() {
  ConnectionLease writer = acquire_writer();
  Connection& conn = *writer;
  // One transaction for every step, taken with the write lock from the
  // start: a process killed half way leaves the file as it was, and two
  // processes opening one new file at once do not both run the migrations.
  return sqlite::in_transaction(
      conn, [&] { return init_steps(conn); }, sqlite::Begin::Immediate);
}

// Each column is probed on its own and each backfill fills only what is
// still empty, so a store that an earlier version left half migrated (it ran
// these steps one by one in autocommit mode and could be killed between
// them) is completed here rather than refused. user_version records that a
// store has been through all of this once; until then the backfills run even
// when every column is present, since such a kill may have come after the
// ALTERs and before their UPDATE.
Status SqliteStore::init_steps(Connection& conn) {
  auto user_version = [&]() -> Result<int64_t> {
    NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.fresh("PRAGMA user_version"));
    NERIVO_ASSIGN_OR_RETURN(auto row, stmt.step());
    return row ? sqlite3_column_int64(stmt.get(), 0) : 0;
  }();
  if (!user_version) return fail(user_version.error());
  const bool complete = *user_version >= kCompleteSchemaVersion;
  auto has_column = [&](const std::string& column) {
    return conn.probe(("SELECT " + column + " FROM memories LIMIT 0").c_str());
  };
  // Adds the columns that are missing; true when any was.
  auto add_columns = [&](std::initializer_list<const char*> columns, bool& added) -> Status {
    added = false;
    for (const char* column : columns) {
      if (has_column(column)) continue;
      const std::string sql = "ALTER TABLE memories ADD COLUMN " + std::string(column);
      NERIVO_RETURN_IF_ERROR(conn.exec(sql.c_str()));
      added = true;
    }
    return {};
  };

  NERIVO_RETURN_IF_ERROR(run_batch(conn, kBaseSchema));

  bool has_fts = conn.probe("SELECT * FROM memories_fts LIMIT 0");
  if (has_fts) {
    // The look-up statement ends before the drops: a table with an active
    // statement cannot be dropped.
    auto current = [&]() -> Result<bool> {
      NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.fresh(kSqlFtsCurrent));
      return stmt.step();
    }();
    NERIVO_RETURN_IF_ERROR(current);
    if (!*current) {
      NERIVO_RETURN_IF_ERROR(run_batch(conn, kFtsDropOld));
      has_fts = false;
    }
  }
  if (!has_fts) {
    NERIVO_RETURN_IF_ERROR(run_batch(conn, kFtsTable));
  } else if (!complete) {
    NERIVO_RETURN_IF_ERROR(conn.exec(kFtsTable[1]));
  }
  NERIVO_RETURN_IF_ERROR(run_batch(conn, kFtsTriggers));
  NERIVO_RETURN_IF_ERROR(run_batch(conn, kLinkIndexes));

  bool added = false;
  NERIVO_RETURN_IF_ERROR(add_columns({"content_hash TEXT", "namespace TEXT"}, added));
  NERIVO_RETURN_IF_ERROR(run_batch(conn, kHashNamespaceIndexes));

  NERIVO_RETURN_IF_ERROR(add_columns({"salience_score REAL"}, added));
  NERIVO_RETURN_IF_ERROR(run_batch(conn, kSalienceIndexes));
  if (added || !complete) {
    NERIVO_RETURN_IF_ERROR(conn.exec(kSalienceBackfill));
  }

  NERIVO_RETURN_IF_ERROR(add_columns(
      {"fact_subject TEXT", "fact_object TEXT", "pref_key TEXT", "source_channel TEXT", "source_identity_id TEXT"},
      added));
  NERIVO_RETURN_IF_ERROR(run_batch(conn, kDerivedColumnIndexes));
  if (added || !complete) {
    NERIVO_RETURN_IF_ERROR(conn.exec(kDerivedColumnsBackfill));
  }

  NERIVO_RETURN_IF_ERROR(run_batch(conn, kListingIndexes));
  NERIVO_RETURN_IF_ERROR(sqlite::create_vector_log(conn));
  NERIVO_RETURN_IF_ERROR(sqlite::create_text_log(conn));
  NERIVO_RETURN_IF_ERROR(sqlite::create_semantic_log(conn));
  NERIVO_RETURN_IF_ERROR(sqlite::init_metadata_index(conn));
  if (auto st = run_batch(conn, kSyncTables); !st) {
    return fail(st.error().with_detail("Failed to init sync tables: " + st.error().detail()));
  }
  if (!complete) {
    const std::string mark = "PRAGMA user_version = " + std::to_string(kCompleteSchemaVersion);
    NERIVO_RETURN_IF_ERROR(conn.exec(mark.c_str()));
  }
  return {};
}

ConnectionLease SqliteStore::acquire_writer() {
  if (held_writer_ != nullptr) return ConnectionLease(*held_writer_, std::unique_lock<Mutex>());
  return ConnectionLease(*writer_, std::unique_lock(writer_->mutex));
}

ConnectionLease SqliteStore::acquire_reader() {
  if (held_writer_ != nullptr) return acquire_writer();
  for (auto& reader : readers_) {
    std::unique_lock lock(reader->mutex, std::try_to_lock);
    if (lock.owns_lock()) return ConnectionLease(*reader, std::move(lock));
  }
  if (readers_.empty()) return acquire_writer();
  return ConnectionLease(*readers_.front(), std::unique_lock(readers_.front()->mutex));
}

// A write transaction: the outermost holds the writer's lock and a BEGIN
// IMMEDIATE; a nested one a savepoint of it. Either way its store() is a
// handle that knows the writer it holds.
class SqliteStore::SqliteTransaction final : public WriteTransaction {
 public:
  // Outermost: `lease` holds the writer, already inside BEGIN.
  SqliteTransaction(const std::shared_ptr<Shared>& shared, ConnectionLease lease)
      : lease_(std::move(lease)),
        conn_(&lease_->get()),
        own_handle_(std::make_unique<SqliteStore>(Token{}, shared, conn_)),
        handle_(own_handle_.get()) {}
  // Nested in the transaction whose handle is `outer`, after its SAVEPOINT.
  explicit SqliteTransaction(SqliteStore& outer)
      : conn_(outer.held_writer_), handle_(&outer) {}

  ~SqliteTransaction() override {
    if (!done_) roll_back();
  }

  Storage& store() override { return *handle_; }

  Status commit() override {
    done_ = true;
    Status st = conn_->exec(nested() ? "RELEASE nerivo_nested;" : "COMMIT;");
    if (!st) roll_back();
    return st;
  }

 private:
  bool nested() const { return !lease_.has_value(); }

  // Writes that never happened may have filled the caches as they went.
  void roll_back() {
    done_ = true;
    if (nested()) {
      (void)conn_->exec("ROLLBACK TO nerivo_nested;");
      (void)conn_->exec("RELEASE nerivo_nested;");
    } else if (sqlite3_get_autocommit(conn_->db()) == 0) {
      (void)conn_->exec("ROLLBACK;");
    }
    handle_->clear_caches();
  }

  std::optional<ConnectionLease> lease_;  // the outermost's lock of the writer
  Connection* conn_;
  std::unique_ptr<SqliteStore> own_handle_;  // the outermost's handle
  SqliteStore* handle_;
  bool done_ = false;
};

Result<std::unique_ptr<WriteTransaction>> SqliteStore::begin_write() {
  if (held_writer_ != nullptr) {
    NERIVO_RETURN_IF_ERROR(held_writer_->exec("SAVEPOINT nerivo_nested;"));
    return std::make_unique<SqliteTransaction>(*this);
  }
  ConnectionLease writer = acquire_writer();
  // SQLite's busy wait polls at growing intervals (up to 100 ms), while
  // another process running transactions back to back frees the lock only
  // for moments: one busy timeout can pass without a chance. A few more
  // tries keep a read-modify-write from failing under such a burst.
  Status begun;
  for (int attempt = 0; attempt < kWriteLockAttempts; ++attempt) {
    begun = writer->exec("BEGIN IMMEDIATE;");
    if (begun || sqlite3_errcode(writer->db()) != SQLITE_BUSY) break;
  }
  if (!begun) return fail(begun.error());
  return std::make_unique<SqliteTransaction>(shared_, std::move(writer));
}

Status SqliteStore::write_here(const std::function<Status(SqliteStore&)>& body) {
  return write_transaction([&](Storage& handle) { return body(static_cast<SqliteStore&>(handle)); });
}

// PRAGMA data_version asked of the writer moves only when some other
// connection commits, since this store writes through the writer alone: our
// own writes keep the caches current themselves and do not count. Asking
// costs a lock of the writer and the start of a read transaction (about
// 2 us), so it is asked only when the WAL index header shows that something,
// ours or not, was committed since the last time it was asked (a compare of
// 48 bytes). The header is read before asking: a commit after that read
// changes it again and is caught by the next look.
Result<uint64_t> SqliteStore::file_change_stamp() {
  std::optional<sqlite::WalIndexPeek::Header> header;
  if (wal_peek_) {
    header = wal_peek_->read();
    std::lock_guard lock(wal_header_mutex_);
    if (seen_wal_header_ == header) return file_stamp_.load(std::memory_order_relaxed);
  }
  ConnectionLease writer = acquire_writer();
  NERIVO_ASSIGN_OR_RETURN(auto version, data_version(*writer));
  if (version != seen_data_version_) {
    seen_data_version_ = version;
    clear_caches();
    file_stamp_.fetch_add(1, std::memory_order_relaxed);
  }
  if (header) {
    std::lock_guard lock(wal_header_mutex_);
    seen_wal_header_ = header;
  }
  return file_stamp_.load(std::memory_order_relaxed);
}

Status SqliteStore::forget_foreign_changes() {
  NERIVO_RETURN_IF_ERROR(file_change_stamp());
  return {};
}

void SqliteStore::clear_caches() { rows_.clear(); }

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

uint64_t SqliteStore::wal_checkpoints_for_test() {
  return checkpointer_ ? checkpointer_->runs_for_test() : 0;
}

size_t SqliteStore::record_cache_size_for_test() { return rows_.size(); }

Result<std::unique_ptr<Storage>> open_sqlite_store(std::string_view db_path) {
  NERIVO_ASSIGN_OR_RETURN(auto store, SqliteStore::open(db_path));
  return std::unique_ptr<Storage>(std::move(store));
}

}  // namespace nerivo
