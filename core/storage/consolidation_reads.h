// Consolidation reads: the narrow pages and batch writes of the
// consolidation cycle, each reading only the columns the cycle uses.
//
// Follows the common contract of storage.h: Storage errors (a row whose read
// columns do not decode fails the whole call); safe from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/model/memory_record.h"
#include "core/util/error.h"

namespace nerivo {

// What the consolidation cycle's narrow listings read of one memory: the
// inputs of its decay, or its content for grouping.
struct SalienceRow {
  Uuid id;
  TemporalInfo temporal;
  Salience salience;
};
struct ContentRow {
  Uuid id;
  MemContent content;
};

class ConsolidationReads {
 public:
  // The page list_by_tier_without_embedding returns for the same arguments
  // (same rows, same order), reading only the id, temporal and salience
  // columns.
  virtual Result<std::vector<SalienceRow>> list_salience_by_tier(MemoryTier tier, uint64_t limit,
                                                                 uint64_t offset) = 0;
  // The same page, reading only the id and content columns.
  virtual Result<std::vector<ContentRow>> list_content_by_tier(MemoryTier tier, uint64_t limit,
                                                               uint64_t offset) = 0;
  // Each id's embedding, in the order of `ids`, as get_memory loads it: null
  // for a memory that is not stored or has none (an empty one included).
  // Reads only the embedding column.
  virtual Result<std::vector<std::shared_ptr<const Embedding>>> get_embeddings(
      std::span<const Uuid> ids) = 0;
  // The ids of the memories of `tier` whose effective score is below
  // `threshold`, in the table's row order: archiving them in that order
  // writes neighbouring rows together.
  virtual Result<std::vector<Uuid>> list_ids_by_tier_below_salience(MemoryTier tier,
                                                                    float threshold) = 0;
  // Moves every id to the Archived tier in one write transaction, writing
  // only the tier column. done[i] tells whether ids[i] was archived (an id
  // no longer stored counts as done); a row the database refuses (a
  // constraint, a trigger) is left as it was while the others go on. A
  // failure that ends the transaction itself (BEGIN, COMMIT, a full disk)
  // fails the call, and then none of it is written.
  virtual Result<std::vector<bool>> archive_memories(std::span<const Uuid> ids) = 0;
  // Every memory of `tier` with its embedding as get_embeddings gives it
  // (null where none), in one pass over the tier: for callers that want the
  // embeddings of most of a tier, where looking each id up costs several
  // times more.
  virtual Result<std::vector<std::pair<Uuid, std::shared_ptr<const Embedding>>>>
  list_id_embeddings_by_tier(MemoryTier tier) = 0;
  // For each id of `members`, in order, the memory that promoted it: the
  // earliest-created stored memory holding a PartOf link to it; nullopt for
  // a member that no stored memory holds. Reads only links and the holders'
  // creation times.
  virtual Result<std::vector<std::optional<Uuid>>> find_promoters(
      std::span<const Uuid> members) = 0;

 protected:
  ~ConsolidationReads() = default;
};

}  // namespace nerivo
