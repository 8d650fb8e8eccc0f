// SqliteStore internals, shared by the store's own .cc files and its tests.
//
// Not part of the core's interface: everything outside core/storage/ reaches
// the store through Storage (storage.h) and open_sqlite_store.
//
// Locking rules, which every operation follows:
// - Each connection is guarded by its own mutex; a lease holds it for the
//   whole operation (writes: the writer; reads: one reader, see
//   acquire_reader).
// - Each cache is guarded by its own mutex, taken briefly. A cache mutex is
//   never held while a connection mutex is being acquired; a write updates
//   the row cache only after its statement is done (still holding the
//   writer).
// - A write transaction (begin_write) holds the writer from BEGIN to its
//   end. Its store() is a second SqliteStore over the same shared state that
//   knows the writer it holds: acquire_writer and acquire_reader on it return
//   that writer without locking again, so its operations join the
//   transaction. Which handle a call goes through says whether it is inside
//   the transaction; no thread identity is compared.
// - The look for other connections' commits (file_change_stamp) takes the
//   writer; callers make it before taking a reader, never while holding one.
#pragma once

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/memory_record.h"
#include "core/model/memory_row.h"
#include "core/storage/sqlite_checkpointer.h"
#include "core/storage/sqlite_row_cache.h"
#include "core/storage/storage.h"
#include "core/storage/test_only.h"
#include "core/util/error.h"
#include "core/util/mutex.h"

namespace nerivo {

namespace sqlite {

// Limits arrive unsigned; SQLite integers are signed. Anything above
// INT64_MAX (in particular UINT64_MAX, "no limit") binds as INT64_MAX
// instead of wrapping to a negative number.
inline int64_t saturate_to_int64(uint64_t value) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(value > kMax ? kMax : value);
}

// Column `column` of the current row as text, without a copy; empty for NULL.
// Valid until the statement steps or resets.
inline std::string_view column_text(sqlite3_stmt* stmt, int column) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt, column)))
           : std::string_view();
}

// `ids` as a JSON array of strings, for statements that walk it with
// json_each(?): one bound value instead of one statement per id.
inline std::string json_id_list(std::span<const Uuid> ids) {
  std::string list = "[";
  list.reserve(2 + ids.size() * 39);
  for (const Uuid& id : ids) {
    if (list.size() > 1) list += ',';
    list += '"';
    list += id.to_string();
    list += '"';
  }
  list += ']';
  return list;
}

// A Storage error for the failure `rc` on `db` (which may be null): SQLite's
// message, with the cause a caller can act on and the database file's path.
// `path` names the file when `db` cannot (a failed open).
CoreError failure(sqlite3* db, int rc, std::string_view message, std::string_view path = {});

class Connection;
// Creates the metadata index and the triggers that keep it (sqlite_metadata.cc);
// fills it from the stored metadata when it is new. Part of the schema steps.
Status init_metadata_index(Connection& conn);

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// One prepared statement in use. Either borrowed from a connection's
// statement cache (reset and unbound when this object ends, ready for the
// next use) or owned (finalized when this object ends).
//
// Text and blob parameters are bound without copying: the bytes must stay
// alive until the statement has been stepped for the last time. Bind
// failures are remembered and reported by the next step(), so call sites can
// bind without checking each call.
class Statement {
 public:
  Statement(sqlite3_stmt* borrowed, sqlite3* db) : stmt_(borrowed), db_(db) {}
  Statement(StmtHandle owned, sqlite3* db) : owned_(std::move(owned)), stmt_(owned_.get()), db_(db) {}
  ~Statement();

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameter indexes are 1-based, as in the SQL text (?1, ?2, ...).
  void bind_text(int index, std::string_view text);
  void bind_optional_text(int index, const std::optional<std::string>& text);  // nullopt: NULL
  void bind_blob(int index, std::string_view bytes);
  void bind_optional_blob(int index, const std::optional<std::string>& bytes);  // nullopt: NULL
  void bind_double(int index, double value);
  void bind_int64(int index, int64_t value);
  // Saturates at INT64_MAX (see saturate_to_int64).
  void bind_limit(int index, uint64_t value) { bind_int64(index, saturate_to_int64(value)); }
  void bind_null(int index);

  // true: a row is ready; false: the statement is done. A bind failure or a
  // stepping failure is a Storage error with SQLite's message.
  Result<bool> step();
  // Steps to the end, expecting no rows to matter (writes).
  Status run();
  // Back to the start with no parameters bound, for the next use in a loop.
  void reset();

  sqlite3_stmt* get() const { return stmt_; }
  sqlite3* db() const { return db_; }

 private:
  void note_bind(int rc);

  StmtHandle owned_;
  sqlite3_stmt* stmt_;
  sqlite3* db_;
  std::optional<std::string> bind_error_;
};

// One SQLite connection with its statement cache. Not synchronised: the
// owner guards it with `mutex` (see ConnectionLease).
class Connection {
 public:
  // Opens `path` (NUL-terminated) with the given flags. On failure the
  // handle SQLite allocated anyway is closed and its message returned.
  static Result<std::unique_ptr<Connection>> open(const std::string& path, int flags);

  explicit Connection(DbHandle db) : db_(std::move(db)) {}

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* db() const { return db_.get(); }

  // A statement from the cache, prepared on first use of this SQL text.
  Result<Statement> cached(std::string_view sql);
  // A statement prepared now and finalized after use.
  Result<Statement> fresh(std::string_view sql);
  // Prepares without running; false when SQLite refuses the text (a missing
  // table or column). Used to probe the schema.
  bool probe(const char* sql);
  // Runs one or more statements in autocommit mode, one by one; the first
  // failure stops the batch.
  Status exec(const char* sql);

  std::string errmsg() const { return sqlite3_errmsg(db_.get()); }

  Mutex mutex;

 private:
  struct SqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Statements must be finalized before the connection closes: declared
  // after db_, so destroyed first.
  DbHandle db_;
  std::unordered_map<std::string, StmtHandle, SqlHash, std::equal_to<>> statements_;
};

// How a transaction takes its locks. Deferred takes the write lock at its
// first write; Immediate at BEGIN, so that what the body reads cannot be
// changed by another connection before the body's writes commit (a body that
// reads, computes and writes back must use Immediate).
enum class Begin { Deferred, Immediate };

// Runs `body` inside a transaction on `conn`, so that its writes land all or
// none. A failure of the body or of the COMMIT rolls back (the connection
// never stays inside a transaction that later writes would silently join)
// and is returned as it was; a failing rollback changes nothing for the
// caller. Called while `conn` is already inside a transaction, the body runs
// under a savepoint of it instead, with the same all-or-none effect. Statements
// the body ran must be reset or finalized by the time it returns, so that
// none is pending at the COMMIT or ROLLBACK.
Status in_transaction(Connection& conn, const std::function<Status()>& body,
                      Begin begin = Begin::Deferred) NERIVO_REQUIRES(conn.mutex);

// A read-only view of the header of a WAL database's shared-memory index
// (the "-shm" file beside it; its layout is SQLite's documented WAL-index
// format). The header's first copy changes with every commit to the file, by
// any connection of any process, so comparing it with a copy taken earlier
// tells in a few nanoseconds whether anything was committed since, where
// asking SQLite (PRAGMA data_version) has to start a read transaction.
// A spurious difference is harmless to callers that then ask SQLite.
class WalIndexPeek {
 public:
  static constexpr size_t kHeaderBytes = 48;
  using Header = std::array<unsigned char, kHeaderBytes>;

  // Maps the index of the database `db` has open as "main"; nullptr when
  // there is none to map (not a WAL file, an in-memory database, another
  // VFS, a file too short to hold the header). Call only while `db` keeps
  // the file open: SQLite does not truncate the index while a connection
  // holds it.
  static std::unique_ptr<WalIndexPeek> open(sqlite3* db);
  ~WalIndexPeek();
  WalIndexPeek(const WalIndexPeek&) = delete;
  WalIndexPeek& operator=(const WalIndexPeek&) = delete;

  Header read() const;

 private:
  WalIndexPeek(int fd, void* map, size_t size) : fd_(fd), map_(map), size_(size) {}
  int fd_;
  void* map_;
  size_t size_;
};

// A connection held for one operation: its mutex is locked for the lease's life.
class ConnectionLease {
 public:
  ConnectionLease(Connection& conn, std::unique_lock<Mutex> lock)
      : conn_(&conn), lock_(std::move(lock)) {}
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_; }
  Connection& get() const { return *conn_; }

 private:
  Connection* conn_;
  std::unique_lock<Mutex> lock_;
};

// The thirteen columns of kSelectRecord, in its order: a row of any record
// query, decoded into a shared record. A row that does not decode is a
// Storage error.
Result<SharedRecord> read_record_row(sqlite3_stmt* stmt);

// Steps `stmt` to the end, decoding every row; the first bad row fails all.
Result<RecordList> read_record_rows(Statement& stmt);

// Reads the row `rowid` of `table` (links, people, channel_identities,
// beliefs or patterns) with the reader the store uses for that table; the
// reader's error when it refuses the row. A missing row or another table
// passes.
Status check_people_table_row(Connection& conn, std::string_view table, int64_t rowid);

// Creates the vector change log and the triggers that keep it (see
// Storage::vector_changes_since), where missing.
Status create_vector_log(Connection& conn);
// The same for the text change log (see Storage::full_text_changes_since).
Status create_text_log(Connection& conn);
// The same for the Semantic log (see MemoryRows::semantic_changes_since).
Status create_semantic_log(Connection& conn);

// The select list of every record query.
inline constexpr std::string_view kSelectRecord =
    "SELECT id, tier, content_json, embedding_blob, temporal_json, source_json, salience_json, "
    "privacy_json, tags_json, metadata_json, links_json, content_hash, namespace FROM memories";

// "%" + to_lower(term) + "%": the LIKE pattern of the fact, preference and
// keyword look-ups, at most `max_bytes` long: a longer lower-cased term is
// cut to its longest prefix that fits, before a character, never inside one.
std::string like_pattern(std::string_view term, size_t max_bytes);

}  // namespace sqlite

class SqliteStore final : public Storage, public TestOnlyOperations {
 public:
  static constexpr size_t kReaderCount = 4;
  static constexpr size_t kRecordCacheCapacity = 2048;

  // Opens the writer and the readers, applies the pragmas and runs init().
  // On failure every connection already opened is closed.
  static Result<std::unique_ptr<SqliteStore>> open(std::string_view db_path);

  // Only open() can make the token; use open().
  class Token {
    friend class SqliteStore;
    explicit Token() = default;
  };
  struct Shared;
  explicit SqliteStore(Token token) : SqliteStore(token, std::make_shared<Shared>(), nullptr) {}
  // A handle over the state of an open store; `held_writer` is the writer
  // the handle's write transaction holds (the store itself has none).
  SqliteStore(Token, std::shared_ptr<Shared> shared, sqlite::Connection* held_writer)
      : shared_(std::move(shared)), held_writer_(held_writer) {}
  ~SqliteStore() override;

  Status init() override;
  Status insert_memory(const MemoryRecord& record) override;
  Result<SharedRecord> get_memory(const Uuid& id) override;
  Status update_memory(const MemoryRecord& record) override;
  Result<RecordList> list_by_tier(MemoryTier tier, uint64_t limit) override;
  Result<RecordList> list_by_tier_ordered_by_ingestion(MemoryTier tier,
                                                                uint64_t limit) override;
  Result<RecordList> list_by_channel(std::string_view channel, uint64_t limit) override;
  Status insert_link(const Uuid& source_id, const MemLink& link) override;
  Result<std::vector<MemLink>> get_links(const Uuid& source_id) override;
  Status insert_person(const Person& person) override;
  Result<std::optional<Person>> get_person(const Uuid& id) override;
  Result<std::optional<Person>> find_person_by_channel(
      std::string_view channel, std::string_view channel_user_id) override;
  Result<std::vector<Person>> list_people() override;
  Status insert_belief(const BeliefRecord& belief) override;
  Result<std::optional<BeliefRecord>> get_belief_by_key(std::string_view key) override;
  Status update_belief(const BeliefRecord& belief) override;
  Status insert_pattern(const PatternRecord& pattern) override;
  Result<std::vector<PatternRecord>> patterns_with_min_frequency(uint32_t minimum) override;
  Result<RecordList> get_many(std::span<const Uuid> ids) override;
  Result<RecordList> find_facts_by_entities(std::span<const std::string> terms) override;
  Result<uint64_t> insert_memories(std::span<const MemoryRecord> records) override;
  Result<std::vector<std::pair<Uuid, std::string>>> search_keywords(
      std::span<const std::string> terms, uint64_t limit) override;
  Result<RecordList> list_by_tier_without_embedding(MemoryTier tier, uint64_t limit,
                                                             uint64_t offset) override;
  Result<uint64_t> update_salience_batch(std::span<const SalienceUpdate> updates) override;
  Result<std::vector<BeliefRecord>> polarized_beliefs(float threshold) override;
  Result<uint64_t> count_by_tier(MemoryTier tier) override;
  Result<RecordList> list_by_identity(const Uuid& person_id) override;
  Result<uint64_t> export_jsonl(std::string_view path) override;
  Result<uint64_t> import_jsonl(std::string_view path) override;
  Result<StoreCounts> table_counts() override;
  Status record_interaction(const Uuid& person_id, Timestamp when) override;
  Result<std::vector<StoredFact>> find_current_facts(std::span<const FactKey> keys,
                                                     std::optional<Uuid> owner) override;
  Result<std::vector<SalienceRow>> list_salience_by_tier(MemoryTier tier, uint64_t limit,
                                                         uint64_t offset) override;
  Result<std::vector<ContentRow>> list_content_by_tier(MemoryTier tier, uint64_t limit,
                                                       uint64_t offset) override;
  Result<std::vector<std::shared_ptr<const Embedding>>> get_embeddings(
      std::span<const Uuid> ids) override;
  Result<std::vector<Uuid>> list_ids_by_tier_below_salience(MemoryTier tier,
                                                            float threshold) override;
  Result<std::vector<bool>> archive_memories(std::span<const Uuid> ids) override;
  Result<std::vector<std::pair<Uuid, std::shared_ptr<const Embedding>>>> list_id_embeddings_by_tier(
      MemoryTier tier) override;
  Result<std::vector<std::optional<Uuid>>> find_promoters(std::span<const Uuid> members) override;
  Result<std::unique_ptr<WriteTransaction>> begin_write() override;
  Result<uint64_t> file_change_stamp() override;
  Result<std::vector<std::pair<Uuid, double>>> search_full_text(
      std::string_view query, uint64_t limit, std::span<const std::string> left_out) override;
  Result<std::vector<std::pair<Uuid, Uuid>>> superseded_among(std::span<const Uuid> ids) override;
  Result<std::vector<std::pair<Uuid, Uuid>>> supersedes_links() override;
  Result<std::vector<std::pair<Uuid, Embedding>>> list_embeddings_by_tier(
      MemoryTier tier, uint64_t limit) override;
  Status walk_semantic_rows(const SemanticFilter* filter,
                            const std::function<Status(const SemanticRow&)>& visit) override;
  Result<uint64_t> vector_log_position() override;
  Result<VectorChanges> vector_changes_since(uint64_t position) override;
  Result<std::vector<Uuid>> list_ids_by_tier_ordered_by_ingestion(MemoryTier tier,
                                                                  uint64_t limit) override;
  Result<uint64_t> full_text_log_position() override;
  Result<TextRows> full_text_rows() override;
  Result<TextRows> full_text_changes_since(uint64_t position) override;
  std::shared_ptr<FtsTokenizer> full_text_tokenizer() override;
  Result<std::vector<Uuid>> ids_matching_metadata(const MetadataFilter& filter,
                                                  std::optional<MemoryTier> tier,
                                                  std::optional<std::string_view> channel,
                                                  uint64_t limit) override;
  Result<SharedRecord> find_by_content_hash_of(std::string_view hash,
                                               const std::optional<Uuid>& owner) override;
  Result<RecordList> list_visible_by_tier(MemoryTier tier, const Uuid& person, uint64_t limit,
                                          bool by_ingestion) override;
  Result<RecordList> list_visible_by_channel(std::string_view channel, const Uuid& person,
                                             uint64_t limit) override;
  Result<SemanticWindow> semantic_window(const std::optional<Uuid>& person, uint64_t within) override;
  Result<SemanticChanges> semantic_changes_since(uint64_t position) override;
  Result<std::vector<Uuid>> list_visible_ids(const Uuid& person, uint64_t cap) override;
  Result<std::vector<std::pair<Uuid, std::string>>> search_keywords_visible(
      std::span<const std::string> terms, uint64_t limit, const Uuid& person) override;
  Result<std::vector<Uuid>> list_derived(std::span<const Uuid> origins) override;
  Result<uint64_t> erase_memories(std::span<const Uuid> ids) override;
  Status erase_person(const Uuid& id) override;
  Status rewrite_memory(const MemoryRecord& record) override;
  Status scrub_log() override;
  Status merge_people(const Uuid& keep, const Uuid& other) override;

  // ---- Test-only operations (test_only.h) ----
  Status delete_memory(const Uuid& id) override;
  Result<uint64_t> delete_memories(std::span<const Uuid> ids) override;
  Status set_tier(const Uuid& id, MemoryTier tier) override;
  Status archive_memory(const Uuid& id) override;
  Result<RecordList> list_by_tier_below_salience(MemoryTier tier, float threshold) override;
  Result<RecordList> list_by_tier_between(MemoryTier tier, Timestamp start, Timestamp end) override;
  Result<RecordList> list_by_tier_and_namespace_ordered_by_ingestion(
      MemoryTier tier, std::optional<std::string_view> namespace_, uint64_t limit) override;
  Result<SharedRecord> find_by_content_hash(std::string_view hash) override;
  Result<std::vector<std::pair<std::string, uint64_t>>> count_by_namespace() override;
  Status update_person(const Person& person) override;
  Status delete_person(const Uuid& id) override;
  Result<std::vector<BeliefRecord>> beliefs_above(float threshold) override;
  Result<std::optional<PatternRecord>> get_pattern_by_trigger(std::string_view trigger) override;
  Status update_pattern(const PatternRecord& pattern) override;
  Result<RecordList> find_facts_by_entity(std::string_view term) override;
  Result<RecordList> find_preferences_by_key(std::string_view term) override;
  Result<std::vector<std::pair<Uuid, double>>> search_fts(std::string_view query, uint64_t limit) override;

  // ---- Helpers for the store's operations (all .cc files of the store) ----

  // The writer, for every write and schema step. On a transaction's handle,
  // the writer that transaction already holds.
  sqlite::ConnectionLease acquire_writer();
  // The reader for one read: the first reader that is free right now; if all
  // are busy, wait for the first; with no readers, the writer. On a
  // transaction's handle, its writer, so the read sees the transaction's own
  // writes and the state its lock protects.
  sqlite::ConnectionLease acquire_reader();

  // Puts a record into the row cache after a write of it succeeded (call
  // while still holding the writer, never while waiting for a connection).
  void cache_written_record(SharedRecord record);

  // Empties the row cache when another connection has committed to the file
  // since the last look (file_change_stamp). Every operation that may answer
  // from the row cache calls it first.
  Status forget_foreign_changes();

  // ---- Test hooks ----

  // Calls fn on every connection (writer first, then the readers), each
  // under its own mutex; lets a test install sqlite3_trace_v2 and count
  // statements.
  // How many checkpoints the store's checkpointer ran (0 without one).
  uint64_t wal_checkpoints_for_test();
  void for_each_connection_for_test(const std::function<void(sqlite3*)>& fn);
  size_t record_cache_size_for_test();
  // Runs between reading a row in get_memory and putting it into the row
  // cache, to let a test write in that gap. Set before any concurrent use.
  void set_before_cache_fill_for_test(std::function<void()> fn) {
    before_cache_fill_for_test_ = std::move(fn);
  }

 private:
  // Binds the 21 columns of the insert (19 encoded ones, then created_at and
  // updated_at both = `timestamp`) and runs it.
  static Status run_insert(sqlite::Statement& stmt, const EncodedMemoryRow& row,
                           std::string_view timestamp);
  // search_keywords, over every episode or over those `person` may see.
  Result<std::vector<std::pair<Uuid, std::string>>> keyword_walk(
      std::span<const std::string> terms, uint64_t limit, const Uuid* person);

  // The schema and migration steps of init(), inside its transaction.
  static Status init_steps(sqlite::Connection& conn);

  // Empties the row cache.
  void clear_caches();
  std::string like_pattern(std::string_view term) const {
    return sqlite::like_pattern(term, like_pattern_max_);
  }

  class SqliteTransaction;
  // write_transaction for the store's own operations: `body` gets the
  // transaction's handle as a SqliteStore, to reach its helpers.
  Status write_here(const std::function<Status(SqliteStore&)>& body);

 public:
  // What every handle on one database shares: the store itself and the
  // handles of its write transactions.
  struct Shared {
    ~Shared();
    // Constant after open().
    std::unique_ptr<sqlite::Connection> writer_;
    std::vector<std::unique_ptr<sqlite::Connection>> readers_;
    // Null in memory, or when it could not open its connection.
    std::unique_ptr<sqlite::WalCheckpointer> checkpointer_;
    // The database file's absolute path, as SQLite opened it; empty in memory.
    std::string db_file_;

    // What PRAGMA data_version said on the writer at the last look; it moves
    // only when another connection commits. Guarded by writer_->mutex.
    int64_t seen_data_version_ = 0;
    std::atomic<uint64_t> file_stamp_{0};  // moves each time the caches are dropped for it
    // The shortcut before that question: the WAL index header as it was just
    // before the last PRAGMA data_version. While it has not changed, nothing
    // was committed since, by us or by anyone. Null where the file has no
    // mappable index (every check then asks SQLite).
    std::unique_ptr<sqlite::WalIndexPeek> wal_peek_;  // constant after open()
    std::mutex wal_header_mutex_;
    std::optional<sqlite::WalIndexPeek::Header> seen_wal_header_;  // guarded by wal_header_mutex_

    // SQLITE_LIMIT_LIKE_PATTERN_LENGTH of our connections, read at open. It
    // cannot be raised past the library's compiled maximum (50,000 bytes by
    // default), so patterns are cut to it instead.
    size_t like_pattern_max_ = 0;

    sqlite::RowCache rows_{kRecordCacheCapacity};

    // The full-text index's tokenizer, made on first use (full_text_tokenizer).
    std::mutex tokenizer_mutex_;
    std::shared_ptr<FtsTokenizer> tokenizer_;  // guarded by tokenizer_mutex_
    std::function<void()> before_cache_fill_for_test_;
  };

 private:
  std::shared_ptr<Shared> shared_;
  sqlite::Connection* const held_writer_;

  // The operations name the shared state through these.
  std::unique_ptr<sqlite::Connection>& writer_ = shared_->writer_;
  std::vector<std::unique_ptr<sqlite::Connection>>& readers_ = shared_->readers_;
  std::unique_ptr<sqlite::WalCheckpointer>& checkpointer_ = shared_->checkpointer_;
  std::string& db_file_ = shared_->db_file_;
  int64_t& seen_data_version_ = shared_->seen_data_version_;
  size_t& like_pattern_max_ = shared_->like_pattern_max_;
  std::atomic<uint64_t>& file_stamp_ = shared_->file_stamp_;
  std::unique_ptr<sqlite::WalIndexPeek>& wal_peek_ = shared_->wal_peek_;
  std::mutex& wal_header_mutex_ = shared_->wal_header_mutex_;
  std::optional<sqlite::WalIndexPeek::Header>& seen_wal_header_ = shared_->seen_wal_header_;
  sqlite::RowCache& rows_ = shared_->rows_;
  std::mutex& tokenizer_mutex_ = shared_->tokenizer_mutex_;
  std::shared_ptr<FtsTokenizer>& tokenizer_ = shared_->tokenizer_;
  std::function<void()>& before_cache_fill_for_test_ = shared_->before_cache_fill_for_test_;
};

}  // namespace nerivo
