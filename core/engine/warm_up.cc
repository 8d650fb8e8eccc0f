// The one-time load of stored embeddings into the vector index.
#include "core/engine/engine.h"
#include "core/index/memory_index.h"

#include <iterator>
#include <utility>
#include <vector>

namespace nerivo {

namespace {
// Working memories are too fleeting to search; archived ones stay findable.
constexpr MemoryTier kSearchableTiers[] = {MemoryTier::Episodic, MemoryTier::Semantic,
                                           MemoryTier::Procedural, MemoryTier::Archived};
constexpr uint64_t kMaxPerTier = 100000;
}  // namespace

Status MemoryEngine::warm_up() {
  if (index_warmed_.load(std::memory_order_acquire) != 0) return {};
  uint8_t expected = 0;
  if (!index_warmed_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return {};

  // Every tier is read before any vector is added, so that a graph saved by
  // an earlier engine can be checked against all of them at once.
  std::vector<std::pair<Uuid, Embedding>> stored;
  for (const MemoryTier tier : kSearchableTiers) {
    // Only the ids and vectors: decoding whole records would cost several
    // times the read itself.
    auto listed = store_->list_embeddings_by_tier(tier, kMaxPerTier);
    if (!listed) {
      // Let a later call try again rather than search an empty index for the
      // rest of this engine's life.
      index_warmed_.store(0, std::memory_order_release);
      return fail(listed.error());
    }
    if (stored.empty()) {
      stored = std::move(*listed);
    } else {
      std::move(listed->begin(), listed->end(), std::back_inserter(stored));
    }
  }
  std::vector<MemoryIndex::NewVector> batch;
  batch.reserve(stored.size());
  for (const auto& [id, vector] : stored) batch.push_back({id, vector});
  index_->add_stored(batch);
  return {};
}

}  // namespace nerivo
