// The memory block for a language model's prompt: sections of lines, a byte
// budget shared among them by weight, and the rendering that keeps each
// section's most important lines that fit while dropping near-duplicates.
//
// Everything here is pure: the engine gathers the items (context_lines.h) and
// hands the sections over; nothing reads the store. Sizes are UTF-8 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nerivo {

// Every block starts with this header; each section title brings its own
// leading line break.
inline constexpr std::string_view kContextHeader = "[Nerivo Memory Context]";
inline constexpr std::string_view kContextTruncationMark = "...[truncated]\n";

struct ContextItem {
  float priority = 0;
  std::string line;  // ends in a line break
};

// The six kinds of section, in their output order.
enum class ContextSectionKind {
  UserProfile,
  KnownFacts,
  ConversationPartner,
  RecentContext,
  ActivePatterns,
  Beliefs,
};

struct ContextSection {
  std::string_view title;  // with its leading and trailing line breaks
  float weight = 0;
  bool keep_order = false;  // false: items are shown highest priority first
  std::vector<ContextItem> items;
};

// An empty section of that kind with its fixed title, weight and ordering.
ContextSection make_context_section(ContextSectionKind kind);

// 4 bytes per token, saturating at the largest value rather than wrapping, so
// a huge token count means "no limit" instead of a tiny budget.
uint64_t context_byte_budget(uint64_t max_tokens);

// The key two lines are compared by: ASCII letters lower-cased, ASCII digits
// kept, other alphanumeric characters replaced by their full lower-case
// mapping (each on its own, without context), every run of anything else
// written as one blank; no blank at the start and none at the end.
std::string context_line_key(std::string_view line);

// Whether two keys share so many words that showing both adds nothing: both
// have at least 3 distinct words and more than 0.8 of the smaller set of
// distinct words occur in the larger. Equal keys are a separate test.
bool keys_near_duplicate(std::string_view a, std::string_view b);

// The section's title and the lines it keeps within `allocation` bytes, or ""
// when it keeps none (a bare title is never shown). Lines are taken in
// priority order (stable; a priority that is not a number sorts last) unless
// the section keeps its order; the first line that would overflow the
// allocation ends the section; a line whose key equals or nearly duplicates
// the key of a line already taken is skipped.
std::string render_context_section(const ContextSection& section, uint64_t allocation);

// The whole block for a byte budget B (context_byte_budget): the sections
// that have items share B minus the header by weight, in two passes (unused
// bytes of the first pass are handed out again when they exceed 100); when
// the result still runs over B it is cut after the last line break within B
// bytes and marked with kContextTruncationMark. `sections` may include empty
// ones; they are left out.
std::string assemble_context(const std::vector<ContextSection>& sections, uint64_t budget_bytes);

}  // namespace nerivo
