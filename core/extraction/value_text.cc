/*
 * Turns the text after a cue into a value. The cut functions end it at the first stop, and clean
 * trims white space and trailing marks one decoded character at a time. ChineseCueFinder records
 * the offsets of 我 once per text, so chinese_after and chinese_between compare a cue starting with
 * 我 only at those offsets.
 */
#include "core/extraction/value_text.h"

#include <algorithm>

#include "core/util/text.h"

namespace nerivo {
namespace {

// Removes whole trailing characters while is_trail accepts them, then trims again. "Paris ." loses
// the dot and then the blank before it, giving "Paris". Marks inside the value stay.
template <class IsTrail>
std::string_view clean(std::string_view text, IsTrail is_trail) {
  text = trim_white_space(text);
  while (!text.empty()) {
    size_t start = last_char_start(text);
    if (!is_trail(decode_utf8(text, start).cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return trim_white_space(text);
}

bool is_latin_trail(char32_t cp) {
  return cp == '.' || cp == ',' || cp == '!' || cp == '?' || cp == ';';
}

bool is_chinese_stop(char32_t cp) {
  switch (cp) {
    case '\n': case '!': case ',': case '.': case '?':
    case U'！': case U'，': case U'；': case U'？': case U'、': case U'。':
      return true;
    default:
      return false;
  }
}

// Unlike is_chinese_stop, also accepts ASCII ';' and the particles 了的呢啊吧, so "北京了吧" cleans to
// "北京".
bool is_chinese_trail(char32_t cp) {
  switch (cp) {
    case U'，': case U'。': case U'！': case U'？': case U'；': case U'、':
    case '.': case ',': case '!': case '?': case ';':
    case U'了': case U'的': case U'呢': case U'啊': case U'吧':
      return true;
    default:
      return false;
  }
}

}  // namespace

// "Paris, France" gives "Paris". When neither a stop nor " and " occurs, both searches give npos
// and substr keeps the whole rest.
std::string_view latin_cut(std::string_view rest) {
  // All stops are ASCII, so a byte search never lands inside a character.
  size_t end = std::min(rest.find_first_of("\n!,.;?"), rest.find(" and "));
  return rest.substr(0, end);
}

std::string_view latin_clean(std::string_view text) { return clean(text, is_latin_trail); }

std::string_view chinese_cut(std::string_view rest) {
  for (size_t pos = 0; pos < rest.size();) {
    DecodedChar d = decode_utf8(rest, pos);
    if (is_chinese_stop(d.cp)) return rest.substr(0, pos);
    pos += d.len;
  }
  return rest;
}

std::string_view chinese_clean(std::string_view text) { return clean(text, is_chinese_trail); }

ChineseCueFinder::ChineseCueFinder(std::string_view text) : text_(text) {
  constexpr std::string_view kI = "我";
  // Offsets are recorded in ascending order. A ninth 我 sets overflow_ and stops the scan, and find
  // then ignores the anchors.
  for (size_t at = text.find(kI); at != std::string_view::npos; at = text.find(kI, at + kI.size())) {
    if (anchor_count_ == kMaxAnchors) {
      overflow_ = true;
      break;
    }
    anchors_[anchor_count_++] = at;
  }
}

size_t ChineseCueFinder::find(std::string_view cue) const {
  if (overflow_ || !cue.starts_with("我")) return text_.find(cue);
  // Every occurrence of a cue that begins with 我 starts at some anchor, and the anchors ascend.
  // The first matching anchor is therefore the same answer text_.find would give.
  for (size_t i = 0; i < anchor_count_; ++i)
    if (text_.substr(anchors_[i]).starts_with(cue)) return anchors_[i];
  return std::string_view::npos;
}

std::string_view chinese_after(const ChineseCueFinder& text, std::string_view prefix) {
  // Starting with the prefix or not, the first occurrence is where the value
  // is taken: a text that starts with it has its first occurrence there.
  size_t at = text.find(prefix);
  if (at == std::string_view::npos) return {};
  return chinese_clean(chinese_cut(text.text().substr(at + prefix.size())));
}

std::string_view chinese_between(const ChineseCueFinder& text, std::string_view prefix,
                                 std::string_view suffix) {
  if (suffix.empty()) return chinese_after(text, prefix);
  size_t at = text.find(prefix);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.text().substr(at + prefix.size());
  size_t end = rest.find(suffix);
  if (end == std::string_view::npos) return {};
  return chinese_clean(rest.substr(0, end));
}

std::string capitalise(std::string_view text) {
  if (text.empty()) return {};
  // The length comes from decoding, so a multi-byte first letter such as "é" is upper-cased whole.
  size_t len = decode_utf8(text, 0).len;
  std::string out = to_upper(text.substr(0, len));
  out.append(text.substr(len));
  return out;
}

}  // namespace nerivo
