// MemoryEngine::ingest_many: many messages in one write transaction.
//
// Each message goes through ingest exactly as alone. What must not outlive a
// rollback waits in the batch context until the commit: vector index changes
// and the stored-ingestion count. The periodic consolidation is asked of the
// background worker after the commit, as one by one would ask after each.
#include <utility>
#include <variant>

#include "core/engine/batch_context.h"
#include "core/engine/engine.h"
#include "core/index/memory_index.h"

namespace nerivo {

thread_local MemoryEngine::BatchContext* MemoryEngine::batch_of_thread_ = nullptr;

MemoryEngine::BatchContext* MemoryEngine::current_batch() const {
  return batch_of_thread_ != nullptr && batch_of_thread_->engine == this ? batch_of_thread_ : nullptr;
}

void MemoryEngine::index_add(const Uuid& id, std::shared_ptr<const Embedding> vector) {
  if (BatchContext* batch = current_batch()) {
    batch->index_changes.emplace_back(id, std::move(vector));
    return;
  }
  index_->add(id, *vector);
}

void MemoryEngine::index_remove(const Uuid& id) {
  if (BatchContext* batch = current_batch()) {
    batch->index_changes.emplace_back(id, nullptr);
    return;
  }
  index_->remove(id);
}

void MemoryEngine::publish_batch(BatchContext& batch) {
  for (auto& [id, vector] : batch.index_changes) {
    if (vector) {
      index_->add(id, *vector);
    } else {
      index_->remove(id);
    }
  }
  if (!batch.single_message) stored_ingestions_.fetch_add(batch.stored, std::memory_order_relaxed);
}

uint64_t MemoryEngine::count_stored_ingestion() {
  BatchContext* batch = current_batch();
  if (batch != nullptr) ++batch->stored;
  if (batch == nullptr || batch->single_message)
    return stored_ingestions_.fetch_add(1, std::memory_order_relaxed) + 1;
  return stored_ingestions_.load(std::memory_order_relaxed) + batch->stored;
}

std::expected<std::vector<Uuid>, BatchFailure> MemoryEngine::ingest_many(
    std::span<const IngestMessage> messages, std::vector<bool>* stored_new) {
  if (stored_new != nullptr) stored_new->clear();
  std::vector<bool> fresh;
  fresh.reserve(stored_new != nullptr ? messages.size() : 0);
  std::vector<Uuid> ids;
  ids.reserve(messages.size());
  if (messages.empty()) return ids;

  BatchContext batch{this, {}, 0};
  BatchContext* const outer = batch_of_thread_;
  batch_of_thread_ = &batch;
  std::optional<size_t> failed_at;
  Status written = store_->write_transaction([&]() -> Status {
    for (size_t i = 0; i < messages.size(); ++i) {
      const IngestMessage& m = messages[i];
      std::optional<std::string_view> user;
      if (m.user_id) user = *m.user_id;
      const uint64_t stored_before = batch.stored;
      auto record = ingest_steps(m.text, m.channel, user, m.salience, m.embedding, nullptr,
                                 m.metadata.empty() ? nullptr : &m.metadata, m.timestamp);
      if (!record) {
        failed_at = i;
        return fail(record.error());
      }
      ids.push_back(record->id);
      // A duplicate returns the stored memory without counting an ingestion.
      if (stored_new != nullptr) fresh.push_back(batch.stored != stored_before);
    }
    return {};
  });
  batch_of_thread_ = outer;
  if (!written) return std::unexpected(BatchFailure{failed_at, written.error()});

  publish_batch(batch);
  // Results computed by other threads during the batch saw none of it.
  advance_retrieval_generation();
  if (stored_new != nullptr) *stored_new = std::move(fresh);
  if (batch.cycle_due) request_cycle();
  return ids;
}

}  // namespace nerivo
