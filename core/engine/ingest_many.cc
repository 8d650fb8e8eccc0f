// MemoryEngine::ingest_many: many messages in one write transaction.
//
// Each message goes through ingest exactly as alone, inside one write scope:
// vector index changes and the stored-ingestion count wait in it until the
// commit. The periodic consolidation is asked of the background worker after
// the commit, as one by one would ask after each.
#include <utility>

#include "core/engine/engine.h"
#include "core/engine/write_scope.h"

namespace nerivo {

std::expected<std::vector<Uuid>, BatchFailure> MemoryEngine::ingest_many(
    std::span<const IngestMessage> messages, std::vector<bool>* stored_new) {
  if (stored_new != nullptr) stored_new->clear();
  std::vector<bool> fresh;
  fresh.reserve(stored_new != nullptr ? messages.size() : 0);
  std::vector<Uuid> ids;
  ids.reserve(messages.size());
  if (messages.empty()) return ids;

  auto scope = WriteScope::begin(*this);
  if (!scope) return std::unexpected(BatchFailure{std::nullopt, scope.error()});
  for (size_t i = 0; i < messages.size(); ++i) {
    const IngestMessage& m = messages[i];
    std::optional<std::string_view> user;
    if (m.user_id) user = *m.user_id;
    const uint64_t stored_before = scope->stored();
    auto record = ingest_steps(*scope, m.text, m.channel, user, m.salience, m.embedding, nullptr,
                               m.metadata.empty() ? nullptr : &m.metadata, m.timestamp);
    if (!record) return std::unexpected(BatchFailure{i, record.error()});
    ids.push_back(record->id);
    // A duplicate returns the stored memory without counting an ingestion.
    if (stored_new != nullptr) fresh.push_back(scope->stored() != stored_before);
  }
  if (Status committed = scope->commit(); !committed)
    return std::unexpected(BatchFailure{std::nullopt, committed.error()});

  // Results computed by other threads during the batch saw none of it.
  advance_retrieval_generation();
  if (stored_new != nullptr) *stored_new = std::move(fresh);
  if (scope->cycle_due()) request_cycle();
  return ids;
}

}  // namespace nerivo
