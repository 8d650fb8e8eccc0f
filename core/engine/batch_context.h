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
  // skipped), and moves back if the transaction fails. Its consolidation
  // cycle runs after the commit, taking the write lock a page at a time
  // rather than inside the message's transaction; a batch runs the cycle in
  // place, as one by one.
  bool single_message = false;
  bool cycle_due = false;
};

}  // namespace nerivo
