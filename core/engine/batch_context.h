// What an ingestion holds back until its write transaction commits.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "core/engine/engine.h"

namespace nerivo {

struct MemoryEngine::BatchContext {
  const MemoryEngine* engine;
  // In call order: a vector to add, or nullptr for a removal.
  std::vector<std::pair<Uuid, std::shared_ptr<const Embedding>>> index_changes;
  uint64_t stored = 0;
  // ingest of one message rather than ingest_many. Its count moves at once,
  // so that concurrent messages never share a number (and a cycle is never
  // skipped), and moves back if the transaction fails.
  bool single_message = false;
  // A message reached a multiple of the consolidation interval: the worker
  // is asked for a cycle after the commit.
  bool cycle_due = false;
};

}  // namespace nerivo
