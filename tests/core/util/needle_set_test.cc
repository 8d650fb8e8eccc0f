#include "core/util/needle_set.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "core/util/error.h"

namespace nerivo {
namespace {

constexpr std::string_view kNeedles[] = {"a", "ab", "aba", "b ", " and ", "我在", "在", "\xE5", "zz"};

// Against plain find, on random texts over a small alphabet so that
// overlapping and repeated matches are common.
TEST(NeedleSetTest, FirstPositionsMatchPlainSearch) {
  NeedleSet set(kNeedles);
  const std::string_view alphabet[] = {"a", "b", " ", "n", "d", "z", "我", "在", "\xE5"};
  std::mt19937 rng(3);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int i = rng() % 24; i > 0; --i) text += alphabet[rng() % std::size(alphabet)];
    std::array<size_t, std::size(kNeedles)> first;
    set.first_positions(text, first);
    uint64_t present = set.present(text);
    for (size_t j = 0; j < std::size(kNeedles); ++j) {
      size_t expected = std::string_view(text).find(kNeedles[j]);
      EXPECT_EQ(first[j], expected) << text << " / " << kNeedles[j];
      EXPECT_EQ((present >> j) & 1, expected != std::string_view::npos ? 1u : 0u);
    }
  }
}

TEST(NeedleSetTest, EdgesOfTheText) {
  NeedleSet set(kNeedles);
  EXPECT_EQ(set.present(""), 0u);
  EXPECT_EQ(set.present("a"), 1u);         // a one-byte needle in the last byte
  EXPECT_EQ(set.present("z"), 0u);         // a prefix of a needle at the end
  EXPECT_EQ(set.present("我"), 0u);        // the first character of "我在" only
  EXPECT_THROW(NeedleSet(std::vector<std::string_view>{""}), InternalFault);
  EXPECT_THROW(NeedleSet(std::vector<std::string_view>(65, "x")), InternalFault);
}

}  // namespace
}  // namespace nerivo
