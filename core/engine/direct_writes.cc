// store_fact and store_preference: one Semantic memory per call, written as
// given. Duplicates, superseding and people are the callers' business.
// A stored memory can change any retrieval answer, so each committed success
// moves the retrieval generation on (inside an ingestion, its commit does).
#include <utility>

#include "core/engine/engine.h"
#include "core/engine/write_scope.h"
#include "core/index/memory_index.h"
#include "core/model/new_memory.h"
#include "core/model/salience.h"
#include "core/util/try.h"

namespace nerivo {

namespace {

// Facts and preferences keep the time of the message they were read from:
// recency and decay start there, as they do for the message itself. The
// confidence becomes the salience.
MemoryRecord semantic_record(MemContent content, float confidence, MemSource source,
                             std::shared_ptr<const Embedding> embedding,
                             std::optional<Timestamp> said_at) {
  return build_memory_record(NewMemory{.tier = MemoryTier::Semantic,
                                       .content = std::move(content),
                                       .source = std::move(source),
                                       .score = clamp_unit_score(confidence),
                                       .embedding = std::move(embedding),
                                       .durability = Durability::Normal,
                                       .said_at = said_at},
                             now_utc());
}

}  // namespace

Result<MemoryRecord> MemoryEngine::store_fact(std::string_view subject, std::string_view predicate,
                                              std::string_view object, float confidence,
                                              const MemSource& source,
                                              std::optional<Embedding> embedding,
                                              const Metadata* metadata,
                                              std::optional<Timestamp> said_at) {
  NERIVO_ASSIGN_OR_RETURN(auto scope, WriteScope::begin(*this));
  auto record = store_fact_in(scope, subject, predicate, object, confidence, source,
                              std::move(embedding), metadata, said_at);
  if (!record) return record;
  NERIVO_RETURN_IF_ERROR(scope.commit());
  advance_retrieval_generation();
  return record;
}

Result<MemoryRecord> MemoryEngine::store_preference(std::string_view key, std::string_view value,
                                                    float confidence, std::optional<Uuid> owner,
                                                    const Metadata* metadata,
                                                    std::optional<Timestamp> said_at) {
  NERIVO_ASSIGN_OR_RETURN(auto scope, WriteScope::begin(*this));
  auto record = store_preference_in(scope, key, value, confidence, owner, metadata, said_at);
  if (!record) return record;
  NERIVO_RETURN_IF_ERROR(scope.commit());
  advance_retrieval_generation();
  return record;
}

Result<MemoryRecord> MemoryEngine::store_fact_in(WriteScope& scope, std::string_view subject,
                                                 std::string_view predicate,
                                                 std::string_view object, float confidence,
                                                 const MemSource& source,
                                                 std::optional<Embedding> embedding,
                                                 const Metadata* metadata,
                                                 std::optional<Timestamp> said_at) {
  std::shared_ptr<const Embedding> vector;
  if (embedding) vector = std::make_shared<const Embedding>(std::move(*embedding));
  MemoryRecord record = semantic_record(
      content::Fact{std::string(subject), std::string(predicate), std::string(object)}, confidence,
      source, std::move(vector), said_at);
  if (metadata != nullptr) record.metadata = *metadata;
  NERIVO_RETURN_IF_ERROR(scope.store().insert_memory(record));
  // The memory is stored either way; the index may refuse a vector of
  // another dimension, which it reports itself.
  if (record.embedding) scope.add_vector(record.id, record.embedding);
  return record;
}

Result<MemoryRecord> MemoryEngine::store_preference_in(WriteScope& scope, std::string_view key,
                                                       std::string_view value, float confidence,
                                                       std::optional<Uuid> owner,
                                                       const Metadata* metadata,
                                                       std::optional<Timestamp> said_at) {
  MemSource source;
  source.channel = "system";
  source.identity_id = owner;
  MemoryRecord record = semantic_record(
      content::Preference{std::string(key), std::string(value), confidence}, confidence,
      std::move(source), nullptr, said_at);
  if (metadata != nullptr) record.metadata = *metadata;
  NERIVO_RETURN_IF_ERROR(scope.store().insert_memory(record));
  return record;
}

}  // namespace nerivo
