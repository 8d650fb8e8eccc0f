/*
 * Holds one write transaction and its side effects so they take hold only if the store commits.
 * Vector index changes are queued by add_vector, remove_vector and erase_vector, then replayed on
 * the engine's index after a successful commit. The stored-ingestion count is either bumped at
 * once and subtracted again on roll back (AtOnce), or added in one step at commit (AtCommit). A
 * scope destroyed uncommitted, or whose commit fails, rolls back; a moved-from scope is marked
 * done so only the new one acts.
 */
#include "core/engine/write_scope.h"

#include "core/index/memory_index.h"
#include "core/util/try.h"

#include <chrono>

namespace nerivo {

Result<MemoryEngine::WriteScope> MemoryEngine::WriteScope::begin(MemoryEngine& engine, Count count) {
  NERIVO_ASSIGN_OR_RETURN(auto transaction, engine.store_->begin_write());
  return WriteScope(engine, std::move(transaction), count);
}

MemoryEngine::WriteScope::WriteScope(WriteScope&& other) noexcept
    : engine_(std::exchange(other.engine_, nullptr)),
      transaction_(std::move(other.transaction_)),
      count_(other.count_),
      index_changes_(std::move(other.index_changes_)),
      erased_(other.erased_),
      stored_(other.stored_),
      cycle_due_(other.cycle_due_),
      done_(std::exchange(other.done_, true)) {}

MemoryEngine::WriteScope::~WriteScope() {
  if (!done_) roll_back();
}

void MemoryEngine::WriteScope::add_vector(const Uuid& id, std::shared_ptr<const Embedding> vector) {
  index_changes_.push_back(IndexChange{Change::Add, id, std::move(vector)});
}

void MemoryEngine::WriteScope::remove_vector(const Uuid& id) {
  index_changes_.push_back(IndexChange{Change::Remove, id, nullptr});
}

void MemoryEngine::WriteScope::erase_vector(const Uuid& id) {
  index_changes_.push_back(IndexChange{Change::Erase, id, nullptr});
  ++erased_;
}

// Returns the count including this ingestion: under AtOnce the shared counter itself, under
// AtCommit its value plus this scope's, e.g. 40 shared and 3 here gives 43.
uint64_t MemoryEngine::WriteScope::count_stored() {
  ++stored_;
  if (count_ == Count::AtOnce)
    return engine_->stored_ingestions_.fetch_add(1, std::memory_order_relaxed) + 1;
  return engine_->stored_ingestions_.load(std::memory_order_relaxed) + stored_;
}

Status MemoryEngine::WriteScope::commit(uint64_t* index_ns) {
  Status committed = transaction_->commit();
  if (!committed) {
    roll_back();
    return committed;
  }
  done_ = true;
  transaction_.reset();
  MemoryIndex& index = *engine_->index_;
  const auto index_start = std::chrono::steady_clock::now();
  // Replayed in queued order only after the store commit, so a rolled-back scope never touches the
  // index.
  for (IndexChange& c : index_changes_) {
    switch (c.change) {
      case Change::Add: index.add(c.id, *c.vector); break;
      case Change::Remove: index.remove(c.id); break;
      case Change::Erase: index.erase(c.id); break;
    }
  }
  if (index_ns != nullptr)
    *index_ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - index_start)
                                          .count());
  if (count_ == Count::AtCommit)
    engine_->stored_ingestions_.fetch_add(stored_, std::memory_order_relaxed);
  return {};
}

void MemoryEngine::WriteScope::roll_back() {
  done_ = true;
  // The transaction first: its lock is released before anything else runs.
  transaction_.reset();
  index_changes_.clear();
  // Undoes exactly what count_stored added under AtOnce; AtCommit has added nothing yet.
  if (count_ == Count::AtOnce)
    engine_->stored_ingestions_.fetch_sub(stored_, std::memory_order_relaxed);
}

}  // namespace nerivo
