#include "core/util/text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>

namespace nerivo {
namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// One case map per thread: ucasemap objects are not safe to share while in use.
UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
  }();
  return map.get();
}

using Mapper = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, Mapper mapper) {
  UCaseMap* map = root_case_map();
  if (map == nullptr || text.size() > INT32_MAX / 4) return std::string(text);
  std::string out(text.size() + text.size() / 2 + 8, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = mapper(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                     static_cast<int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = mapper(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
               static_cast<int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
  }
  return map_case(text, &ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    return out;
  }
  return map_case(text, &ucasemap_utf8ToUpper);
}

DecodedChar decode_utf8(std::string_view text, size_t pos) {
  auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  int32_t i = static_cast<int32_t>(pos);
  int32_t length = static_cast<int32_t>(std::min(text.size(), size_t(INT32_MAX)));
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
  if (c < 0) return {0xFFFD, static_cast<size_t>(i) - pos};
  return {static_cast<char32_t>(c), static_cast<size_t>(i) - pos};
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
  size_t pos = 0;
  while (pos < text.size()) {
    auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) {
      ++pos;
      continue;
    }
    int32_t i = static_cast<int32_t>(pos);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i,
            static_cast<int32_t>(std::min(text.size(), size_t(INT32_MAX))), c);
    if (c < 0) return false;
    pos = static_cast<size_t>(i);
  }
  return true;
}

bool is_white_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  int8_t t = u_charType(static_cast<UChar32>(cp));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_uppercase(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE);
}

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
