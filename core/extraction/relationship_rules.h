// Relationship extraction: statements about how two named people stand to
// each other ("Bob works for Alice", "Bob is Tom's brother", "张三和李四是同事").
// Names are taken as written; no person is looked up.
//
// Pure and total: any bytes accepted, never cut inside a character, safe
// from any thread. Storing the results is the engine's business.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/extraction/extraction_result.h"
#include "core/util/text_offsets.h"

namespace nerivo {

struct RelationshipCandidate {
  std::string name_a;
  std::string name_b;
  std::string relation;  // name_a <relation> name_b, e.g. "reports_to"
  float confidence = 0;
  bool operator==(const RelationshipCandidate&) const = default;
};

// Every candidate the rules find, in rule order; duplicates are kept.
std::vector<RelationshipCandidate> find_relationship_candidates(std::string_view text);
std::vector<RelationshipCandidate> find_relationship_candidates(const LoweredText& text);

// The relation seen from the other side: "manages" for "reports_to",
// symmetric relations for themselves. The relation itself when unknown.
std::string_view inverse_relation(std::string_view relation);

// The candidates of `text`, each followed by its inverse. extract_facts
// reads them with the facts, from the text it lower-cased once.
std::vector<RelationshipEntry> relationship_entries(std::string_view text);
std::vector<RelationshipEntry> relationship_entries(const LoweredText& text);

}  // namespace nerivo
