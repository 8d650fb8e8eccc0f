// How extraction rules turn the text after a cue into a value: cutting at the
// first stop, trimming trailing punctuation and particles, capitalising, and
// the two ways Chinese cues locate their value. Results are views into the
// argument (capitalise excepted) and never end inside a character.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace nerivo {

// Up to the first of "\n!,.;?" or " and ", whichever comes first.
std::string_view latin_cut(std::string_view rest);
// Trim white space, drop trailing ".,!?;" characters, trim again.
std::string_view latin_clean(std::string_view text);
// The usual value of an English rule: latin_clean(latin_cut(rest)).
inline std::string_view latin_value(std::string_view rest) { return latin_clean(latin_cut(rest)); }

// Up to the first Chinese stop (line feed, ASCII "!,.?", and "！，；？、。").
std::string_view chinese_cut(std::string_view rest);
// Trim white space, drop trailing sentence marks and the particles
// 了的呢啊吧, trim again.
std::string_view chinese_clean(std::string_view text);

// Finds cue phrases in one text. Every Chinese cue of the rules holds 我 and
// a message has few of them, so their positions are found once and a cue
// starting with 我 is only compared there.
class ChineseCueFinder {
 public:
  explicit ChineseCueFinder(std::string_view text);
  std::string_view text() const { return text_; }
  // First occurrence of `cue`, or npos.
  size_t find(std::string_view cue) const;

 private:
  static constexpr size_t kMaxAnchors = 8;
  std::string_view text_;
  std::array<size_t, kMaxAnchors> anchors_{};  // offsets of 我, in order
  size_t anchor_count_ = 0;
  bool overflow_ = false;  // more than kMaxAnchors: fall back to plain search
};

// The value after the first occurrence of `prefix`: chinese_clean of the
// chinese_cut of what follows. Empty when the prefix does not occur.
std::string_view chinese_after(const ChineseCueFinder& text, std::string_view prefix);
// The value between the first occurrence of `prefix` and the next `suffix`
// after it, chinese_clean'ed and not cut. Empty when either is missing.
// An empty suffix makes it chinese_after.
std::string_view chinese_between(const ChineseCueFinder& text, std::string_view prefix,
                                 std::string_view suffix);

// The first character replaced by its full upper-case mapping (possibly
// several characters); the rest unchanged.
std::string capitalise(std::string_view text);

// A value is usable under a limit of "1 to max_bytes".
inline bool fits(std::string_view value, size_t max_bytes) {
  return !value.empty() && value.size() <= max_bytes;
}

}  // namespace nerivo
