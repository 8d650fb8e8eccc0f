// LIKE as the store's look-ups mean it, tested in memory: "%" + the
// lower-cased term + "%" against a text, with '%' and '_' the only wildcards
// and ASCII letters alone folded (SQLite's LIKE, which the PostgreSQL store
// reproduces). Shared by the stores' own walks and by retrieval's copies of
// what they read, so that a row matches the same patterns wherever it is
// tested.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nerivo {

// The longest pattern a look-up uses: a longer lower-cased term is cut to
// its longest prefix that fits, before a character (SQLite's default
// SQLITE_LIMIT_LIKE_PATTERN_LENGTH).
inline constexpr size_t kLikePatternMaxBytes = 50000;

// "%" + to_lower(term) + "%", at most kLikePatternMaxBytes long.
std::string like_pattern_of(std::string_view term);

// An all-ASCII text without NUL, ASCII-lower-cased: the text itself when it
// holds no upper-case letter, else a lower-cased copy in `buffer`. nullopt
// for any other text.
std::optional<std::string_view> ascii_lower(std::string_view text, std::string& buffer);

// One keyword pattern, answering exactly what `LOWER(text) LIKE pattern`
// answers in SQLite. LOWER folds ASCII letters only and LIKE already ignores
// the case of ASCII letters, so that is sqlite3_strlike(pattern, text).
// Plain ASCII patterns on ASCII text (most chat) take a quicker road to the
// same answer: a search of the ASCII-lower-cased text where "_" stands for
// any one character.
class KeywordPattern {
 public:
  explicit KeywordPattern(std::string pattern);

  // `text` must be NUL-terminated at text.size() when it may take the slow
  // road (a std::string's data, or SQLite's column text); `lower_ascii` is
  // its ascii_lower form when it has one, else nullopt.
  bool matches(std::string_view text, std::optional<std::string_view> lower_ascii) const;
  // The same for any text, NUL-terminated or not.
  bool matches(std::string_view text) const;

  const std::string& pattern() const { return pattern_; }
  // The fewest bytes a text needs to match: '_' takes one character and any
  // other character itself, and a character is at least one byte. 0 when a
  // '%' inside lets it match at any length. Continuation bytes are not
  // counted, so on broken UTF-8 this only errs low.
  size_t min_match_bytes() const;

 private:
  std::string pattern_;
  std::string core_;  // between the two "%"s
  bool quick_ = true;
  bool wildcard_ = false;
};

}  // namespace nerivo
