#include "core/util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nerivo {
namespace {

TEST(TextTest, LowerCasingIsFullUnicode) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Hello WORLD", "hello world"},
      {"Élan", "élan"},
      {"ΟΔΟΣ", "οδος"},           // final sigma at the end of the word
      {"ΣΟΦΟΣ ΕΙΝΑΙ", "σοφος ειναι"},
      {"İ", "i\xCC\x87"},         // dotted capital I lower-cases to two characters
      {"ẞ", "ß"},
      {"我喜欢 Tea", "我喜欢 tea"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(TextTest, UpperCasing) {
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_upper("abc"), "ABC");
}

TEST(TextTest, Properties) {
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_TRUE(is_white_space(U'\u00A0'));
  EXPECT_FALSE(is_white_space(U'x'));
  EXPECT_TRUE(is_alphabetic(U'我'));
  EXPECT_TRUE(is_numeric(U'٣'));
  EXPECT_TRUE(is_numeric(U'½'));
  EXPECT_FALSE(is_alphanumeric(U'!'));
  EXPECT_TRUE(is_uppercase(U'É'));
  EXPECT_FALSE(is_uppercase(U'é'));
}

TEST(TextTest, Utf8DecodeTrimAndCount) {
  std::string s = "\xE2\x80\x83 a\xC3\xA9 \xE3\x80\x80";
  EXPECT_EQ(trim_white_space(s), "a\xC3\xA9");
  EXPECT_EQ(trim_white_space(" a\x80 "), "a\x80");  // a stray byte is not white space
  EXPECT_EQ(trim_white_space(" \xE3\x80\x80 "), "");
  EXPECT_EQ(last_char_start("a\xC3\xA9"), 1u);
  EXPECT_EQ(last_char_start("a\xE6\x88\x91"), 1u);
  EXPECT_EQ(last_char_start("a\xE6\x88"), 1u);  // a truncated sequence reads as one character
  EXPECT_EQ(last_char_start("\x80\x80"), 1u);
  EXPECT_EQ(char_count("a\xC3\xA9\xE6\x88\x91"), 3u);
  EXPECT_TRUE(is_valid_utf8("a\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("a\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  auto d = decode_utf8("\xF0\x9F\x98\x80", 0);
  EXPECT_EQ(d.cp, U'\U0001F600');
  EXPECT_EQ(d.len, 4u);
  auto bad = decode_utf8("\xC3(", 0);
  EXPECT_EQ(bad.cp, U'\uFFFD');
  EXPECT_EQ(bad.len, 1u);
}

TEST(TextTest, NextWordSplitsOnUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"one", {"one"}},
      {"  two  words ", {"two", "words"}},
      // U+3000 and U+00A0 separate; U+200B (not White_Space) does not.
      {"\xE5\xBC\xA0\xE3\x80\x80" "Bob\xC2\xA0x\xE2\x80\x8By", {"\xE5\xBC\xA0", "Bob", "x\xE2\x80\x8By"}},
      // An ill-formed byte is part of a word, never a separator.
      {"a\xC3 b", {"a\xC3", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for_each_word(c.text, [&](std::string_view w) { got.emplace_back(w); });
    EXPECT_EQ(got, c.words) << c.text;
    size_t pos = 0;
    while (!next_word(c.text, pos).empty()) {
    }
    EXPECT_EQ(pos, c.text.size()) << c.text;
  }
}

TEST(TextTest, TrimToAlphanumeric) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"...", ""},
      {"(Bob's)", "Bob's"},
      {"\xC2\xBFQu\xC3\xA9?", "Qu\xC3\xA9"},  // ¿Qué?
      {"\xE5\xBC\xA0\xE4\xB8\x89\xEF\xBC\x8C", "\xE5\xBC\xA0\xE4\xB8\x89"},  // 张三，
      {"\xE2\x85\xA0.", "\xE2\x85\xA0"},  // Roman numeral one: numeric (Nl)
      {"\xC3x\xC3", "x"},  // ill-formed bytes are not alphanumeric
  };
  for (const auto& [word, trimmed] : cases) EXPECT_EQ(trim_to_alphanumeric(word), trimmed) << word;
}

}  // namespace
}  // namespace nerivo
