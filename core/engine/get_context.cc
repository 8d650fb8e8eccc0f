// MemoryEngine::get_context: the memory block for a language model's prompt.
// The reads happen here; the lines and the budget live in core/context/.
#include "core/context/context_builder.h"
#include "core/context/context_lines.h"
#include "core/engine/engine.h"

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
  if (Status warmed = warm_up(); !warmed) return fail(warmed.error());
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

  auto semantic = store_->list_by_tier_ordered_by_ingestion(MemoryTier::Semantic, kSemanticRead);
  if (!semantic) return fail(semantic.error());
  add_semantic_items(*semantic, section(ContextSectionKind::UserProfile),
                     section(ContextSectionKind::KnownFacts));

  // The partner is a courtesy: an unknown person or a failed read leaves the
  // section out and the rest of the block stands.
  if (person_id) {
    auto person = store_->get_person(*person_id);
    if (person && *person) {
      if (auto memories = store_->list_by_identity(*person_id)) {
        add_partner_items(**person, *memories, section(ContextSectionKind::ConversationPartner));
      }
    }
  }

  auto recent = channel ? store_->list_by_channel(*channel, kRecentRead)
                        : store_->list_by_tier_ordered_by_ingestion(MemoryTier::Episodic,
                                                                    kRecentRead);
  if (!recent) return fail(recent.error());
  add_recent_items(*recent, section(ContextSectionKind::RecentContext));

  auto patterns = store_->patterns_with_min_frequency(kMinPatternFrequency);
  if (!patterns) return fail(patterns.error());
  add_pattern_items(*patterns, section(ContextSectionKind::ActivePatterns));

  auto beliefs = store_->polarized_beliefs(kPolarizedBelief);
  if (!beliefs) return fail(beliefs.error());
  add_belief_items(*beliefs, section(ContextSectionKind::Beliefs));

  return assemble_context(sections, budget);
}

}  // namespace nerivo
