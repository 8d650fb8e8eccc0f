// MemoryEngine::get_context: the memory block for a language model's prompt.
// The reads happen here; the lines and the budget live in core/context/.
#include "core/context/context_builder.h"
#include "core/context/context_lines.h"
#include "core/engine/engine.h"
#include "core/util/try.h"

namespace nerivo {

namespace {
constexpr uint64_t kSemanticRead = 10000;
constexpr uint64_t kRecentRead = 10;
constexpr uint32_t kMinPatternFrequency = 3;
constexpr float kPolarizedBelief = 0.8f;
}  // namespace

Result<std::string> MemoryEngine::get_context(uint64_t max_tokens,
                                              std::optional<std::string_view> channel,
                                              std::optional<Uuid> person_id) {
  NERIVO_RETURN_IF_ERROR(warm_up());
  const uint64_t budget = context_byte_budget(max_tokens);

  std::vector<ContextSection> sections;
  for (ContextSectionKind kind :
       {ContextSectionKind::UserProfile, ContextSectionKind::KnownFacts,
        ContextSectionKind::ConversationPartner, ContextSectionKind::RecentContext,
        ContextSectionKind::ActivePatterns, ContextSectionKind::Beliefs}) {
    sections.push_back(make_context_section(kind));
  }
  auto section = [&](ContextSectionKind kind) -> ContextSection& {
    return sections[static_cast<size_t>(kind)];
  };

  // With a person, every section reads only what they own and what is shared.
  auto semantic =
      person_id ? store_->list_visible_by_tier(MemoryTier::Semantic, *person_id, kSemanticRead, true)
                : store_->list_by_tier_ordered_by_ingestion(MemoryTier::Semantic, kSemanticRead);
  if (!semantic) return fail(semantic.error());
  // Facts say "User" for whoever stated them: they are shown under their
  // owner's name. A name that cannot be read leaves the placeholder.
  OwnerNames names;
  auto learn_names = [&](const std::vector<SharedRecord>& records) {
    for (const SharedRecord& record : records) {
      const auto& owner = record->source.identity_id;
      if (!owner || names.contains(*owner)) continue;
      auto person = store_->get_person(*owner);
      names.emplace(*owner, person && *person ? (*person)->display_name : std::string());
    }
  };
  learn_names(*semantic);
  add_semantic_items(*semantic, section(ContextSectionKind::UserProfile),
                     section(ContextSectionKind::KnownFacts), names, person_id);

  // The partner is a courtesy: an unknown person or a failed read leaves the
  // section out and the rest of the block stands.
  if (person_id) {
    auto person = store_->get_person(*person_id);
    if (person && *person) {
      if (auto memories = store_->list_by_identity(*person_id)) {
        // What they said, not what was read out of it: their facts and
        // preferences have sections of their own.
        std::erase_if(*memories, [](const SharedRecord& r) {
          return std::holds_alternative<content::Fact>(r->content) ||
                 std::holds_alternative<content::Preference>(r->content);
        });
        add_partner_items(**person, *memories, section(ContextSectionKind::ConversationPartner));
      }
    }
  }

  auto recent =
      person_id
          ? (channel ? store_->list_visible_by_channel(*channel, *person_id, kRecentRead)
                     : store_->list_visible_by_tier(MemoryTier::Episodic, *person_id, kRecentRead, true))
          : (channel ? store_->list_by_channel(*channel, kRecentRead)
                     : store_->list_by_tier_ordered_by_ingestion(MemoryTier::Episodic, kRecentRead));
  if (!recent) return fail(recent.error());
  learn_names(*recent);
  add_recent_items(*recent, section(ContextSectionKind::RecentContext), names);

  NERIVO_ASSIGN_OR_RETURN(auto patterns, store_->patterns_with_min_frequency(kMinPatternFrequency));
  add_pattern_items(patterns, section(ContextSectionKind::ActivePatterns));

  NERIVO_ASSIGN_OR_RETURN(auto beliefs, store_->polarized_beliefs(kPolarizedBelief));
  add_belief_items(beliefs, section(ContextSectionKind::Beliefs));

  return assemble_context(sections, budget);
}

}  // namespace nerivo
