// PostgresStore: the Storage implementation over one PostgreSQL schema,
// shared by every host that opens the same URL.
//
// Each operation leases a pooled connection (see Pool) or, on a write
// transaction's handle, runs on the connection that transaction holds. The
// store caches nothing of the data: another host may change any row at any
// time, and what the engine and retrieval cache they key on
// file_change_stamp, which moves when the shared change stamp shows another
// host's commit.
//
// What SQLite's triggers keep in step (the full-text entry of a deleted
// memory, the vector and text change logs, the metadata index) PostgreSQL's
// triggers keep here too; a new text's tokens come from the writer, which
// alone has the tokenizer, in the same transaction as the row.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/memory_record.h"
#include "core/storage/postgres/pg_pool.h"
#include "core/storage/storage.h"

namespace nerivo::pg {

// Opens the store at `url` (postgresql:// or postgres://): connects, creates
// or migrates the schema. Nothing stays open on failure.
Result<std::unique_ptr<Storage>> open_postgres_store(std::string_view url, PoolOptions options = {});

class PostgresStore final : public Storage {
 public:
  // What every handle on one open store shares.
  struct Shared {
    std::unique_ptr<Pool> pool;
    // file_change_stamp: the shared generation last accounted for, the
    // pool's losses then, and the stamp handed out.
    std::mutex stamp_mutex;
    int64_t seen_generation = 0;
    // The newest generation known here: read by file_change_stamp, or
    // returned by a commit of ours. The text log changes only in
    // transactions that move the generation, so its newest position, read
    // while this generation was the newest known, holds until it moves.
    int64_t known_generation = 0;
    std::optional<std::pair<int64_t, uint64_t>> text_log_position;  // (known_generation, position)
    uint64_t seen_losses = 0;
    uint64_t stamp = 0;
    // The full-text tokenizer lives on a private in-memory SQLite
    // connection (the tokenizer is FTS5's own).
    std::mutex tokenizer_mutex;
    sqlite3* tokenizer_db = nullptr;
    std::shared_ptr<FtsTokenizer> tokenizer;
    ~Shared();
  };

  // `held`: the connection of the write transaction this handle belongs to
  // (none for the store itself); `depth`: how many savepoints deep.
  PostgresStore(std::shared_ptr<Shared> shared, Connection* held, int depth)
      : shared_(std::move(shared)), held_(held), depth_(depth) {}

  Status init() override;
  Status insert_memory(const MemoryRecord& record) override;
  Result<SharedRecord> get_memory(const Uuid& id) override;
  Status update_memory(const MemoryRecord& record) override;
  Result<RecordList> list_by_tier(MemoryTier tier, uint64_t limit) override;
  Result<RecordList> list_by_tier_ordered_by_ingestion(MemoryTier tier, uint64_t limit) override;
  Result<RecordList> list_by_channel(std::string_view channel, uint64_t limit) override;
  Status insert_link(const Uuid& source_id, const MemLink& link) override;
  Result<std::vector<MemLink>> get_links(const Uuid& source_id) override;
  Status insert_person(const Person& person) override;
  Result<std::optional<Person>> get_person(const Uuid& id) override;
  Result<std::optional<Person>> find_person_by_channel(std::string_view channel,
                                                       std::string_view channel_user_id) override;
  Result<std::vector<Person>> list_people() override;
  Status insert_belief(const BeliefRecord& belief) override;
  Result<std::optional<BeliefRecord>> get_belief_by_key(std::string_view key) override;
  Status update_belief(const BeliefRecord& belief) override;
  Status insert_pattern(const PatternRecord& pattern) override;
  Result<std::vector<PatternRecord>> patterns_with_min_frequency(uint32_t minimum) override;
  Result<RecordList> get_many(std::span<const Uuid> ids) override;
  Result<RecordList> find_facts_by_entities(std::span<const std::string> terms) override;
  Result<uint64_t> insert_memories(std::span<const MemoryRecord> records) override;
  Result<std::vector<std::pair<Uuid, std::string>>> search_keywords(std::span<const std::string> terms,
                                                                    uint64_t limit) override;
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
  Result<std::vector<std::shared_ptr<const Embedding>>> get_embeddings(std::span<const Uuid> ids) override;
  Result<std::vector<Uuid>> list_ids_by_tier_below_salience(MemoryTier tier, float threshold) override;
  Result<std::vector<bool>> archive_memories(std::span<const Uuid> ids) override;
  Result<std::vector<std::pair<Uuid, std::shared_ptr<const Embedding>>>> list_id_embeddings_by_tier(
      MemoryTier tier) override;
  Result<std::vector<std::optional<Uuid>>> find_promoters(std::span<const Uuid> members) override;
  Result<std::unique_ptr<WriteTransaction>> begin_write() override;
  Result<uint64_t> file_change_stamp() override;
  Result<std::vector<std::pair<Uuid, double>>> search_full_text(std::string_view query, uint64_t limit,
                                                                std::span<const std::string> left_out) override;
  Result<std::vector<std::pair<Uuid, Uuid>>> superseded_among(std::span<const Uuid> ids) override;
  Result<std::vector<std::pair<Uuid, Uuid>>> supersedes_links() override;
  Result<std::vector<std::pair<Uuid, Embedding>>> list_embeddings_by_tier(MemoryTier tier,
                                                                         uint64_t limit) override;
  Status walk_semantic_rows(const SemanticFilter* filter,
                            const std::function<Status(const SemanticRow&)>& visit) override;
  Result<uint64_t> vector_log_position() override;
  Result<VectorChanges> vector_changes_since(uint64_t position) override;
  Result<std::vector<Uuid>> list_ids_by_tier_ordered_by_ingestion(MemoryTier tier, uint64_t limit) override;
  Result<uint64_t> full_text_log_position() override;
  Result<TextRows> full_text_rows() override;
  Result<TextRows> full_text_changes_since(uint64_t position) override;
  std::shared_ptr<FtsTokenizer> full_text_tokenizer() override;
  Result<std::vector<Uuid>> ids_matching_metadata(const MetadataFilter& filter, std::optional<MemoryTier> tier,
                                                  std::optional<std::string_view> channel,
                                                  uint64_t limit) override;
  Result<SharedRecord> find_by_content_hash_of(std::string_view hash, const std::optional<Uuid>& owner) override;
  Result<SharedRecord> insert_memory_unless_duplicate(const MemoryRecord& record) override;
  Result<SemanticWindow> semantic_window(const std::optional<Uuid>& person, uint64_t within) override;
  Result<SemanticChanges> semantic_changes_since(uint64_t position) override;
  Result<RecordList> list_visible_by_tier(MemoryTier tier, const Uuid& person, uint64_t limit,
                                          bool by_ingestion) override;
  Result<RecordList> list_visible_by_channel(std::string_view channel, const Uuid& person,
                                             uint64_t limit) override;
  Result<std::vector<Uuid>> list_visible_ids(const Uuid& person, uint64_t cap) override;
  Result<std::vector<std::pair<Uuid, std::string>>> search_keywords_visible(std::span<const std::string> terms,
                                                                            uint64_t limit,
                                                                            const Uuid& person) override;
  Result<std::vector<Uuid>> list_derived(std::span<const Uuid> origins) override;
  Result<uint64_t> erase_memories(std::span<const Uuid> ids) override;
  Status erase_person(const Uuid& id) override;
  Status rewrite_memory(const MemoryRecord& record) override;
  Status scrub_log() override;
  Status merge_people(const Uuid& keep, const Uuid& other) override;

  // ---- Helpers for the store's operations ----

  using Body = std::function<Status(Connection&)>;
  // Runs a read: on the held connection, or on a pooled one (retried once
  // after a lost connection, so `body` must start from scratch).
  Status read(const Body& body);
  // Runs a write all or none: inside the held transaction under a savepoint
  // (a failure undoes it alone and the transaction goes on, as a failing
  // statement inside a SQLite transaction would), or as its own write
  // transaction with the write lock.
  Status write(const Body& body);
  // Runs `body`'s several statements on one snapshot without the write lock:
  // inside the held transaction, or a read-only REPEATABLE READ transaction
  // of its own on `conn`.
  Status in_snapshot(Connection& conn, const std::function<Status()>& body);
  // A savepoint on `conn` around `body`: undone alone when it fails.
  static Status savepoint(Connection& conn, const Body& body);
  // Inside a write transaction (held), a write whose caller needs no rows:
  // queued under its own savepoint to go with the transaction's next
  // statement or its COMMIT, saving a round trip. Its failure is that
  // statement's failure: the write is then undone alone and the
  // transaction goes on (or, at COMMIT, the transaction fails whole), so
  // it is never lost without an error.
  void defer_write(std::string sql, Params params);
  bool holds_transaction() const { return held_ != nullptr; }
  // After a failed statement: when what failed was a deferred write, undo
  // it alone, as a write that failed at once would have been.
  static void undo_failed_deferred_write(Connection& conn);

  // Records the change stamp's value after a write of ours committed.
  void note_own_commit(int64_t generation);
  Shared& shared() { return *shared_; }

 private:
  class Transaction;
  std::shared_ptr<Shared> shared_;
  Connection* const held_;
  const int depth_;
};

// ---- Shared by the store's files ----

// The select list of every record query (13 columns, decode_memory_row's
// order), reading from `memories`.
inline constexpr std::string_view kSelectRecord =
    "SELECT id, tier, content_json, embedding_blob, temporal_json, source_json, salience_json, "
    "privacy_json, tags_json, metadata_json, links_json, content_hash, namespace FROM memories";

// Every row of `rows` (kSelectRecord's columns from `first`) decoded; the
// first bad row fails all.
Result<RecordList> read_records(const Rows& rows, int first = 0);
// A text column as a Uuid; an error naming `what` otherwise.
Result<Uuid> uuid_at(const Rows& rows, int row, int column, std::string_view what);
// ids as one parameter: "id,id,..." (an id never holds a comma), for
// `unnest(string_to_array($n, ','))`.
std::string id_list(std::span<const Uuid> ids);
// A limit as a bigint: above INT64_MAX is INT64_MAX ("no limit").
int64_t limit_param(uint64_t value);
// What an imported row of `table` (other than memories) is read back
// through: the columns to return, and the check that they decode as the
// store's readers decode them (an error naming the column otherwise).
std::string_view imported_row_columns(std::string_view table);
Status check_imported_row(std::string_view table, const Rows& rows);
// The column timestamp of now, as the SQLite store writes created_at.
std::string timestamp_now();

}  // namespace nerivo::pg
