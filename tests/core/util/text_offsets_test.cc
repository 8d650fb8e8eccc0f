#include "core/util/text_offsets.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/util/text.h"

namespace nerivo {
namespace {

// Character starts as the decoder reads the text (an ill-formed byte is a
// character of its own), plus the end.
std::set<size_t> boundaries(std::string_view text) {
  std::set<size_t> starts;
  for (size_t pos = 0; pos < text.size(); pos += decode_utf8(text, pos).len) starts.insert(pos);
  starts.insert(text.size());
  return starts;
}

TEST(LoweredTextTest, LowerIsToLower) {
  for (const char* s : {"", "Hello", "İstanbul", "ΟΔΟΣ's", "我喜欢 Tea", "\xC3(bad"}) {
    LoweredText t(s);
    EXPECT_EQ(t.lower(), to_lower(s)) << s;
    EXPECT_EQ(t.raw(), s);
  }
}

TEST(LoweredTextTest, MapsAcrossLengthChangingCharacters) {
  // "İ" (2 bytes) lowers to "i" + U+0307 (3 bytes); the Kelvin sign (3 bytes)
  // to "k" (1 byte); "ẞ" (3 bytes) to "ß" (2 bytes).
  std::string raw = "A\xC4\xB0" "B \xE2\x84\xAA" "C \xE1\xBA\x9E" "D";
  LoweredText t(raw);
  ASSERT_EQ(t.lower(), "ai\xCC\x87" "b kc \xC3\x9F" "d");
  struct Case {
    size_t lower_pos, floor, ceil;
  } cases[] = {
      {0, 0, 0},
      {1, 1, 1},    // start of İ's lowered form
      {2, 1, 3},    // inside it: floor to İ, ceil past it
      {3, 1, 3},    // the combining dot, still İ
      {4, 3, 3},    // "b"
      {6, 5, 5},    // "k" from the Kelvin sign
      {7, 8, 8},    // "c"
      {9, 10, 10},  // "ß" from "ẞ"
      {11, 13, 13}, // "d"
      {12, 14, 14}, // end
      {99, 14, 14},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.raw_floor(c.lower_pos), c.floor) << c.lower_pos;
    EXPECT_EQ(t.raw_ceil(c.lower_pos), c.ceil) << c.lower_pos;
  }
  EXPECT_EQ(t.lower_offset(1), 1u);
  EXPECT_EQ(t.lower_offset(3), 4u);
  EXPECT_EQ(t.lower_offset(5), 6u);
  EXPECT_EQ(t.lower_offset(6), 7u);  // inside the Kelvin sign: the next character
  EXPECT_EQ(t.lower_offset(14), 12u);
  EXPECT_EQ(t.raw_before(6), "A\xC4\xB0" "B ");
  EXPECT_EQ(t.raw_after(7), "C \xE1\xBA\x9E" "D");
}

TEST(LoweredTextTest, IdentityWhenLoweringChangesNothing) {
  std::string raw = "我喜欢 tea";
  LoweredText t(raw);
  EXPECT_EQ(t.raw_floor(3), 3u);
  EXPECT_EQ(t.raw_floor(4), 3u);  // inside 喜: back to its start
  EXPECT_EQ(t.raw_ceil(4), 6u);   // or on past it
  EXPECT_EQ(t.lower_offset(9), 9u);
  EXPECT_EQ(t.raw_after(10), "tea");
}

TEST(LoweredTextTest, EveryOffsetIsACharacterBoundary) {
  // Ill-formed bytes, final sigma, İ and combining marks together.
  std::string raw = "\xC4\xB0\xCC\x81x\xC3 \xCE\xA3\xCE\xA3 \xE2\x84\xAA\xF0\x9F\x98\x80\xED\xA0\x80Z";
  LoweredText t(raw);
  std::set<size_t> starts = boundaries(raw);
  size_t previous = 0;
  for (size_t p = 0; p <= t.lower().size(); ++p) {
    size_t f = t.raw_floor(p), c = t.raw_ceil(p);
    EXPECT_LE(f, c);
    EXPECT_LE(previous, f);
    previous = f;
    EXPECT_TRUE(starts.contains(f)) << p;
    EXPECT_TRUE(starts.contains(c)) << p;
    EXPECT_LE(t.lower_offset(f), p);
    EXPECT_GE(t.lower_offset(c), std::min(p, t.lower().size()));
  }
}

}  // namespace
}  // namespace nerivo
