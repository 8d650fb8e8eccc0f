// MemoryEngine: the core object behind one Nerivo. It owns the store, the
// vector index, the retrieval cache and the counters, and offers one
// operation per host method.
//
// Threads: every operation may be called from any thread. Parts that are
// shared (store, index, caches, counters) guard themselves; there is no lock
// around the engine as a whole.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/consolidation/consolidation_cycle.h"  // ConsolidationReport
#include "core/model/memory_record.h"
#include "core/model/people_records.h"
#include "core/retrieval/retrieval_cache.h"
#include "core/storage/storage.h"
#include "core/util/background_worker.h"
#include "core/util/error.h"
#include "core/util/mutex.h"

namespace nerivo {

class ContextWindow;  // core/engine/context_cache.h

class MemoryIndex;
class TextIndex;
struct RetrievalReads;
struct ExtractionResult;
struct RelationshipEntry;

// One retrieval result as the host sees it.
struct RetrievedMemory {
  Uuid id;
  float score = 0;
  std::string summary;
};

// Where the time of one ingestion went, in nanoseconds per step; filled only
// when the caller asks for it (benchmarks).
struct IngestTimings {
  uint64_t person = 0, extraction = 0, record = 0, dedup = 0, insert = 0, index = 0, facts = 0,
           preferences = 0, relationships = 0, commit = 0, consolidation = 0;
};

// One message of a batch ingestion: the arguments of ingest, owned.
struct IngestMessage {
  std::string text;
  std::string channel;
  std::optional<std::string> user_id;
  std::optional<float> salience;
  std::optional<Embedding> embedding;
  Metadata metadata;  // stored with the memory when the text is new
  std::optional<Timestamp> timestamp;  // when it was sent; nullopt: now
};

// Why a batch stored nothing: the message at fault (none when the commit
// itself failed) and its error.
struct BatchFailure {
  std::optional<size_t> index;
  CoreError error;
};

// What a store holds, for the host's stats().
struct EngineStats {
  StoreCounts counts;
  uint64_t file_bytes = 0;  // the database file
  uint64_t wal_bytes = 0;   // its write-ahead log
  bool index_loaded = false;
  uint64_t index_vectors = 0;  // in the graph or waiting for it
  uint64_t index_pending = 0;  // of those, the ones waiting (scanned exactly by every search)
  uint64_t index_dimension = 0;
  bool index_has_graph = false;
};

class MemoryEngine {
 public:
  // Opens (creating if needed) the database at db_path, applies the schema
  // and migrations. Reads no memories.
  static Result<std::unique_ptr<MemoryEngine>> open(std::string_view db_path);
  // An engine over a store another backend opened (`name` is what it was
  // opened from); nothing is kept beside it on disk.
  static std::unique_ptr<MemoryEngine> over(std::unique_ptr<Storage> store, std::string name);
  ~MemoryEngine();

  MemoryEngine(const MemoryEngine&) = delete;
  MemoryEngine& operator=(const MemoryEngine&) = delete;

  Storage& store() { return *store_; }
  MemoryIndex& index() { return *index_; }

  // ---- Host operations: one per Python method. ----

  // Stores `text` as an Episodic memory with what it states (facts, which may
  // supersede older ones, preferences, relationships) and returns it.
  // `event_time`, when the message was sent, is its age's starting point
  // (recency, decay); InvalidInput when it lies more than a day ahead. A
  // sender's interaction is counted first, duplicates included. A text whose
  // content is already stored stores nothing and returns the stored memory.
  // Fails only when the sender's person writes, the duplicate look-up, the
  // insert or the commit fail; what the message states is best effort. It
  // is one write transaction: a failed step keeps what the steps before it
  // wrote, a failed commit or an exception thrown through it keeps nothing
  // (store, vector index and counters). Every 100th message stored through
  // this engine asks the background worker for a consolidation cycle; the
  // call never waits for one.
  Result<MemoryRecord> ingest(std::string_view text, std::string_view channel,
                              std::optional<std::string_view> user_id,
                              std::optional<float> salience, std::optional<Embedding> embedding,
                              IngestTimings* timings = nullptr, const Metadata* metadata = nullptr,
                              std::optional<Timestamp> event_time = std::nullopt);

  // The ids that ingest would return for each message in order, leaving the
  // store as those calls would (duplicates within the batch, superseding and
  // relationships included), written in one transaction: on a failure
  // nothing of the batch is stored, and the vector index and counters only
  // ever reflect what was committed. The periodic consolidation is asked of
  // the background worker after the commit, once however many multiples of
  // 100 the batch passed. With `stored_new`, it receives one flag per message
  // after a success: true when the message stored a new memory, false when
  // its text was already stored.
  std::expected<std::vector<Uuid>, BatchFailure> ingest_many(std::span<const IngestMessage> messages,
                                                             std::vector<bool>* stored_new = nullptr);

  Result<std::vector<RetrievedMemory>> retrieve(std::string_view query, uint64_t limit,
                                                std::optional<std::string_view> channel,
                                                std::optional<Uuid> person_id,
                                                std::optional<Embedding> embedding,
                                                const MetadataFilter* where = nullptr);

  Result<std::string> get_context(uint64_t max_tokens, std::optional<std::string_view> channel,
                                  std::optional<Uuid> person_id);

  Result<Person> resolve_person(std::string_view channel, std::string_view channel_user_id,
                                std::optional<std::string_view> display_name);

  // One consolidation cycle, run on the calling thread; it waits for a
  // background cycle that is running to finish first (cycles never overlap).
  // Fails with the cycle's error, or with a Storage error once shutdown()
  // stopped it.
  Result<ConsolidationReport> run_consolidation();

  // ---- The background consolidation worker ----

  // Returns once no background cycle runs and none is pending (tests and
  // benchmarks use it to see a cycle's effect; ingestion never waits).
  void wait_idle();
  // Stops a running background cycle at its next page boundary and joins
  // the worker; later requests for a cycle are ignored. The destructor
  // calls it; a host that closes the engine early may call it first. Safe to
  // call more than once and from several threads.
  void shutdown();
  // Whether shutdown() was called.
  bool closing() const { return cycle_worker_->stopping().load(std::memory_order_acquire); }
  // Called after each step of every cycle (tests hold a background cycle
  // in place with it). Set it before the first cycle can start.
  void set_cycle_hook_for_test(CycleStepHook hook) { cycle_hook_for_test_ = std::move(hook); }

  Result<BeliefRecord> observe_belief(std::string_view key, Evidence::Direction evidence,
                                      float strength);
  Result<std::vector<BeliefRecord>> get_beliefs(float threshold);

  // One Semantic fact or preference memory each, stored as given; a success
  // moves the retrieval generation on. `said_at` is the time of the message
  // it was read from, when that message has one: its age starts there.
  Result<MemoryRecord> store_fact(std::string_view subject, std::string_view predicate,
                                  std::string_view object, float confidence,
                                  const MemSource& source, std::optional<Embedding> embedding,
                                  const Metadata* metadata = nullptr,
                                  std::optional<Timestamp> said_at = std::nullopt);
  // The owner of a fact is the person in `source`; a preference's is
  // `owner`. Without one they are shared: every person's context shows them.
  Result<MemoryRecord> store_preference(std::string_view key, std::string_view value,
                                        float confidence, std::optional<Uuid> owner = std::nullopt,
                                        const Metadata* metadata = nullptr,
                                        std::optional<Timestamp> said_at = std::nullopt);

  // ---- Correcting and erasing. ----

  // One memory, or nullptr when none has that id.
  Result<SharedRecord> get_memory(const Uuid& id);
  // Changes one memory's text (a Text memory's text, or a fact's object /
  // a preference's value) and/or its salience (0 to 1), re-reading what the
  // new text states: the facts read out of the old text are erased and
  // those of the new one stored as for ingest. The old text leaves no trace
  // in the file. NotFound when no such memory; InvalidInput for a salience
  // outside 0 to 1 or a text that is empty. One write transaction.
  Result<MemoryRecord> update_memory(const Uuid& id, std::optional<std::string_view> text,
                                     std::optional<float> salience);
  // Erases one memory and everything made out of it (see erase): false when
  // no memory has that id.
  Result<bool> forget(const Uuid& id);
  // Erases a person: their channel identities, their row and every memory
  // they own with what was made out of those; returns the number of
  // memories erased. NotFound when no such person. One write transaction.
  Result<uint64_t> forget_person(const Uuid& person_id);
  // Moves `other_id`'s identities and memories to `keep_id` and deletes
  // `other_id`. NotFound when either is unknown, InvalidInput when equal.
  Status merge_people(const Uuid& keep_id, const Uuid& other_id);

  // ---- Inspection and transfer (the host's read and export methods). ----

  Result<EngineStats> stats();
  // Newest first. With a channel, that channel's memories, filtered by the
  // tier when one is given; otherwise one tier, or every tier in tier order.
  // With `where`, only the memories whose metadata meets it, newest first
  // whatever their tier (read through the metadata index).
  Result<RecordList> list_memories(std::optional<MemoryTier> tier,
                                   std::optional<std::string_view> channel, uint64_t limit,
                                   const MetadataFilter* where = nullptr);
  // The whole store to a JSON Lines file, and back (see Storage). An import
  // makes the imported vectors searchable and cached answers stale.
  Result<uint64_t> export_to(std::string_view path);
  Result<uint64_t> import_from(std::string_view path);

  // ---- Relationships between named people. ----

  // Stores every relationship stated in `text`, in both directions, as a
  // low-confidence fact from `channel`. Best effort: a fact that fails to
  // store is dropped and the next one is tried.
  // Owned by `owner` and linked to the message `origin` when given.
  void extract_relationships(std::string_view text, std::string_view channel,
                             std::optional<Uuid> owner = std::nullopt,
                             std::optional<Uuid> origin = std::nullopt,
                             std::optional<Timestamp> said_at = std::nullopt);

  // Loads the stored embeddings into the vector index once per engine.
  Status warm_up();
  // Brings the loaded vector index up to date with the vectors that other
  // processes added, replaced or removed, when the store's change stamp
  // (`file_stamp`, from file_change_stamp) moved since the last call: from
  // the file's vector change log, or by reading every vector again when the
  // log no longer reaches back far enough. Does nothing before warm_up.
  Status follow_vectors(uint64_t file_stamp);

  // ---- Counters. ----
  // The local write epoch of freshness_ (see core/storage/freshness.h):
  // every engine write that changes what retrieval reads moves it.
  uint64_t retrieval_generation() const { return freshness_.local_epoch(); }
  void advance_retrieval_generation() { freshness_.note_write(); }

 // One write of the engine, all or nothing (write_scope.h).
  class WriteScope;

  // Called in every ingestion after its memory (and vector) is written and
  // before what the message states is stored; tests throw from it to show
  // that nothing of the message stays. Set it before any concurrent use.
  void set_ingest_hook_for_test(std::function<void()> hook) { ingest_hook_for_test_ = std::move(hook); }
  // The stored-ingestion count that paces the consolidation cycles.
  uint64_t stored_ingestions() const { return stored_ingestions_.load(std::memory_order_relaxed); }

 private:
  MemoryEngine(std::unique_ptr<Storage> store, std::string db_path);

  // The steps of ingest, run inside the caller's write scope.
  Result<MemoryRecord> ingest_steps(WriteScope& scope, std::string_view text,
                                    std::string_view channel,
                                    std::optional<std::string_view> user_id,
                                    std::optional<float> salience,
                                    std::optional<Embedding> embedding, IngestTimings* timings,
                                    const Metadata* metadata = nullptr,
                                    std::optional<Timestamp> event_time = std::nullopt);
  // store_fact, store_preference and the storing half of
  // extract_relationships inside a write scope: the vector waits for its
  // commit.
  Result<MemoryRecord> store_fact_in(WriteScope& scope, std::string_view subject,
                                     std::string_view predicate, std::string_view object,
                                     float confidence, const MemSource& source,
                                     std::optional<Embedding> embedding, const Metadata* metadata,
                                     std::optional<Timestamp> said_at);
  Result<MemoryRecord> store_preference_in(WriteScope& scope, std::string_view key,
                                           std::string_view value, float confidence,
                                           std::optional<Uuid> owner, const Metadata* metadata,
                                           std::optional<Timestamp> said_at);
  void store_relationships(WriteScope& scope, std::span<const RelationshipEntry> entries,
                           std::string_view channel,
                                std::optional<Uuid> owner, std::optional<Uuid> origin,
                                std::optional<Timestamp> said_at);

  // Asks the worker for a cycle, after a commit.
  void request_cycle();

  // Fixed settings.
  static constexpr bool kExactDeduplication = true;
  static constexpr uint64_t kConsolidationInterval = 100;

  // Stores the facts (superseding older ones), preferences and relationships
  // of an ingested message. Each fact is linked (CausedBy) to `episode`, the
  // message's memory, so that a newer statement superseding the fact also
  // supersedes, and demotes, the message that stated it. Best effort:
  // failures are dropped. What is stored carries the message's time `said_at`.
  void process_extractions(WriteScope& scope, const ExtractionResult& extracted,
                           std::string_view channel, std::optional<Uuid> owner,
                           const Uuid& origin, IngestTimings* timings,
                           std::optional<Timestamp> said_at);

  // Deletes `roots` and what was made out of them (transitively) from the
  // store, and (once the scope commits) from the vector index and its saved
  // graph; the caller scrubs the log after the commit.
  Result<uint64_t> erase(WriteScope& scope, std::vector<Uuid> roots);
  // After a committed erasure: the write-ahead log emptied (best effort),
  // cached answers dropped.
  void after_erasure();

  // Constant after construction.
  const std::string db_path_;
  std::unique_ptr<Storage> store_;
  std::unique_ptr<MemoryIndex> index_;
  // Retrieval's copy of the full-text index, read on the first retrieval
  // and kept up to date from the file's text log.
  std::unique_ptr<TextIndex> text_index_;

  // Vector index warm-up.
  std::atomic<uint8_t> index_warmed_{0};

  // Following other processes' vectors (follow_vectors). The stamp is read
  // without the lock to skip the common case where nothing moved.
  static constexpr uint64_t kNoStamp = UINT64_MAX;
  std::atomic<uint64_t> followed_stamp_{kNoStamp};
  Mutex follow_mutex_;
  bool following_ NERIVO_GUARDED_BY(follow_mutex_) = false;  // set by warm_up
  // In the vector change log.
  uint64_t followed_position_ NERIVO_GUARDED_BY(follow_mutex_) = 0;

  // Retrieval.
  // Whether anything changed since a cached result was computed: the one
  // rule the retrieval cache, the known names and the vector following ask.
  Freshness freshness_{*store_};
  RetrievalCache retrieval_cache_;  // guards itself
  // What retrieval reads from the store (expansion, keywords, candidate
  // records), kept under the same stamps. Guards itself.
  std::unique_ptr<RetrievalReads> retrieval_reads_;
  // Every name of every known person, read again once the store changed.
  Result<std::shared_ptr<const std::vector<PersonName>>> known_names(ChangeStamp stamp);
  Mutex names_mu_;
  std::optional<ChangeStamp> names_stamp_ NERIVO_GUARDED_BY(names_mu_);
  std::shared_ptr<const std::vector<PersonName>> names_ NERIVO_GUARDED_BY(names_mu_);

  // get_context: each reader's fact and preference lines, sifted, as far as
  // a block has read them so far, and how reading goes on; kept while the
  // store is unchanged, so that an unchanged store's blocks read nothing
  // again (get_context.cc).
  Mutex context_lines_mu_;
  std::vector<std::unique_ptr<ContextWindow>> context_lines_ NERIVO_GUARDED_BY(context_lines_mu_);

  // Ingestion.
  std::atomic<uint64_t> stored_ingestions_{0};

  // Erasure: one at a time per engine.
  Mutex erasure_mutex_;
  std::function<void()> ingest_hook_for_test_;
  // Consolidation: one cycle at a time, on the worker or a caller's thread.
  Mutex cycle_mutex_;
  CycleStepHook cycle_hook_for_test_;
  // The similarity clusters of earlier cycles.
  std::unique_ptr<ClusteringState> clustering_ NERIVO_GUARDED_BY(cycle_mutex_) =
      std::make_unique<ClusteringState>();
  // Last, so that it is stopped before anything its cycle uses goes away
  // (the destructor stops it first anyway).
  std::unique_ptr<BackgroundWorker> cycle_worker_;
};

}  // namespace nerivo
