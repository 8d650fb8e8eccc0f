/*
 * Turns memory records into context lines: each add_* function writes one kind of record as a
 * bullet line ending in a line break, gives it a priority, and appends it to the section it is
 * handed, ready for assemble_context. Record text comes from the Summarise visitor over the
 * content variant, percentages from context_percent. A fact whose subject is "User" is written
 * under its owner's name wherever OwnerNames knows one, so the same fact reads alike in every
 * section. No state is kept between calls.
 */
#include "core/context/context_lines.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/retrieval/summary.h"
#include "core/util/text.h"
#include "core/util/time.h"

namespace nerivo {
namespace {

// Longer texts are cut at a character boundary to at most this many bytes, then marked with "...".
constexpr size_t kTextSummaryBytes = 300;
// Facts and preferences below this confidence are left out; not-a-number passes (at_least).
constexpr float kMinShownConfidence = 0.3f;
// These caps take items from the front of their spans, so the caller's order decides which ones
// are shown.
constexpr size_t kPartnerMemories = 3;
constexpr size_t kShownPatterns = 5;

// The threshold test written so that not-a-number passes, as a value that
// cannot be compared is not grounds to hide a line.
bool at_least(float value, float threshold) { return !(value < threshold); }

// ", " goes only between parts; an empty span appends nothing.
void append_joined(std::string& out, std::span<const std::string> parts) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
}

// Holds the whole variant because the fact case summarises through content_summary, which takes
// the variant rather than the alternative.
struct Summarise {
  const MemContent& whole;

  std::string operator()(const content::Text& c) const { return context_text_summary(c.text); }

  // "subject predicate object", the same as the retrieval summary.
  std::string operator()(const content::Fact&) const { return content_summary(whole); }

  // For example key "lang", value "en" and confidence 0.87 give "lang = en (87%)".
  std::string operator()(const content::Preference& c) const {
    std::string out = c.key;
    out.append(" = ").append(c.value).append(" (").append(context_percent(c.confidence));
    out += "%)";
    return out;
  }

  std::string operator()(const content::Relationship& c) const {
    return "Relationship: " + c.relation;
  }

  std::string operator()(const content::Pattern& c) const {
    std::string out = "Pattern: ";
    out.append(c.trigger).append(" -> ");
    append_joined(out, c.actions);
    out.append(" (").append(std::to_string(c.frequency)).append("x)");
    return out;
  }

  std::string operator()(const content::Event& c) const {
    return "Event: " + c.title + " at " + format_minute(c.start);
  }
};

// The owner's name when the record has an owner whose name is known.
const std::string* known_owner_name(const MemoryRecord& record, const OwnerNames& names) {
  // A record with no owner, or an owner whose name is unknown or empty, gives null, and callers
  // then fall back to the text as stored.
  if (!record.source.identity_id) return nullptr;
  auto it = names.find(*record.source.identity_id);
  return it == names.end() || it->second.empty() ? nullptr : &it->second;
}

}  // namespace

std::string context_percent(float fraction) {
  // Rounds half away from zero to a whole percent: 0.875 gives 87.5, then 88.
  const float rounded = std::round(fraction * 100.0f);
  if (std::isnan(rounded)) return "NaN";
  if (std::isinf(rounded)) return rounded > 0 ? "inf" : "-inf";
  // Rounding a small negative fraction gives -0, which to_chars would print as "-0".
  if (rounded == 0) return "0";  // also -0
  // The value is whole, so fixed notation with no decimals is exact.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<double>(rounded),
                                 std::chars_format::fixed, 0);
  if (ec != std::errc{}) return "NaN";  // cannot happen: 39 digits at most
  return std::string(buf, end);
}

std::string context_text_summary(std::string_view text) {
  // Texts within the limit are returned whole, without the mark.
  if (text.size() <= kTextSummaryBytes) return std::string(text);
  size_t cut = 0;
  // Steps one UTF-8 character at a time and stops before the first one that would pass the limit:
  // with a three-byte character at bytes 298 to 300, the cut stays at 298.
  while (cut < text.size()) {
    const size_t len = decode_utf8(text, cut).len;
    if (cut + len > kTextSummaryBytes) break;
    cut += len;
  }
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

std::string context_summary(const MemContent& content) {
  return std::visit(Summarise{content}, content);
}

void add_semantic_items(std::span<const SharedRecord> semantic, ContextSection& profile,
                        ContextSection& facts, const OwnerNames& names,
                        const std::optional<Uuid>& reader) {
  auto owner_name = [&](const MemoryRecord& record) { return known_owner_name(record, names); };
  for (const SharedRecord& record : semantic) {
    // The base score is the priority of both kinds of line; only facts are also filtered by it,
    // while preferences use their own confidence.
    const float score = record->salience.base_score;
    if (const auto* fact = std::get_if<content::Fact>(&record->content)) {
      if (!at_least(score, kMinShownConfidence)) continue;
      const std::string percent = context_percent(score);
      std::string line;
      line.reserve(24 + fact->subject.size() + fact->predicate.size() + fact->object.size() +
                   percent.size());
      // Only the literal subject "User" is replaced; any other subject is written as it stands.
      const std::string* name = fact->subject == "User" ? owner_name(*record) : nullptr;
      line.append("- ").append(name ? *name : fact->subject).append(" ");
      line.append(fact->predicate).append(" ");
      line.append(fact->object).append(" (confidence: ").append(percent);
      line += "%)\n";
      facts.items.push_back(ContextItem{score, std::move(line)});
    } else if (const auto* pref = std::get_if<content::Preference>(&record->content)) {
      if (!at_least(pref->confidence, kMinShownConfidence)) continue;
      const std::string percent = context_percent(pref->confidence);
      std::string line;
      line.reserve(24 + pref->key.size() + pref->value.size() + percent.size());
      line.append("- ");
      // The owner's name is prefixed only when the owner is not the reader; with no owner,
      // owner_name gives null and no prefix is written.
      if (record->source.identity_id != reader) {
        if (const std::string* name = owner_name(*record)) line.append(*name).append(": ");
      }
      line.append(pref->key).append(" = ").append(pref->value);
      line.append(" (confidence: ").append(percent);
      line += "%)\n";
      profile.items.push_back(ContextItem{score, std::move(line)});
    }
  }
}

void add_partner_items(const Person& person, std::span<const SharedRecord> memories,
                       ContextSection& partner) {
  // The fixed priorities rank name, relationship, interaction count and tags in that order; the
  // memory lines below rank among them by their base scores.
  partner.items.push_back(ContextItem{1.0f, "- Name: " + person.display_name + "\n"});
  if (!person.relationship_to_user.empty()) {
    partner.items.push_back(
        ContextItem{0.9f, "- Relationship: " + person.relationship_to_user + "\n"});
  }
  partner.items.push_back(
      ContextItem{0.5f, "- Interactions: " + std::to_string(person.interaction_count) + "\n"});
  if (!person.tags.empty()) {
    std::string line = "- Tags: ";
    append_joined(line, person.tags);
    line += "\n";
    partner.items.push_back(ContextItem{0.4f, std::move(line)});
  }
  for (const SharedRecord& record : memories.first(std::min(memories.size(), kPartnerMemories))) {
    // A fact of theirs reads under their name, as among the known facts.
    std::string summary;
    const auto* fact = std::get_if<content::Fact>(&record->content);
    // With an empty display name the fact falls back to its ordinary summary.
    if (fact != nullptr && fact->subject == "User" && !person.display_name.empty()) {
      summary = person.display_name + " " + fact->predicate + " " + fact->object;
    } else {
      summary = context_summary(record->content);
    }
    // The two-blank indent shows the memories as sub-items under the person's details.
    partner.items.push_back(ContextItem{record->salience.base_score, "  - " + summary + "\n"});
  }
}

void add_recent_items(std::span<const SharedRecord> recent, ContextSection& section,
                      const OwnerNames& names) {
  for (const SharedRecord& record : recent) {
    // The event's own time is shown when known, otherwise the time it was ingested.
    const Timestamp when = record->temporal.event_time.value_or(record->temporal.ingestion_time);
    std::string line = "- [";
    line.append(format_minute(when)).append("] ");
    // A fact read out of someone's message reads under their name here too,
    // so the block never shows the same fact once as "ann-42" and once as "User".
    const auto* fact = std::get_if<content::Fact>(&record->content);
    const std::string* name = fact != nullptr && fact->subject == "User"
                                  ? known_owner_name(*record, names)
                                  : nullptr;
    if (name != nullptr) {
      line.append(*name).append(" ").append(fact->predicate).append(" ").append(fact->object);
    } else {
      line.append(context_summary(record->content));
    }
    line += "\n";
    section.items.push_back(ContextItem{record->salience.base_score, std::move(line)});
  }
}

void add_pattern_items(std::span<const PatternRecord> patterns, ContextSection& section) {
  for (const PatternRecord& p : patterns.first(std::min(patterns.size(), kShownPatterns))) {
    std::string line = "- When \"";
    line.append(p.trigger).append("\": ");
    append_joined(line, p.actions);
    line.append(" (seen ").append(std::to_string(p.frequency)).append("x)\n");
    // The priority scales frequency down by 100: a pattern seen 250 times gets 2.5.
    section.items.push_back(ContextItem{static_cast<float>(p.frequency) / 100.0f, std::move(line)});
  }
}

void add_belief_items(std::span<const BeliefRecord> beliefs, ContextSection& section) {
  for (const BeliefRecord& b : beliefs) {
    std::string line = "- ";
    // Exactly 0.5, and not-a-number, read "unlikely".
    line.append(b.key).append(" (").append(b.probability > 0.5f ? "likely" : "unlikely");
    line.append(", ").append(context_percent(b.probability)).append("%)\n");
    // The priority is the distance from even odds, doubled: probabilities 0.9 and 0.1 both give
    // 0.8, and 0.5 gives 0.
    section.items.push_back(ContextItem{std::fabs(b.probability - 0.5f) * 2.0f, std::move(line)});
  }
}

}  // namespace nerivo
