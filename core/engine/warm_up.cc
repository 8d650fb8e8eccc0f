// The one-time load of stored embeddings into the vector index, and how the
// index then follows the vectors other processes write.
#include "core/engine/engine.h"
#include "core/index/memory_index.h"
#include "core/util/try.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace nerivo {

namespace {
// Working memories are too fleeting to search; archived ones stay findable.
constexpr MemoryTier kSearchableTiers[] = {MemoryTier::Episodic, MemoryTier::Semantic,
                                           MemoryTier::Procedural, MemoryTier::Archived};
constexpr uint64_t kMaxPerTier = 100000;

// Every tier is read before any vector is added, so that a graph saved by
// an earlier engine can be checked against all of them at once. Only the ids
// and vectors: decoding whole records would cost several times the read.
Result<std::vector<std::pair<Uuid, Embedding>>> read_searchable_vectors(VectorReads& store) {
  std::vector<std::pair<Uuid, Embedding>> stored;
  for (const MemoryTier tier : kSearchableTiers) {
    NERIVO_ASSIGN_OR_RETURN(auto listed, store.list_embeddings_by_tier(tier, kMaxPerTier));
    if (stored.empty()) {
      stored = std::move(listed);
    } else {
      std::move(listed.begin(), listed.end(), std::back_inserter(stored));
    }
  }
  return stored;
}

}  // namespace

Status MemoryEngine::warm_up() {
  if (index_warmed_.load(std::memory_order_acquire) != 0) return {};
  uint8_t expected = 0;
  if (!index_warmed_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return {};

  // Where the vector change log stands before the read: whatever is
  // committed after this is followed from there.
  auto position = store_->vector_log_position();
  auto stored = read_searchable_vectors(*store_);
  if (!position || !stored) {
    // Let a later call try again rather than search an empty index for the
    // rest of this engine's life.
    index_warmed_.store(0, std::memory_order_release);
    return fail(!position ? position.error() : stored.error());
  }
  std::vector<MemoryIndex::NewVector> batch;
  batch.reserve(stored->size());
  for (const auto& [id, vector] : *stored) batch.push_back({id, vector});
  index_->add_stored(batch);
  MutexLock lock(follow_mutex_);
  following_ = true;
  followed_position_ = *position;
  followed_stamp_.store(kNoStamp, std::memory_order_release);
  return {};
}

Status MemoryEngine::follow_vectors(uint64_t file_stamp) {
  if (followed_stamp_.load(std::memory_order_acquire) == file_stamp) return {};
  MutexLock lock(follow_mutex_);
  if (!following_ || followed_stamp_.load(std::memory_order_relaxed) == file_stamp) return {};
  NERIVO_ASSIGN_OR_RETURN(auto log, store_->vector_changes_since(followed_position_));
  if (log.complete) {
    std::vector<MemoryIndex::NewVector> changes;
    changes.reserve(log.changes.size());
    for (const Storage::VectorChange& change : log.changes) {
      const bool searched =
          change.tier && std::ranges::find(kSearchableTiers, *change.tier) != std::end(kSearchableTiers);
      changes.push_back({change.id, searched ? std::span<const float>(change.embedding)
                                             : std::span<const float>()});
    }
    index_->follow(changes);
  } else {
    NERIVO_ASSIGN_OR_RETURN(auto stored, read_searchable_vectors(*store_));
    std::vector<MemoryIndex::NewVector> all;
    all.reserve(stored.size());
    for (const auto& [id, vector] : stored) all.push_back({id, vector});
    index_->follow_all(all);
  }
  followed_position_ = log.position;
  followed_stamp_.store(file_stamp, std::memory_order_release);
  return {};
}

}  // namespace nerivo
