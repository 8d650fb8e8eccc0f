// Relationship facts stated in an ingested message.
#include <algorithm>

#include "core/engine/engine.h"
#include "core/engine/write_scope.h"
#include "core/extraction/relationship_rules.h"

namespace nerivo {

// Runs in its own write scope and returns nothing; if the scope cannot begin or commit, the facts
// are silently not kept.
void MemoryEngine::extract_relationships(std::string_view text, std::string_view channel,
                                         std::optional<Uuid> owner, std::optional<Uuid> origin,
                                         std::optional<Timestamp> said_at) {
  auto scope = WriteScope::begin(*this);
  if (!scope) return;
  store_relationships(*scope, relationship_entries(text), channel, owner, origin, said_at);
  if (scope->commit()) advance_retrieval_generation();
}

// Uses the caller's scope, so the facts join a larger transaction; a fact that fails to store is
// skipped and the rest continue.
void MemoryEngine::store_relationships(WriteScope& scope, std::span<const RelationshipEntry> entries,
                                       std::string_view channel, std::optional<Uuid> owner,
                                       std::optional<Uuid> origin,
                                       std::optional<Timestamp> said_at) {
  MemSource source;
  source.channel = std::string(channel);
  source.identity_id = owner;
  for (const RelationshipEntry& e : entries) {
    // Told about third persons, not by them: kept well below what the user
    // states about themself.
    float confidence = std::min(0.3f * e.confidence, 0.29f);
    // Example: e.confidence 0.9 gives 0.27; 1.0 gives 0.3, which the cap lowers to 0.29.
    auto stored =
        store_fact_in(scope, e.subject, e.predicate, e.object, confidence, source, std::nullopt, nullptr, said_at);
    // Links the fact to its origin as CausedBy only if both exist; a failed link insert is
    // ignored.
    if (stored && origin)
      (void)scope.store().insert_link(stored->id, MemLink{*origin, LinkRelation::CausedBy, 1.0f});
  }
}

}  // namespace nerivo
