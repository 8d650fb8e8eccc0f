// MemoryEngine::WriteScope: one write of the engine, all or nothing.
//
// It begins the store's write transaction and holds back what nobody may see
// before that transaction commits: the vector index changes, the stored-
// ingestion count of a batch, the request for a consolidation cycle.
// commit() makes the writes durable and then publishes those. Destroyed
// without a successful commit -- an error returned midway, or an exception
// thrown through it -- it rolls the transaction back, drops the held changes
// and restores the counters it moved, so store, index and counters are as
// they were before it began.
//
// A scope is used by the thread that began it, and every storage call of
// the write goes through store(); the engine's own store would wait for the
// scope's lock forever.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/engine/engine.h"

namespace nerivo {

class MemoryEngine::WriteScope {
 public:
  // How the stored-ingestion count moves. AtOnce: with each message, so that
  // concurrent single messages never share a number (and a cycle is never
  // skipped), moved back when the scope rolls back. AtCommit: all at once
  // when a batch commits.
  enum class Count { AtOnce, AtCommit };

  // Begins the store's write transaction; its error when it cannot.
  static Result<WriteScope> begin(MemoryEngine& engine, Count count = Count::AtCommit);

  WriteScope(WriteScope&& other) noexcept;
  WriteScope& operator=(WriteScope&&) = delete;
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  ~WriteScope();

  // The store as this write sees it (its reads see its own writes).
  Storage& store() { return transaction_->store(); }

  // Vector index changes, applied in call order after the commit. erase
  // also removes the vector from the saved graph.
  void add_vector(const Uuid& id, std::shared_ptr<const Embedding> vector);
  void remove_vector(const Uuid& id);
  void erase_vector(const Uuid& id);
  bool erases_vectors() const { return erased_ != 0; }

  // Counts one stored message; returns the stored-ingestion count with it.
  uint64_t count_stored();
  // Messages this scope stored so far.
  uint64_t stored() const { return stored_; }
  // A consolidation cycle is due once this write commits.
  void ask_for_cycle() { cycle_due_ = true; }
  bool cycle_due() const { return cycle_due_; }

  // Commits the transaction, then applies the index changes and adds a
  // batch's count. On failure the scope is rolled back as by its
  // destructor. Call once. `index_ns`, when given, receives the time the
  // index changes took (the rest is the commit's).
  [[nodiscard]] Status commit(uint64_t* index_ns = nullptr);

 private:
  WriteScope(MemoryEngine& engine, std::unique_ptr<WriteTransaction> transaction, Count count)
      : engine_(&engine), transaction_(std::move(transaction)), count_(count) {}
  void roll_back();

  enum class Change { Add, Remove, Erase };
  struct IndexChange {
    Change change;
    Uuid id;
    std::shared_ptr<const Embedding> vector;  // Add only
  };

  MemoryEngine* engine_;  // null once moved from
  std::unique_ptr<WriteTransaction> transaction_;
  Count count_;
  std::vector<IndexChange> index_changes_;
  uint64_t erased_ = 0;
  uint64_t stored_ = 0;
  bool cycle_due_ = false;
  bool done_ = false;
};

}  // namespace nerivo
