/*
 * Converts memory tiers and link relations to and from their text forms by indexing fixed tables
 * whose order matches the enum order, so an enum's integer value is its table position. Parsing
 * scans a table from the start and turns the matching position back into the enum.
 */
#include "core/model/memory_record.h"

#include <array>

namespace nerivo {
namespace {

// Entry order must match the MemoryTier declaration order, since tier_text indexes this table by
// the enum's value.
constexpr std::array<std::string_view, 5> kTierTexts = {"working", "episodic", "semantic",
                                                        "procedural", "archived"};

// Both relation tables follow LinkRelation order and must stay aligned with each other.
constexpr std::array<std::string_view, 7> kRelationNames = {
    "RelatedTo", "Supports", "Contradicts", "Supersedes", "PartOf", "CausedBy", "LeadsTo"};

constexpr std::array<std::string_view, 7> kRelationColumnTexts = {
    "related_to", "supports", "contradicts", "supersedes", "part_of", "caused_by", "leads_to"};

}  // namespace

std::string_view tier_text(MemoryTier tier) { return kTierTexts[static_cast<size_t>(tier)]; }

std::optional<MemoryTier> parse_tier(std::string_view text) {
  for (size_t i = 0; i < kTierTexts.size(); ++i)
    if (kTierTexts[i] == text) return static_cast<MemoryTier>(i);
  return std::nullopt;
}

std::string_view link_relation_name(LinkRelation r) {
  return kRelationNames[static_cast<size_t>(r)];
}

std::optional<LinkRelation> parse_link_relation_name(std::string_view text) {
  for (size_t i = 0; i < kRelationNames.size(); ++i)
    if (kRelationNames[i] == text) return static_cast<LinkRelation>(i);
  return std::nullopt;
}

std::string_view link_relation_column_text(LinkRelation r) {
  return kRelationColumnTexts[static_cast<size_t>(r)];
}

LinkRelation parse_link_relation_column_text(std::string_view text) {
  for (size_t i = 0; i < kRelationColumnTexts.size(); ++i)
    if (kRelationColumnTexts[i] == text) return static_cast<LinkRelation>(i);
  // Unlike the other parsers, unmatched column text falls back to RelatedTo instead of reporting
  // failure.
  return LinkRelation::RelatedTo;
}

}  // namespace nerivo
