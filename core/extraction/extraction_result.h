// What the fact extractor reads out of one message.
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

// Facts and preferences are in the order the rules produced them.
struct ExtractionResult {
  std::vector<ExtractedFact> facts;
  std::vector<ExtractedPreference> preferences;
  Durability durability = Durability::Normal;
};

}  // namespace nerivo
