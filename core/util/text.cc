#include "core/util/text.h"

#include <cstdint>
#include <vector>

namespace nerivo {
namespace {

// Per-code-point properties, one bit each (gen_unicode_tables.py writes the
// same bits).
constexpr uint8_t kWhiteSpace = 1 << 0;
constexpr uint8_t kAlphabetic = 1 << 1;
constexpr uint8_t kUppercase = 1 << 2;
constexpr uint8_t kNumeric = 1 << 3;  // general category Nd, Nl or No
constexpr uint8_t kCased = 1 << 4;
constexpr uint8_t kCaseIgnorable = 1 << 5;
constexpr uint8_t kAssigned = 1 << 6;  // general category other than Cn

// A case mapping of length 0 is the one character cp + value; a longer one
// is `length` characters of kSpecial starting at index `value`.
struct Record {
  uint8_t flags;
  uint8_t lower_length;
  uint8_t upper_length;
  int32_t lower;
  int32_t upper;
};

// Built from the installed Unicode Character Database by gen_unicode_tables.py.
#include "unicode_tables.inc"

const Record& record(char32_t cp) {
  if (cp > 0x10FFFF) cp = 0xFFFF;  // a noncharacter: no properties, maps to itself
  return kRecords[kStage2[(static_cast<size_t>(kStage1[cp >> kBlockShift]) << kBlockShift) |
                          (cp & ((1u << kBlockShift) - 1))]];
}

bool has(char32_t cp, uint8_t flag) { return (record(cp).flags & flag) != 0; }

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

struct Decoded {
  char32_t cp;
  size_t len;
  bool ok;
};

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Reads one character; an ill-formed sequence is its longest prefix that
// could still have begun a well-formed one, at least one byte (Unicode's
// "maximal subpart" practice).
Decoded decode(std::string_view text, size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const size_t left = text.size() - pos;
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return {b0, 1, true};
  if (b0 < 0xC2 || b0 > 0xF4 || left < 2) return {0xFFFD, 1, false};
  const unsigned char b1 = s[1];
  if (b0 < 0xE0) {
    if (!in(b1, 0x80, 0xBF)) return {0xFFFD, 1, false};
    return {char32_t(b0 & 0x1F) << 6 | (b1 & 0x3F), 2, true};
  }
  const bool b1_ok = b0 == 0xE0   ? in(b1, 0xA0, 0xBF)
                     : b0 == 0xED ? in(b1, 0x80, 0x9F)
                     : b0 == 0xF0 ? in(b1, 0x90, 0xBF)
                     : b0 == 0xF4 ? in(b1, 0x80, 0x8F)
                                  : in(b1, 0x80, 0xBF);
  if (!b1_ok) return {0xFFFD, 1, false};
  if (left < 3 || !in(s[2], 0x80, 0xBF)) return {0xFFFD, 2, false};
  if (b0 < 0xF0) return {char32_t(b0 & 0x0F) << 12 | char32_t(b1 & 0x3F) << 6 | (s[2] & 0x3F), 3, true};
  if (left < 4 || !in(s[3], 0x80, 0xBF)) return {0xFFFD, 3, false};
  return {char32_t(b0 & 0x07) << 18 | char32_t(b1 & 0x3F) << 12 | char32_t(s[2] & 0x3F) << 6 |
              (s[3] & 0x3F),
          4, true};
}

// The character that ends at byte `end` (> 0); not ok unless it is well-formed.
Decoded decode_before(std::string_view text, size_t end) {
  size_t start = end;
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  Decoded d = decode(text, start);
  if (start + d.len != end) d.ok = false;
  return d;
}

// Whether a cased letter comes next in one direction, passing over
// case-ignorable characters (a character both cased and case-ignorable, like
// U+0345, is passed over). The text's ends and ill-formed bytes end the look.
bool cased_after(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    Decoded d = decode(text, pos);
    if (!d.ok) return false;
    uint8_t f = record(d.cp).flags;
    if (!(f & kCaseIgnorable)) return (f & kCased) != 0;
    pos += d.len;
  }
  return false;
}

bool cased_before(std::string_view text, size_t pos) {
  while (pos > 0) {
    Decoded d = decode_before(text, pos);
    if (!d.ok) return false;
    uint8_t f = record(d.cp).flags;
    if (!(f & kCaseIgnorable)) return (f & kCased) != 0;
    pos -= d.len;
  }
  return false;
}

// Full case mapping of the root locale: SpecialCasing's unconditional
// mappings over UnicodeData's simple ones, and capital sigma lower-cases to
// final sigma when it ends a word (Final_Sigma). Ill-formed bytes are copied
// as they are. `origin`, when given, receives for every output byte the
// offset of the character it came from.
template <bool kLower>
void map_case(std::string_view text, std::string& out, std::vector<uint32_t>* origin) {
  out.clear();
  out.reserve(text.size() + text.size() / 8 + 8);
  if (origin) {
    origin->clear();
    origin->reserve(out.capacity());
  }
  for (size_t pos = 0; pos < text.size();) {
    const size_t before = out.size();
    const auto b0 = static_cast<unsigned char>(text[pos]);
    size_t len = 1;
    if (b0 < 0x80) {
      char c = static_cast<char>(b0);
      if (kLower && c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      if (!kLower && c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
      out.push_back(c);
    } else {
      Decoded d = decode(text, pos);
      len = d.len;
      if (!d.ok) {
        out.append(text.substr(pos, len));
      } else if (kLower && d.cp == 0x03A3 && cased_before(text, pos) &&
                 !cased_after(text, pos + len)) {
        append_utf8(out, 0x03C2);
      } else {
        const Record& r = record(d.cp);
        const uint8_t length = kLower ? r.lower_length : r.upper_length;
        const int32_t value = kLower ? r.lower : r.upper;
        if (length == 0) {
          append_utf8(out, static_cast<char32_t>(static_cast<int32_t>(d.cp) + value));
        } else {
          for (uint8_t i = 0; i < length; ++i) append_utf8(out, kSpecial[value + i]);
        }
      }
    }
    if (origin) origin->insert(origin->end(), out.size() - before, static_cast<uint32_t>(pos));
    pos += len;
  }
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  if (is_ascii(text)) {
    out = text;
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
  }
  map_case<true>(text, out, nullptr);
  return out;
}

void to_lower_with_origins(std::string_view text, std::string& out, std::vector<uint32_t>& origin) {
  map_case<true>(text, out, &origin);
}

std::string to_upper(std::string_view text) {
  std::string out;
  if (is_ascii(text)) {
    out = text;
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    return out;
  }
  map_case<false>(text, out, nullptr);
  return out;
}

DecodedChar decode_utf8(std::string_view text, size_t pos) {
  Decoded d = decode(text, pos);
  return {d.cp, d.len};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    Decoded d = decode(text, pos);
    if (!d.ok) return false;
    pos += d.len;
  }
  return true;
}

bool is_white_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return has(cp, kWhiteSpace);
}

bool is_alphabetic(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return has(cp, kAlphabetic);
}

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return has(cp, kNumeric);
}

bool is_uppercase(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  return has(cp, kUppercase);
}

bool is_assigned(char32_t cp) { return has(cp, kAssigned); }

std::string_view unicode_version() { return kUnicodeVersion; }

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    DecodedChar d = decode_utf8(text, begin);
    if (!is_white_space(d.cp)) break;
    begin += d.len;
  }
  std::string_view rest = text.substr(begin);
  while (!rest.empty()) {
    size_t start = last_char_start(rest);
    if (!is_white_space(decode_utf8(rest, start).cp)) break;
    rest.remove_suffix(rest.size() - start);
  }
  return rest;
}

size_t last_char_start(std::string_view text) {
  size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  if (start + decode_utf8(text, start).len != text.size()) return text.size() - 1;
  return start;
}

std::string_view next_word(std::string_view text, size_t& pos) {
  while (pos < text.size()) {
    DecodedChar d = decode_utf8(text, pos);
    if (!is_white_space(d.cp)) break;
    pos += d.len;
  }
  const size_t start = pos;
  while (pos < text.size()) {
    DecodedChar d = decode_utf8(text, pos);
    if (is_white_space(d.cp)) break;
    pos += d.len;
  }
  return text.substr(start, pos - start);
}

std::string_view trim_to_alphanumeric(std::string_view word) {
  size_t first = word.size();
  size_t last_end = 0;
  size_t pos = 0;
  while (pos < word.size()) {
    DecodedChar d = decode_utf8(word, pos);
    if (is_alphanumeric(d.cp)) {
      if (first == word.size()) first = pos;
      last_end = pos + d.len;
    }
    pos += d.len;
  }
  if (first == word.size()) return {};
  return word.substr(first, last_end - first);
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace nerivo
