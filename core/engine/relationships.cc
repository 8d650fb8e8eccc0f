// Relationship facts stated in an ingested message.
#include <algorithm>

#include "core/engine/engine.h"
#include "core/engine/write_scope.h"
#include "core/relationship/relationship_rules.h"

namespace nerivo {

void MemoryEngine::extract_relationships(std::string_view text, std::string_view channel,
                                         std::optional<Uuid> owner, std::optional<Uuid> origin,
                                         std::optional<Timestamp> said_at) {
  auto scope = WriteScope::begin(*this);
  if (!scope) return;
  extract_relationships_in(*scope, text, channel, owner, origin, said_at);
  if (scope->commit()) advance_retrieval_generation();
}

void MemoryEngine::extract_relationships_in(WriteScope& scope, std::string_view text,
                                            std::string_view channel, std::optional<Uuid> owner,
                                            std::optional<Uuid> origin,
                                            std::optional<Timestamp> said_at) {
  MemSource source;
  source.channel = std::string(channel);
  source.identity_id = owner;
  for (const RelationshipEntry& e : relationship_entries(text)) {
    // Told about third persons, not by them: kept well below what the user
    // states about themself.
    float confidence = std::min(0.3f * e.confidence, 0.29f);
    auto stored =
        store_fact_in(scope, e.subject, e.predicate, e.object, confidence, source, std::nullopt, nullptr, said_at);
    if (stored && origin)
      (void)scope.store().insert_link(stored->id, MemLink{*origin, LinkRelation::CausedBy, 1.0f});
  }
}

}  // namespace nerivo
