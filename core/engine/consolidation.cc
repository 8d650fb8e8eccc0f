// run_consolidation: one cycle with the engine's fixed parameters over its
// store and vector index; and the worker that runs such cycles in the
// background for ingestion.
#include "core/consolidation/consolidation_cycle.h"
#include "core/engine/engine.h"

namespace nerivo {

Result<ConsolidationReport> MemoryEngine::run_consolidation() {
  MutexLock lock(cycle_mutex_);
  ConsolidationParams params;
  params.stop = &cycle_worker_->stopping();
  params.clustering = clustering_.get();
  if (params.stop->load(std::memory_order_acquire))
    return fail(CoreError::storage("consolidation stopped: the engine is closing"));
  // An archived episode keeps its vector: it stays findable, ranked by its
  // faded salience among the rest.
  auto report = run_consolidation_cycle(*store_, [](const Uuid&) {}, params, cycle_hook_for_test_);
  // Cached retrievals may now rank differently; a failed cycle may have
  // written part of its work, but only a finished one says so.
  if (report) advance_retrieval_generation();
  return report;
}

void MemoryEngine::request_cycle() { cycle_worker_->request(); }

void MemoryEngine::wait_idle() { cycle_worker_->wait_idle(); }

void MemoryEngine::shutdown() { cycle_worker_->stop(); }

}  // namespace nerivo
