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

// The relation seen from the other side: "manages" for "reports_to",
// symmetric relations for themselves. The relation itself when unknown.
std::string_view inverse_relation(std::string_view relation);

// One fact to store: subject <predicate> object.
struct RelationshipEntry {
  std::string subject;
  std::string predicate;
  std::string object;
  float confidence = 0;  // the rule's confidence, before any scaling for storage
  bool operator==(const RelationshipEntry&) const = default;
};

// The candidates of `text`, each followed by its inverse.
std::vector<RelationshipEntry> relationship_entries(std::string_view text);

}  // namespace nerivo
