// Runs of capitalised words, the way the third-person rule reads names:
// "Alice Smith works at Acme Corp." holds the runs "Alice Smith" and
// "Acme Corp".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nerivo {

// An upper-case letter: A to Z, or from U+00C0 on a letter with the
// Uppercase property.
bool starts_name(char32_t cp);

// Splits on white space, strips non-alphanumeric characters from both ends of
// each word, and joins consecutive capitalised words (other than a few common
// sentence-initial words such as "The" or "My") with one blank. Runs of 60
// bytes or more are left out. In text order.
std::vector<std::string> capitalised_name_runs(std::string_view text);

}  // namespace nerivo
