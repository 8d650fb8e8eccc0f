// Relationship facts stated in an ingested message.
#include <algorithm>

#include "core/engine/engine.h"
#include "core/relationship/relationship_rules.h"

namespace nerivo {

void MemoryEngine::extract_relationships(std::string_view text, std::string_view channel) {
  MemSource source;
  source.channel = std::string(channel);
  for (const RelationshipEntry& e : relationship_entries(text)) {
    // Told about third persons, not by them: kept well below what the user
    // states about themself.
    float confidence = std::min(0.3f * e.confidence, 0.29f);
    (void)store_fact(e.subject, e.predicate, e.object, confidence, source, std::nullopt);
  }
}

}  // namespace nerivo
