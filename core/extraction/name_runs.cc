#include "core/extraction/name_runs.h"

#include <algorithm>
#include <array>

#include "core/util/text.h"

namespace nerivo {
namespace {

// Capitalised at the start of a sentence, rarely a name.
constexpr std::array<std::string_view, 20> kNotNames = {
    "A",  "I",   "An",  "It",  "He",   "We",   "My",   "The",   "She",   "His",
    "Her", "Our", "Its", "This", "That", "They", "Your", "These", "Those", "Their"};

std::string_view strip_to_alphanumeric(std::string_view word) {
  size_t begin = 0;
  while (begin < word.size()) {
    DecodedChar d = decode_utf8(word, begin);
    if (is_alphanumeric(d.cp)) break;
    begin += d.len;
  }
  size_t end = begin;  // end of the last alphanumeric character seen
  for (size_t pos = begin; pos < word.size();) {
    DecodedChar d = decode_utf8(word, pos);
    pos += d.len;
    if (is_alphanumeric(d.cp)) end = pos;
  }
  return word.substr(begin, end - begin);
}

bool continues_run(std::string_view word) {
  return !word.empty() && starts_name(decode_utf8(word, 0).cp) &&
         std::ranges::find(kNotNames, word) == kNotNames.end();
}

}  // namespace

bool starts_name(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  return cp >= 0xC0 && is_alphabetic(cp) && is_uppercase(cp);
}

std::vector<std::string> capitalised_name_runs(std::string_view text) {
  std::vector<std::string> runs;
  std::string run;
  auto close_run = [&] {
    if (!run.empty() && run.size() < 60) runs.push_back(run);
    run.clear();
  };
  size_t pos = 0;
  for (std::string_view raw; !(raw = next_word(text, pos)).empty();) {
    std::string_view word = strip_to_alphanumeric(raw);
    if (continues_run(word)) {
      if (!run.empty()) run.push_back(' ');
      run.append(word);
    } else {
      close_run();
    }
  }
  close_run();
  return runs;
}

}  // namespace nerivo
