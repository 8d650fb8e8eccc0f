// Test-only operations: reads and writes that nothing outside the tests
// calls. They are not part of Storage, so a new store need not have them;
// the SQLite store implements this role beside Storage (the PostgreSQL one
// does not), and tests reach it through test_only(store).
//
// Same common contract as Storage's operations (storage.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage/storage.h"

namespace nerivo {

class TestOnlyOperations {
 public:
  // Deletes the memory's row (its full-text entry goes with it); a memory
  // that is not stored passes.
  virtual Status delete_memory(const Uuid& id) = 0;
  // delete_memory of every id in one transaction; returns how many ids were
  // asked for.
  virtual Result<uint64_t> delete_memories(std::span<const Uuid> ids) = 0;
  // Moves the memory to `tier`, writing only the tier column; a memory that
  // is not stored passes. archive_memory is set_tier(id, Archived).
  virtual Status set_tier(const Uuid& id, MemoryTier tier) = 0;
  virtual Status archive_memory(const Uuid& id) = 0;
  // Every memory of `tier` whose effective score is below `threshold`.
  virtual Result<RecordList> list_by_tier_below_salience(MemoryTier tier, float threshold) = 0;
  // Every memory of `tier` created in [start, end], newest first.
  virtual Result<RecordList> list_by_tier_between(MemoryTier tier, Timestamp start,
                                                   Timestamp end) = 0;
  // list_by_tier_ordered_by_ingestion within one namespace.
  virtual Result<RecordList> list_by_tier_and_namespace_ordered_by_ingestion(
      MemoryTier tier, std::optional<std::string_view> namespace_, uint64_t limit) = 0;
  // A memory with that content hash, any owner; nullptr when none.
  virtual Result<SharedRecord> find_by_content_hash(std::string_view hash) = 0;
  // (namespace, memories) for every namespace, largest first.
  virtual Result<std::vector<std::pair<std::string, uint64_t>>> count_by_namespace() = 0;
  // Replaces the person's columns and identities in one transaction.
  virtual Status update_person(const Person& person) = 0;
  // Deletes the person (their memories stay).
  virtual Status delete_person(const Uuid& id) = 0;
  // The beliefs with probability >= threshold, most probable first.
  virtual Result<std::vector<BeliefRecord>> beliefs_above(float threshold) = 0;
  virtual Result<std::optional<PatternRecord>> get_pattern_by_trigger(
      std::string_view trigger) = 0;
  // Replaces the stored pattern with that id.
  virtual Status update_pattern(const PatternRecord& pattern) = 0;
  // find_facts_by_entities({term}).
  virtual Result<RecordList> find_facts_by_entity(std::string_view term) = 0;
  // The Semantic preferences whose key contains `term`, newest first.
  virtual Result<RecordList> find_preferences_by_key(std::string_view term) = 0;
  // search_full_text(query, limit, {}).
  virtual Result<std::vector<std::pair<Uuid, double>>> search_fts(std::string_view query,
                                                                  uint64_t limit) = 0;

 protected:
  ~TestOnlyOperations() = default;
};

// The test-only operations of a store that has them (the SQLite store);
// throws std::bad_cast for one that does not.
inline TestOnlyOperations& test_only(Storage& store) {
  return dynamic_cast<TestOnlyOperations&>(store);
}

}  // namespace nerivo
