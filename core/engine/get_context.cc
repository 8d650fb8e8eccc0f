// MemoryEngine::get_context: the memory block for a language model's prompt.
// The reads happen here; the lines and the budget live in core/context/.
#include "core/context/context_builder.h"
#include "core/context/context_lines.h"
#include "core/engine/engine.h"
#include "core/util/try.h"

#include <unordered_set>

namespace nerivo {

namespace {
constexpr uint64_t kSemanticRead = 10000;
constexpr uint64_t kRecentRead = 10;
constexpr uint32_t kMinPatternFrequency = 3;
constexpr float kPolarizedBelief = 0.8f;
constexpr size_t kOwnersReadOneByOne = 16;

// A fact or preference stated again and again by one owner is stored once
// per statement; each copy would make the same line at the same priority,
// which the rendering shows once at the first copy's place. Only that first
// copy is kept, so the lines, the names and the rendering cost what is
// distinct rather than what was repeated.
void drop_repeated_statements(RecordList& semantic) {
  std::unordered_set<std::string> seen;
  std::string key;
  // Each part with its length first, so no two different statements share a key.
  auto part = [&](std::string_view text) {
    const uint64_t n = text.size();
    key.append(reinterpret_cast<const char*>(&n), sizeof n).append(text);
  };
  auto number = [&](float value) { key.append(reinterpret_cast<const char*>(&value), sizeof value); };
  std::erase_if(semantic, [&](const SharedRecord& record) {
    const MemoryRecord& r = *record;
    key.clear();
    if (const auto* fact = std::get_if<content::Fact>(&r.content)) {
      key += 'f';
      part(fact->subject), part(fact->predicate), part(fact->object);
    } else if (const auto* pref = std::get_if<content::Preference>(&r.content)) {
      key += 'p';
      part(pref->key), part(pref->value), number(pref->confidence);
    } else {
      return false;  // shown by no section: left as it is
    }
    part(r.source.identity_id ? r.source.identity_id->to_string() : std::string());
    number(r.salience.base_score);
    return !seen.insert(key).second;
  });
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
  auto semantic =
      person_id ? store_->list_visible_by_tier(MemoryTier::Semantic, *person_id, kSemanticRead, true)
                : store_->list_by_tier_ordered_by_ingestion(MemoryTier::Semantic, kSemanticRead);
  if (!semantic) return fail(semantic.error());
  drop_repeated_statements(*semantic);
  // Facts say "User" for whoever stated them: they are shown under their
  // owner's name. A name that cannot be read leaves the placeholder. Many
  // owners are named from one read of everyone rather than one read each.
  OwnerNames names;
  std::vector<Uuid> owners;
  for (const SharedRecord& record : *semantic) {
    const auto& owner = record->source.identity_id;
    if (owner && names.try_emplace(*owner).second) owners.push_back(*owner);
  }
  auto everyone = owners.size() > kOwnersReadOneByOne ? store_->list_people()
                                                      : Result<std::vector<Person>>(std::vector<Person>{});
  if (owners.size() > kOwnersReadOneByOne && everyone) {
    for (const Person& p : *everyone)
      if (auto it = names.find(p.id); it != names.end()) it->second = p.display_name;
  } else {
    for (const Uuid& owner : owners) {
      auto person = store_->get_person(owner);
      if (person && *person) names[owner] = (*person)->display_name;
    }
  }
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
  add_recent_items(*recent, section(ContextSectionKind::RecentContext));

  NERIVO_ASSIGN_OR_RETURN(auto patterns, store_->patterns_with_min_frequency(kMinPatternFrequency));
  add_pattern_items(patterns, section(ContextSectionKind::ActivePatterns));

  NERIVO_ASSIGN_OR_RETURN(auto beliefs, store_->polarized_beliefs(kPolarizedBelief));
  add_belief_items(beliefs, section(ContextSectionKind::Beliefs));

  return assemble_context(sections, budget);
}

}  // namespace nerivo
