#include "core/context/context_builder.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/util/text.h"

namespace nerivo {
namespace {

constexpr uint64_t kMaxBytes = std::numeric_limits<uint64_t>::max();
// The second pass runs only when the first left more than this unused.
constexpr uint64_t kRedistributeAbove = 100;
constexpr size_t kMinWordsForNearDuplicate = 3;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMaxBytes - b ? kMaxBytes : a + b; }

// A float byte count truncated to whole bytes. With a saturated budget the
// product reaches 2^64, which no uint64_t holds: that is "no limit" too.
uint64_t truncate_bytes(float bytes) {
  if (!(bytes > 0)) return 0;
  if (bytes >= 18446744073709551616.0f) return kMaxBytes;
  return static_cast<uint64_t>(bytes);
}

// The distinct words of a key, into `words`. Keys hold single blanks between
// words and none at either end, so splitting at blanks is splitting at white
// space.
void distinct_words(std::string_view key, std::vector<std::string_view>& words) {
  words.clear();
  size_t start = 0;
  while (start < key.size()) {
    size_t end = key.find(' ', start);
    if (end == std::string_view::npos) end = key.size();
    if (end > start) words.push_back(key.substr(start, end - start));
    start = end + 1;
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
}

// shared / smaller > 0.8, kept in integers so that exactly 0.8 (4 of 5,
// 8 of 10, ...) never passes through a rounding.
bool overlap_exceeds(size_t shared, size_t smaller) { return 5 * shared > 4 * smaller; }

// The keys of the lines a section has taken so far, indexed by word so that a
// candidate is compared only with keys it shares a word with: a section given
// an unlimited budget may take thousands of lines.
class TakenKeys {
 public:
  // Remembers the key and answers true, unless it equals or nearly
  // duplicates a key already taken.
  bool take(std::string key) {
    if (exact_.contains(key)) return false;
    // Stored first so that the word views point into the lasting copy; a
    // deque never moves its elements.
    const std::string& stored = keys_.emplace_back(std::move(key));
    distinct_words(stored, words_);
    if (words_.size() < kMinWordsForNearDuplicate) {
      exact_.insert(stored);
      return true;
    }
    if (near_duplicate_of_taken()) {
      keys_.pop_back();
      return false;
    }
    exact_.insert(stored);
    const auto id = static_cast<uint32_t>(sizes_.size());
    sizes_.push_back(words_.size());
    shared_.push_back(0);
    for (std::string_view word : words_) postings_[word].push_back(id);
    return true;
  }

 private:
  bool near_duplicate_of_taken() {
    touched_.clear();
    for (std::string_view word : words_) {
      auto it = postings_.find(word);
      if (it == postings_.end()) continue;
      for (uint32_t id : it->second) {
        if (shared_[id]++ == 0) touched_.push_back(id);
      }
    }
    bool duplicate = false;
    for (uint32_t id : touched_) {
      if (!duplicate && overlap_exceeds(shared_[id], std::min(words_.size(), sizes_[id])))
        duplicate = true;
      shared_[id] = 0;
    }
    return duplicate;
  }

  std::deque<std::string> keys_;
  std::unordered_set<std::string_view> exact_;
  // Only keys of at least 3 distinct words can be near-duplicates.
  std::unordered_map<std::string_view, std::vector<uint32_t>> postings_;
  std::vector<size_t> sizes_;                // distinct words of each indexed key
  std::vector<uint32_t> shared_;             // scratch: words shared with the candidate
  std::vector<uint32_t> touched_;            // scratch: ids with a non-zero count
  std::vector<std::string_view> words_;      // scratch: the candidate's words
};

// Not-a-number counts as the lowest priority, which keeps the order strict.
float sort_priority(float p) { return std::isnan(p) ? -std::numeric_limits<float>::infinity() : p; }

std::vector<const ContextItem*> display_order(const ContextSection& section) {
  std::vector<const ContextItem*> order;
  order.reserve(section.items.size());
  for (const ContextItem& item : section.items) order.push_back(&item);
  if (!section.keep_order && !section.sifted) {
    std::stable_sort(order.begin(), order.end(), [](const ContextItem* a, const ContextItem* b) {
      return sort_priority(a->priority) > sort_priority(b->priority);
    });
  }
  return order;
}

// One section's rendering, which can carry on with a larger allocation: what
// is taken before the first line that does not fit is the same whatever the
// allocation, so a larger one only adds lines after it. The second pass of
// the budget sharing thus costs only its new lines.
class SectionRenderer {
 public:
  explicit SectionRenderer(const ContextSection& section)
      : order_(display_order(section)),
        sifted_(section.sifted),
        more_(section.more),
        text_(section.title) {}

  void fill(uint64_t allocation) {
    for (; next_ < order_.size() || pull(); ++next_) {
      const std::string& line = order_[next_]->line;
      // The first line that does not fit ends the section, even when a
      // shorter one further down would fit: lower lines never jump the queue.
      if (text_.size() + std::max<uint64_t>(line.size(), order_[next_]->room) > allocation) return;
      if (sifted_ || taken_.take(context_line_key(line))) {
        text_ += line;
        any_ = true;
      }
    }
  }

  // The title and the lines taken, or nothing when no line was taken.
  size_t size() const { return any_ ? text_.size() : 0; }
  void append_to(std::string& out) const {
    if (any_) out += text_;
  }

 private:
  // Asks the section's source for its next lines; false when it has none.
  bool pull() {
    while (more_) {
      batch_.clear();
      if (!more_(batch_)) more_ = nullptr;
      for (ContextItem& item : batch_) order_.push_back(&pulled_.emplace_back(std::move(item)));
      if (!batch_.empty()) return true;
    }
    return false;
  }

  std::vector<const ContextItem*> order_;
  bool sifted_;
  std::function<bool(std::vector<ContextItem>&)> more_;
  std::deque<ContextItem> pulled_;  // a deque never moves its elements: order_ points into it
  std::vector<ContextItem> batch_;
  size_t next_ = 0;
  std::string text_;
  TakenKeys taken_;
  bool any_ = false;
};

}  // namespace

class LineSifter::Keys : public TakenKeys {};

LineSifter::LineSifter() : keys_(std::make_unique<Keys>()) {}
LineSifter::~LineSifter() = default;
LineSifter::LineSifter(LineSifter&&) noexcept = default;
LineSifter& LineSifter::operator=(LineSifter&&) noexcept = default;

void LineSifter::add(ContextItem item, std::vector<ContextItem>& kept) {
  std::string key = context_line_key(item.line);
  if (!keys_->take(std::move(key))) return skip(item);
  keep(std::move(item), kept);
}

void LineSifter::add(const ContextItem& item, std::string_view key, std::vector<ContextItem>& kept) {
  if (!keys_->take(std::string(key))) return skip(item);
  keep(item, kept);
}

void LineSifter::keep(ContextItem item, std::vector<ContextItem>& kept) {
  item.room = skipped_room_;
  skipped_room_ = 0;
  kept.push_back(std::move(item));
}

ContextSection make_context_section(ContextSectionKind kind) {
  switch (kind) {
    case ContextSectionKind::UserProfile: return {"\n## User Profile\n", 25.0f, false, {}, false, {}};
    case ContextSectionKind::KnownFacts: return {"\n## Known Facts\n", 25.0f, false, {}, false, {}};
    case ContextSectionKind::ConversationPartner:
      return {"\n## Current Conversation Partner\n", 10.0f, false, {}, false, {}};
    case ContextSectionKind::RecentContext: return {"\n## Recent Context\n", 20.0f, true, {}, false, {}};
    case ContextSectionKind::ActivePatterns: return {"\n## Active Patterns\n", 10.0f, false, {}, false, {}};
    case ContextSectionKind::Beliefs: return {"\n## Beliefs\n", 10.0f, false, {}, false, {}};
  }
  return {};
}

uint64_t context_byte_budget(uint64_t max_tokens) {
  return max_tokens > kMaxBytes / 4 ? kMaxBytes : max_tokens * 4;
}

std::string context_line_key(std::string_view line) {
  std::string key;
  key.reserve(line.size());
  bool blank_pending = false;
  auto start_word = [&] {
    if (blank_pending && !key.empty()) key += ' ';
    blank_pending = false;
  };
  size_t pos = 0;
  while (pos < line.size()) {
    const auto byte = static_cast<unsigned char>(line[pos]);
    if (byte < 0x80) {
      if (byte >= 'A' && byte <= 'Z') {
        start_word();
        key += static_cast<char>(byte + ('a' - 'A'));
      } else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
        start_word();
        key += static_cast<char>(byte);
      } else {
        blank_pending = true;
      }
      ++pos;
      continue;
    }
    const DecodedChar d = decode_utf8(line, pos);
    if (is_alphanumeric(d.cp)) {
      start_word();
      // One character at a time: no context-dependent mapping (a capital
      // sigma is always σ here, never the final form).
      key += to_lower(line.substr(pos, d.len));
    } else {
      blank_pending = true;
    }
    pos += d.len;
  }
  return key;
}

bool keys_near_duplicate(std::string_view a, std::string_view b) {
  std::vector<std::string_view> wa, wb;
  distinct_words(a, wa);
  distinct_words(b, wb);
  if (wa.size() < kMinWordsForNearDuplicate || wb.size() < kMinWordsForNearDuplicate) return false;
  size_t shared = 0;
  for (auto i = wa.begin(), j = wb.begin(); i != wa.end() && j != wb.end();) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++shared, ++i, ++j;
    }
  }
  return overlap_exceeds(shared, std::min(wa.size(), wb.size()));
}

std::string render_context_section(const ContextSection& section, uint64_t allocation) {
  SectionRenderer renderer(section);
  renderer.fill(allocation);
  std::string out;
  renderer.append_to(out);
  return out;
}

std::string assemble_context(const std::vector<ContextSection>& sections, uint64_t budget_bytes) {
  const uint64_t header = kContextHeader.size();
  const uint64_t shared_budget = budget_bytes > header ? budget_bytes - header : 0;

  struct Placed {
    float weight;
    SectionRenderer renderer;
    uint64_t allocation = 0;
  };
  std::vector<Placed> placed;
  placed.reserve(sections.size());  // a renderer's keys are views into its own strings: no moves
  float total_weight = 0;
  for (const ContextSection& section : sections) {
    if (section.items.empty()) continue;
    placed.push_back(Placed{section.weight, SectionRenderer(section), 0});
    total_weight += section.weight;
  }

  std::string block(kContextHeader);
  if (!placed.empty() && total_weight != 0) {
    uint64_t unused = 0;
    for (Placed& p : placed) {
      p.allocation = truncate_bytes(p.weight / total_weight * static_cast<float>(shared_budget));
      p.renderer.fill(p.allocation);
      const uint64_t rendered = p.renderer.size();
      const uint64_t left = rendered == 0            ? p.allocation
                            : p.allocation > rendered ? p.allocation - rendered
                                                      : 0;
      unused = saturating_add(unused, left);
    }
    // Each section may grow into its share of what the first pass left; a
    // larger allocation never shortens a rendering, so the longer one is
    // always the one kept.
    if (unused > kRedistributeAbove) {
      const uint64_t extra = unused / placed.size();
      for (Placed& p : placed) p.renderer.fill(saturating_add(extra, p.allocation));
    }
    for (const Placed& p : placed) p.renderer.append_to(block);
  }

  if (block.size() > budget_bytes) {
    // Cut after the last line break within the budget, so no line is shown
    // half; the header alone has none, and is then cut at the byte.
    size_t cut = budget_bytes;
    if (budget_bytes > 0) {
      const size_t line_break = block.rfind('\n', budget_bytes - 1);
      if (line_break != std::string::npos) cut = line_break + 1;
    }
    block.resize(cut);
    block += kContextTruncationMark;
  }
  return block;
}

}  // namespace nerivo
