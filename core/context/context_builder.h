// The memory block for a language model's prompt: sections of lines, a byte
// budget shared among them by weight, and the rendering that keeps each
// section's most important lines that fit while dropping near-duplicates.
//
// Everything here is pure: the engine gathers the items (context_lines.h) and
// hands the sections over; nothing reads the store. Sizes are UTF-8 bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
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
  // In a sifted section (below): the longest line skipped between the
  // previous line and this one. A line that does not fit ends its section
  // even when it would have been skipped, so the section must have room for
  // it too before this line is shown.
  uint64_t room = 0;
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
  // The items went through a LineSifter: in display order, free of
  // duplicates, each with its room. Shown as they are, none compared.
  bool sifted = false;
  // For a sifted section whose source is read a page at a time: `items` then
  // holds its first lines and each call appends the next ones, and answers
  // false once nothing is left. The section asks only while its allocation
  // reaches.
  std::function<bool(std::vector<ContextItem>&)> more;
};

// Drops, from lines given in display order, those a section would skip as
// equal to or nearly duplicating a line it showed before, whatever its
// allocation, and notes on each kept line the room its skipped predecessors
// need: a section of the kept lines renders as one of all the lines would,
// for any allocation, without comparing a line again. Lets a section's lines
// be sifted once and rendered many times.
class LineSifter {
 public:
  LineSifter();
  ~LineSifter();
  LineSifter(LineSifter&&) noexcept;
  LineSifter& operator=(LineSifter&&) noexcept;

  // Appends `item` to `kept` (with its room) unless it is to be skipped.
  void add(ContextItem item, std::vector<ContextItem>& kept);
  // The same for an item whose line's key (context_line_key) is known.
  void add(const ContextItem& item, std::string_view key, std::vector<ContextItem>& kept);
  // Notes an item known to be skipped (an earlier add of the same lines
  // skipped it), without comparing it again.
  void skip(const ContextItem& item) { skipped_room_ = std::max<uint64_t>(skipped_room_, item.line.size()); }
  // Appends an item known to be kept (an earlier add of the same lines kept
  // it) with its room, without comparing it. Its key is not remembered, so
  // a sifter that kept lines this way must not add() after them.
  void keep(ContextItem item, std::vector<ContextItem>& kept);

 private:
  class Keys;
  std::unique_ptr<Keys> keys_;
  uint64_t skipped_room_ = 0;  // the longest line skipped since the last kept one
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
