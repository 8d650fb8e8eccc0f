#include "core/extraction/extract_facts.h"

#include <algorithm>

#include "core/extraction/chinese_rules.h"
#include "core/extraction/cue_tables.h"
#include "core/extraction/durability.h"
#include "core/extraction/english_rules.h"
#include "core/extraction/relationship_rules.h"
#include "core/util/text_offsets.h"

namespace nerivo {
namespace {

template <size_t N>
bool starts_with_any(std::string_view text, const std::array<std::string_view, N>& cues) {
  return std::ranges::any_of(cues, [&](std::string_view cue) { return text.starts_with(cue); });
}

}  // namespace

ExtractionResult extract_facts(std::string_view raw) {
  LoweredText text(raw);
  ExtractionResult result;
  bool negated = starts_with_any(text.lower(), cues::kNegationEn) ||
                 starts_with_any(raw, cues::kNegationZh);
  if (!negated) {
    add_english_preferences(text, result.preferences);
    add_english_facts(text, result.facts);
    add_third_person_facts(text, result.facts);
    // Every Chinese cue holds 我; most messages lack it and skip both tables.
    ChineseCueFinder cues(raw);
    if (cues.find("我") != std::string_view::npos) {
      add_chinese_facts(cues, result.facts);
      add_chinese_preferences(cues, result.preferences);
    }
  }
  // The negation cues deny what the user says of themself ("I don't ..."),
  // not how two named people stand to each other.
  result.relationships = relationship_entries(text);
  result.durability = judge_durability(raw, text.lower());
  return result;
}

}  // namespace nerivo
