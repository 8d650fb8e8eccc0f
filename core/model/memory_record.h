// The memory record and its parts: the unit the system stores and retrieves.
// Plain value types; encodings live in memory_json.h and embedding_blob.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util/time.h"
#include "core/util/uuid.h"

namespace nerivo {

enum class MemoryTier { Working, Episodic, Semantic, Procedural, Archived };

// "working", "episodic", ...; parsing is exact and case-sensitive.
std::string_view tier_text(MemoryTier tier);
std::optional<MemoryTier> parse_tier(std::string_view text);

namespace content {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Fact {
  std::string subject, predicate, object;
  bool operator==(const Fact&) const = default;
};
struct Preference {
  std::string key, value;
  float confidence = 0;
  bool operator==(const Preference&) const = default;
};
struct Relationship {
  Uuid person_a, person_b;
  std::string relation;
  bool operator==(const Relationship&) const = default;
};
struct Pattern {
  std::string trigger;
  std::vector<std::string> actions;
  uint32_t frequency = 0;
  bool operator==(const Pattern&) const = default;
};
struct Event {
  std::string title;
  Timestamp start{};
  std::optional<Timestamp> end;
  bool operator==(const Event&) const = default;
};
}  // namespace content

// Alternative order is the variant order of the encodings.
using MemContent = std::variant<content::Text, content::Fact, content::Preference,
                                content::Relationship, content::Pattern, content::Event>;

enum class Durability { Normal, Temporary, Permanent };

struct TemporalInfo {
  std::optional<Timestamp> event_time;
  Timestamp ingestion_time{};
  Timestamp last_accessed{};
  uint32_t access_count = 0;
  std::optional<std::string> relevance_schedule;
  Durability durability = Durability::Normal;
  bool operator==(const TemporalInfo&) const = default;
};

struct MemSource {
  std::string channel;
  std::optional<Uuid> identity_id;
  std::optional<std::string> chat_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> message_id;
  bool operator==(const MemSource&) const = default;
};

struct Salience {
  float base_score = 0;
  float emotional_weight = 0;
  float access_boost = 0;
  float decay_factor = 0;
  float effective_score = 0;
  bool operator==(const Salience&) const = default;
};

struct PrivacyLevel {
  enum class Kind { Private, Shared, Public };
  Kind kind = Kind::Private;
  std::string scope;  // only for Shared
  bool operator==(const PrivacyLevel&) const = default;
};

enum class LinkRelation { RelatedTo, Supports, Contradicts, Supersedes, PartOf, CausedBy, LeadsTo };

// "RelatedTo", "PartOf", ...: the JSON form.
std::string_view link_relation_name(LinkRelation r);
std::optional<LinkRelation> parse_link_relation_name(std::string_view text);
// "related_to", "part_of", ...: the links-table form. Unknown text reads as RelatedTo.
std::string_view link_relation_column_text(LinkRelation r);
LinkRelation parse_link_relation_column_text(std::string_view text);

struct MemLink {
  Uuid target_id;
  LinkRelation relation = LinkRelation::RelatedTo;
  float strength = 0;
  bool operator==(const MemLink&) const = default;
};

using Embedding = std::vector<float>;

// Metadata values are kept as compact JSON text, since they may be any JSON.
using Metadata = std::map<std::string, std::string>;

struct MemoryRecord {
  Uuid id;
  MemoryTier tier = MemoryTier::Episodic;
  MemContent content;
  // Shared so that copies of a record (cache, results) share one vector.
  std::shared_ptr<const Embedding> embedding;
  TemporalInfo temporal;
  MemSource source;
  Salience salience;
  PrivacyLevel privacy;
  std::vector<MemLink> links;
  std::vector<std::string> tags;
  Metadata metadata;
  std::optional<std::string> content_hash;
  std::optional<std::string> namespace_;  // "namespace" is a keyword
};

using SharedRecord = std::shared_ptr<const MemoryRecord>;

// A memory belongs to the person in its source; one without a person is
// shared. Without a person asking, everything is visible.
inline bool visible_to(const MemoryRecord& record, const std::optional<Uuid>& person) {
  return !person || !record.source.identity_id || *record.source.identity_id == *person;
}

}  // namespace nerivo
