// What the extractor reads out of one message.
#pragma once

#include <string>
#include <vector>

#include "core/model/memory_record.h"

namespace nerivo {

// subject is "User" except for facts about a third person, whose subject is
// a name taken from the text.
struct ExtractedFact {
  std::string subject;
  std::string predicate;
  std::string object;
  float confidence = 0;
  bool operator==(const ExtractedFact&) const = default;
};

struct ExtractedPreference {
  std::string key;
  std::string value;
  float confidence = 0;
  bool operator==(const ExtractedPreference&) const = default;
};

// A relationship between two named people, as one fact to store:
// subject <predicate> object (see relationship_rules.h).
struct RelationshipEntry {
  std::string subject;
  std::string predicate;
  std::string object;
  float confidence = 0;  // the rule's confidence, before any scaling for storage
  bool operator==(const RelationshipEntry&) const = default;
};

// Facts, preferences and relationships are in the order the rules produced
// them.
struct ExtractionResult {
  std::vector<ExtractedFact> facts;
  std::vector<ExtractedPreference> preferences;
  std::vector<RelationshipEntry> relationships;
  Durability durability = Durability::Normal;
};

}  // namespace nerivo
