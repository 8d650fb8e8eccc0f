/*
 * Builds the store's "%term%" LIKE pattern and tests texts against such patterns in memory, giving
 * the answer SQLite's LIKE would give. KeywordPattern's constructor decides once whether a pattern
 * may take the quick road: plain ASCII with no inner '%' between two framing '%'s. matches then
 * searches the ASCII-lower-cased text directly, or falls back to sqlite3_strlike. min_match_bytes
 * gives a lower bound on a matching text's length.
 */
#include "core/storage/like_match.h"

#include <sqlite3.h>

#include "core/storage/sqlite_store_impl.h"

namespace nerivo {

std::string like_pattern_of(std::string_view term) { return sqlite::like_pattern(term, kLikePatternMaxBytes); }

// The whole text is scanned for NUL or non-ASCII bytes before anything is copied. A copy is made
// only when some letter is upper-case, so lower-case text costs no allocation: "Hi" gives "hi" in
// buffer, while "hi" comes back as it is.
std::optional<std::string_view> ascii_lower(std::string_view text, std::string& buffer) {
  bool upper = false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0 || byte >= 0x80) return std::nullopt;
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  if (!upper) return text;
  buffer.assign(text);
  for (char& c : buffer)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::string_view(buffer);
}

KeywordPattern::KeywordPattern(std::string pattern) : pattern_(std::move(pattern)) {
  std::string_view core(pattern_);
  // A pattern under two bytes, or one not framed by '%' on both sides, always goes to
  // sqlite3_strlike.
  if (core.size() >= 2 && core.front() == '%' && core.back() == '%')
    core = core.substr(1, core.size() - 2);
  else
    quick_ = false;
  for (char c : core) {
    const auto byte = static_cast<unsigned char>(c);
    // An inner '%' needs backtracking, and NUL or non-ASCII bytes need SQLite's own rules. An
    // upper-case letter could never equal a byte of the lower-cased text. Each of these sends the
    // pattern the slow way.
    if (byte == 0 || byte >= 0x80 || c == '%' || (c >= 'A' && c <= 'Z')) quick_ = false;
    if (c == '_') wildcard_ = true;
  }
  core_ = std::string(core);
}

bool KeywordPattern::matches(std::string_view text, std::optional<std::string_view> lower_ascii) const {
  // sqlite3_strlike reads text up to its NUL, which is why callers must pass a terminated text
  // here.
  if (!quick_ || !lower_ascii) return sqlite3_strlike(pattern_.c_str(), text.data(), 0) == 0;
  const std::string_view hay(*lower_ascii);
  if (!wildcard_) return hay.find(core_) != std::string_view::npos;
  if (core_.size() > hay.size()) return false;
  // Here text and pattern are ASCII, so a byte is a character. Each start is tried with '_' taking
  // any byte: "a_c" matches "xabc" at position 1.
  for (size_t at = 0; at + core_.size() <= hay.size(); ++at) {
    size_t i = 0;
    while (i < core_.size() && (core_[i] == '_' || core_[i] == hay[at + i])) ++i;
    if (i == core_.size()) return true;
  }
  return false;
}

bool KeywordPattern::matches(std::string_view text) const {
  std::string buffer;
  const std::optional<std::string_view> lower = ascii_lower(text, buffer);
  if (quick_ && lower) return matches(text, lower);
  // A text with no ASCII form takes the slow road, which needs a NUL-terminated copy.
  const std::string terminated(text);
  return matches(terminated, std::nullopt);
}

size_t KeywordPattern::min_match_bytes() const {
  size_t chars = 0;
  // The first and last bytes are skipped as the framing '%'s, and only lead bytes are counted. For
  // "%ab_%" this counts a, b and _, giving 3.
  for (size_t i = 1; i + 1 < pattern_.size(); ++i) {
    const auto c = static_cast<unsigned char>(pattern_[i]);
    if (c == '%') return 0;
    if ((c & 0xC0) != 0x80) ++chars;
  }
  return chars;
}

}  // namespace nerivo
