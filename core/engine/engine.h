// MemoryEngine: the core object behind one Nerivo. It owns the store, the
// vector index, the retrieval cache and the counters, and offers one
// operation per host method.
//
// Threads: every operation may be called from any thread. Parts that are
// shared (store, index, caches, counters) guard themselves; there is no lock
// around the engine as a whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/consolidation/consolidation_cycle.h"  // ConsolidationReport
#include "core/model/memory_record.h"
#include "core/model/people_records.h"
#include "core/retrieval/retrieval_cache.h"
#include "core/storage/storage.h"
#include "core/util/error.h"

namespace nerivo {

class MemoryIndex;

// One retrieval result as the host sees it.
struct RetrievedMemory {
  Uuid id;
  float score = 0;
  std::string summary;
};

class MemoryEngine {
 public:
  // Opens (creating if needed) the database at db_path, applies the schema
  // and migrations. Reads no memories.
  static Result<std::unique_ptr<MemoryEngine>> open(std::string_view db_path);
  ~MemoryEngine();

  MemoryEngine(const MemoryEngine&) = delete;
  MemoryEngine& operator=(const MemoryEngine&) = delete;

  Storage& store() { return *store_; }
  MemoryIndex& index() { return *index_; }

  // ---- Host operations: one per Python method. ----

  Result<MemoryRecord> ingest(std::string_view text, std::string_view channel,
                              std::optional<std::string_view> user_id,
                              std::optional<float> salience, std::optional<Embedding> embedding);

  Result<std::vector<RetrievedMemory>> retrieve(std::string_view query, uint64_t limit,
                                                std::optional<std::string_view> channel,
                                                std::optional<Uuid> person_id,
                                                std::optional<Embedding> embedding);

  Result<std::string> get_context(uint64_t max_tokens, std::optional<std::string_view> channel,
                                  std::optional<Uuid> person_id);

  Result<Person> resolve_person(std::string_view channel, std::string_view channel_user_id,
                                std::optional<std::string_view> display_name);

  Result<ConsolidationReport> run_consolidation();

  Result<BeliefRecord> observe_belief(std::string_view key, Evidence::Direction evidence,
                                      float strength);
  Result<std::vector<BeliefRecord>> get_beliefs(float threshold);

  Result<MemoryRecord> store_fact(std::string_view subject, std::string_view predicate,
                                  std::string_view object, float confidence,
                                  const MemSource& source, std::optional<Embedding> embedding);
  Result<MemoryRecord> store_preference(std::string_view key, std::string_view value,
                                        float confidence);

  // ---- Relationships between named people. ----

  // Stores every relationship stated in `text`, in both directions, as a
  // low-confidence fact from `channel`. Best effort: a fact that fails to
  // store is dropped and the next one is tried.
  void extract_relationships(std::string_view text, std::string_view channel);

  // Loads the stored embeddings into the vector index once per engine.
  Status warm_up();

  // ---- Counters. ----
  uint64_t retrieval_generation() const {
    return retrieval_generation_.load(std::memory_order_acquire);
  }
  void advance_retrieval_generation() {
    retrieval_generation_.fetch_add(1, std::memory_order_release);
  }

 private:
  explicit MemoryEngine(std::unique_ptr<Storage> store);

  // Constant after construction.
  std::unique_ptr<Storage> store_;
  std::unique_ptr<MemoryIndex> index_;

  // Vector index warm-up.
  std::atomic<uint8_t> index_warmed_{0};

  // Retrieval.
  std::atomic<uint64_t> retrieval_generation_{0};
  RetrievalCache retrieval_cache_;  // guards itself

  // Ingestion.
  std::atomic<uint64_t> stored_ingestions_{0};
};

}  // namespace nerivo
