// MemoryEngine::get_context: the memory block for a language model's prompt.
// The reads happen here; the lines and the budget live in core/context/.
#include <algorithm>

#include "core/context/context_builder.h"
#include "core/context/context_lines.h"
#include "core/engine/context_cache.h"
#include "core/engine/engine.h"
#include "core/util/try.h"

namespace nerivo {

namespace {
constexpr uint64_t kSemanticRead = 10000;
constexpr uint64_t kRecentRead = 10;
constexpr uint32_t kMinPatternFrequency = 3;
constexpr float kPolarizedBelief = 0.8f;
// Readers whose lines are kept at once (the newest used).
constexpr size_t kCachedReaders = 8;

// Facts say "User" for whoever stated them: they are shown under their
// owner's name. A name that cannot be read leaves the placeholder.
void learn_names(Storage& store, std::span<const SharedRecord> records, OwnerNames& names) {
  for (const SharedRecord& record : records) {
    const auto& owner = record->source.identity_id;
    if (!owner || names.contains(*owner)) continue;
    auto person = store.get_person(*owner);
    names.emplace(*owner, person && *person ? (*person)->display_name : std::string());
  }
}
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
  // Facts and preferences come from the reader's copy of the newest Semantic
  // memories (context_cache.h), brought up to date under a stamp taken
  // before reading.
  NERIVO_ASSIGN_OR_RETURN(const ChangeStamp stamp, freshness_.stamp());
  std::unique_ptr<ContextWindow> lines;
  {
    MutexLock lock(context_lines_mu_);
    auto it = std::ranges::find_if(context_lines_,
                                   [&](const auto& entry) { return entry->reader() == person_id; });
    if (it != context_lines_.end()) {
      lines = std::move(*it);
      context_lines_.erase(it);
    }
  }
  if (!lines) lines = std::make_unique<ContextWindow>(person_id, kSemanticRead);
  NERIVO_RETURN_IF_ERROR(lines->bring_up_to_date(*store_, stamp));
  // A section exists only with a line.
  for (auto [kept, kind] : {std::pair{&lines->preferences(), ContextSectionKind::UserProfile},
                            std::pair{&lines->facts(), ContextSectionKind::KnownFacts}}) {
    ContextSection& shown = section(kind);
    shown.items = *kept;
    shown.sifted = true;
  }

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
  learn_names(*store_, *recent, lines->names());
  add_recent_items(*recent, section(ContextSectionKind::RecentContext), lines->names());

  NERIVO_ASSIGN_OR_RETURN(auto patterns, store_->patterns_with_min_frequency(kMinPatternFrequency));
  add_pattern_items(patterns, section(ContextSectionKind::ActivePatterns));

  NERIVO_ASSIGN_OR_RETURN(auto beliefs, store_->polarized_beliefs(kPolarizedBelief));
  add_belief_items(beliefs, section(ContextSectionKind::Beliefs));

  std::string block = assemble_context(sections, budget);
  {
    MutexLock lock(context_lines_mu_);
    if (context_lines_.size() >= kCachedReaders) context_lines_.erase(context_lines_.begin());
    context_lines_.push_back(std::move(lines));
  }
  return block;
}

}  // namespace nerivo
