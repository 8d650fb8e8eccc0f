// run_consolidation: one cycle with the engine's fixed parameters over its
// store and vector index.
#include "core/consolidation/consolidation_cycle.h"
#include "core/engine/engine.h"

namespace nerivo {

Result<ConsolidationReport> MemoryEngine::run_consolidation() {
  static const ConsolidationParams kParams{};
  // A cycle inside a batch ingestion runs in the batch's write transaction,
  // which holds the lock throughout: gaps between its writes would only
  // hold it longer.
  static const ConsolidationParams kInBatch = [] {
    ConsolidationParams params;
    params.writer_gap = std::chrono::milliseconds(0);
    return params;
  }();
  // An archived episode keeps its vector: it stays findable, ranked by its
  // faded salience among the rest.
  auto report = run_consolidation_cycle(
      *store_, [](const Uuid&) {}, current_batch() ? kInBatch : kParams);
  // Cached retrievals may now rank differently; a failed cycle may have
  // written part of its work, but only a finished one says so.
  if (report) advance_retrieval_generation();
  return report;
}

}  // namespace nerivo
