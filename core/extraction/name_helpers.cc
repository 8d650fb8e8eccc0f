/*
 * Picks names out of text: runs of capitalised words at the end or start of a text, and Chinese
 * names or single words after the last separator. Words come from for_each_word and count as
 * capitalised when starts_name accepts their first decoded character. Every result is a slice of
 * the input, so it lives only as long as that text. No match gives an empty view.
 */
#include "core/extraction/name_helpers.h"

#include <vector>

#include "core/extraction/name_runs.h"
#include "core/util/text.h"

namespace nerivo {
namespace {

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  for_each_word(text, [&](std::string_view word) { words.push_back(word); });
  return words;
}

bool capitalised(std::string_view word) { return starts_name(decode_utf8(word, 0).cp); }

// From the start of `first` to the end of `last`, both slices of one text.
std::string_view spanning(std::string_view first, std::string_view last) {
  // Only meaningful when both slices point into the same text and first does not start after last.
  return {first.data(), static_cast<size_t>(last.data() + last.size() - first.data())};
}

bool is_mark_separator(char32_t cp) {
  switch (cp) {
    // Full-width punctuation and quotation marks end a word, as white space does.
    case U'，': case U'。': case U'！': case U'？': case U'、': case U'；': case U'：':
    case U'“': case U'”': case U'‘': case U'’':
      return true;
    default:
      return is_white_space(cp);
  }
}

bool is_chinese_name_separator(char32_t cp) {
  // 是 and 的 also end a name: in "他的朋友是小明" the last separator is 是, leaving "小明".
  return cp == U'是' || cp == U'的' || is_mark_separator(cp);
}

template <class IsSeparator>
std::string_view after_last_separator(std::string_view text, IsSeparator is_separator) {
  text = trim_white_space(text);
  size_t start = 0;
  for (size_t pos = 0; pos < text.size();) {
    DecodedChar d = decode_utf8(text, pos);
    pos += d.len;
    // start moves past every separator, so the result is what follows the last one. With no
    // separator the whole trimmed text is returned, and a text ending in a separator gives an
    // empty view.
    if (is_separator(d.cp)) start = pos;
  }
  return text.substr(start);
}

}  // namespace

std::string_view last_capitalised_run(std::string_view text) {
  text = trim_white_space(text);
  std::vector<std::string_view> words = split_words(text);
  size_t first = words.size();
  while (first > 0 && capitalised(words[first - 1])) --first;
  if (first == words.size()) return {};
  return spanning(words[first], words.back());
}

std::string_view first_capitalised_run(std::string_view text) {
  text = trim_white_space(text);
  std::vector<std::string_view> words = split_words(text);
  size_t last = 0;
  while (last < words.size() && capitalised(words[last])) ++last;
  if (last == 0) return {};
  return spanning(words[0], words[last - 1]);
}

std::string_view chinese_trailing_name(std::string_view text) {
  return after_last_separator(text, is_chinese_name_separator);
}

std::string_view trailing_word(std::string_view text) {
  return after_last_separator(text, is_mark_separator);
}

}  // namespace nerivo
