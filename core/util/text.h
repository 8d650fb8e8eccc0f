// Unicode text helpers over UTF-8: full case mapping and character properties.
//
// Case mapping is Unicode's full mapping (one character may become several,
// Greek capital sigma becomes final sigma at the end of a word), without
// language-specific rules. Text that is pure ASCII takes a fast path with the
// same result. Ill-formed bytes are kept as they are.
//
// The properties come from tables generated at build time from the Unicode
// Character Database installed on the build machine (gen_unicode_tables.py).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nerivo {

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// to_lower into `out`, and for every byte of `out` the offset in `text` of
// the character it came from (non-decreasing).
void to_lower_with_origins(std::string_view text, std::string& out, std::vector<uint32_t>& origin);

struct DecodedChar {
  char32_t cp;  // U+FFFD for an ill-formed sequence
  size_t len;   // bytes consumed, at least 1
};
// Decodes the character starting at byte `pos` (< text.size()).
DecodedChar decode_utf8(std::string_view text, size_t pos);
void append_utf8(std::string& out, char32_t cp);
// Start of the last character of a non-empty text, as decode_utf8 reads it
// (a stray continuation byte is a character of its own).
size_t last_char_start(std::string_view text);
bool is_valid_utf8(std::string_view text);

// Unicode properties.
bool is_white_space(char32_t cp);  // White_Space
bool is_alphabetic(char32_t cp);   // Alphabetic
bool is_numeric(char32_t cp);      // general category Nd, Nl or No
bool is_uppercase(char32_t cp);    // Uppercase
inline bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }
bool is_assigned(char32_t cp);     // general category other than Cn
// The Unicode version the tables were built from ("15.0.0").
std::string_view unicode_version();

// Removes White_Space characters from both ends.
std::string_view trim_white_space(std::string_view text);

// The next word of the text at or after byte `pos`: a maximal run of
// characters other than White_Space, as a slice of the text. Moves `pos` to
// the end of that word; empty when only white space is left.
std::string_view next_word(std::string_view text, size_t& pos);

// Calls f(word) for every word of the text, as next_word cuts them, in order.
template <class F>
void for_each_word(std::string_view text, F&& f) {
  size_t pos = 0;
  for (std::string_view word; !(word = next_word(text, pos)).empty();) f(word);
}

// The word from its first alphanumeric character to the end of its last
// ("Bob's" from "(Bob's)"); empty when it has none.
std::string_view trim_to_alphanumeric(std::string_view word);

// Number of characters (code points) in well-formed UTF-8.
size_t char_count(std::string_view text);

}  // namespace nerivo
