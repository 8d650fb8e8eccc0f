/*
 * Pulls candidate names out of text. It finds runs of capitalised words at either end, or the last
 * piece after a separator for Chinese text and for plain trailing words. Text is walked as UTF-8
 * code points, and each result is a view into the trimmed input, not a copy.
 */
#include "core/relationship/name_helpers.h"

#include <vector>

#include "core/extraction/name_runs.h"
#include "core/util/text.h"

namespace nerivo {
namespace {

// Byte offsets into the text, with begin inclusive and end exclusive.
struct Word {
  size_t begin;
  size_t end;
};

// Splits on white space only, so punctuation stays attached to its word.
std::vector<Word> split_words(std::string_view text) {
  std::vector<Word> words;
  size_t pos = 0;
  while (pos < text.size()) {
    DecodedChar d = decode_utf8(text, pos);
    if (is_white_space(d.cp)) {
      pos += d.len;
      continue;
    }
    size_t begin = pos;
    while (pos < text.size()) {
      d = decode_utf8(text, pos);
      if (is_white_space(d.cp)) break;
      pos += d.len;
    }
    words.push_back({begin, pos});
  }
  return words;
}

bool capitalised(std::string_view text, const Word& w) {
  // Only the word's first code point is tested.
  return starts_name(decode_utf8(text, w.begin).cp);
}

bool is_mark_separator(char32_t cp) {
  switch (cp) {
    case U'，': case U'。': case U'！': case U'？': case U'、': case U'；': case U'：':
    case U'“': case U'”': case U'‘': case U'’':
      return true;
    default:
      return is_white_space(cp);
  }
}

bool is_chinese_name_separator(char32_t cp) {
  return cp == U'是' || cp == U'的' || is_mark_separator(cp);
}

template <class IsSeparator>
std::string_view after_last_separator(std::string_view text, IsSeparator is_separator) {
  text = trim_white_space(text);
  size_t start = 0;
  for (size_t pos = 0; pos < text.size();) {
    DecodedChar d = decode_utf8(text, pos);
    pos += d.len;
    // start moves past every separator, so the result is whatever follows the last one. For
    // example, "我的朋友是小明" returns "小明", and a trailing separator yields an empty view.
    if (is_separator(d.cp)) start = pos;
  }
  return text.substr(start);
}

}  // namespace

std::string_view last_capitalised_run(std::string_view text) {
  text = trim_white_space(text);
  std::vector<Word> words = split_words(text);
  size_t first = words.size();
  while (first > 0 && capitalised(text, words[first - 1])) --first;
  // If the last word is not capitalised, the result is an empty view.
  if (first == words.size()) return {};
  return text.substr(words[first].begin, words.back().end - words[first].begin);
}

std::string_view first_capitalised_run(std::string_view text) {
  text = trim_white_space(text);
  std::vector<Word> words = split_words(text);
  size_t last = 0;
  while (last < words.size() && capitalised(text, words[last])) ++last;
  if (last == 0) return {};
  // The span keeps the original spacing between words, so "Anna  Lee" keeps both spaces.
  return text.substr(words[0].begin, words[last - 1].end - words[0].begin);
}

std::string_view chinese_trailing_name(std::string_view text) {
  return after_last_separator(text, is_chinese_name_separator);
}

std::string_view trailing_word(std::string_view text) {
  return after_last_separator(text, is_mark_separator);
}

}  // namespace nerivo
