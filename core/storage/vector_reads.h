// Vector reads: what the vector index loads at start and reads to follow
// the vectors other processes write.
//
// Follows the common contract of storage.h: Storage errors; safe from
// several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/model/memory_record.h"
#include "core/util/error.h"

namespace nerivo {

class VectorReads {
 public:
  // The (id, embedding) pairs among the `limit` newest memories of `tier`
  // (newest created_at first, as list_by_tier), without the memories that
  // have no usable embedding; reads no other column.
  virtual Result<std::vector<std::pair<Uuid, Embedding>>> list_embeddings_by_tier(
      MemoryTier tier, uint64_t limit) = 0;

  // The file keeps a short log of the memories whose vector may have changed
  // (stored with a vector, deleted, moved to another tier, given another
  // vector), written by the database itself whoever writes, numbered in
  // commit order. A position is the number of its newest entry.
  struct VectorChange {
    Uuid id;
    std::optional<MemoryTier> tier;  // none: no longer stored
    Embedding embedding;             // as the store reads it; empty: none usable
  };
  struct VectorChanges {
    uint64_t position = 0;  // the newest entry read
    // False when the log no longer reaches back to the position asked for
    // (its oldest entries are dropped as it grows, or the file was replaced):
    // the caller must read every vector again.
    bool complete = true;
    std::vector<VectorChange> changes;  // each memory once, as it is now
  };
  virtual Result<uint64_t> vector_log_position() = 0;
  // The memories logged after `position`, each with its current state, read
  // in one transaction.
  virtual Result<VectorChanges> vector_changes_since(uint64_t position) = 0;

 protected:
  ~VectorReads() = default;
};

}  // namespace nerivo
