/*
 * Splits text into words, trims each to its alphanumeric core and joins consecutive capitalised
 * words into runs. A word that is empty, lower-case or listed in kNotNames closes the current run.
 * close_run is called at every break and once after the last word, so a run that ends the text is
 * kept too.
 */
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
    // A run of 60 bytes or more is dropped whole, not shortened.
    if (!run.empty() && run.size() < 60) runs.push_back(run);
    run.clear();
  };
  for_each_word(text, [&](std::string_view raw) {
    std::string_view word = trim_to_alphanumeric(raw);
    if (continues_run(word)) {
      if (!run.empty()) run.push_back(' ');
      run.append(word);
    } else {
      close_run();
    }
  });
  close_run();
  return runs;
}

}  // namespace nerivo
