/*
 * Tests the embedding blob codec. Encoding writes the quantised form: a two-byte header, the
 * minimum and maximum as little-endian floats, then one byte per element. Decoding also reads a
 * half-precision form with its own header and a headerless raw form of little-endian floats. Blobs
 * that fit no form decode to an empty vector.
 */
#include "core/model/embedding_blob.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace nerivo {
namespace {

// Each int is truncated to one char.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Lowest byte first, so the result is little-endian whatever the host byte order.
std::string le_float(float f) {
  uint32_t u = std::bit_cast<uint32_t>(f);
  return bytes({int(u & 0xFF), int((u >> 8) & 0xFF), int((u >> 16) & 0xFF), int(u >> 24)});
}

TEST(EmbeddingBlobTest, WritesQuantisedForm) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> in;
    std::string blob;
  } cases[] = {
      {"spread", {0.0f, 0.5f, 1.0f}, bytes({0x18, 0xC7}) + le_float(0) + le_float(1) + bytes({0, 128, 255})},
      {"constant", {2.0f, 2.0f}, bytes({0x18, 0xC7}) + le_float(2) + le_float(2) + bytes({128, 128})},
      {"empty", {}, bytes({0x18, 0xC7}) + le_float(inf) + le_float(-inf)},
      // NaN moves neither bound and writes 0.
      {"nan element", {nan, -1.0f, 1.0f}, bytes({0x18, 0xC7}) + le_float(-1) + le_float(1) + bytes({0, 0, 255})},
      {"all nan", {nan}, bytes({0x18, 0xC7}) + le_float(inf) + le_float(-inf) + bytes({0})},
      {"infinite bound", {-inf, 0.0f}, bytes({0x18, 0xC7}) + le_float(-inf) + le_float(0) + bytes({0, 0})},
  };
  // The minimum maps to 0 and the maximum to 255, so 0.5 lands on 127.5 and rounds to 128. A
  // constant vector writes 128, and an empty one writes +inf as minimum and -inf as maximum.
  for (const auto& c : cases) EXPECT_EQ(encode_embedding_blob(c.in), c.blob) << c.name;
}

TEST(EmbeddingBlobTest, ReadsThreeForms) {
  const std::string raw12 = le_float(1.5f) + le_float(-2.0f) + le_float(0.25f);
  struct Case {
    const char* name;
    std::string blob;
    std::vector<float> out;
  } cases[] = {
      {"quantised", bytes({0x18, 0xC7}) + le_float(0) + le_float(1) + bytes({0, 128, 255}),
       {0.0f, 128.0f * (1.0f / 255.0f), 1.0f}},
      {"quantised constant", bytes({0x18, 0xC7}) + le_float(2) + le_float(2) + bytes({0, 255}),
       {2.0f, 2.0f}},
      {"quantised empty", bytes({0x18, 0xC7}) + le_float(0) + le_float(1), {}},
      {"half 1.0", bytes({0xF1, 0x6F, 0x00, 0x3C}), {1.0f}},
      {"half mixed", bytes({0xF1, 0x6F, 0x00, 0xC0, 0x01, 0x00, 0x00, 0x80, 0xFF, 0x7B}),
       {-2.0f, std::ldexp(1.0f, -24), -0.0f, 65504.0f}},
      {"half odd size", bytes({0xF1, 0x6F, 0x00, 0x3C, 0x00}), {}},
      {"half header only", bytes({0xF1, 0x6F}), {}},
      {"raw 12 bytes", raw12, {1.5f, -2.0f, 0.25f}},
      {"raw 13 bytes", raw12 + bytes({0}), {}},
      {"raw 1 byte", bytes({0x18}), {}},
      {"empty", "", {}},
      // A 9-byte blob with the quantised header is too short for it: raw, not a multiple of 4.
      {"short quantised header", bytes({0x18, 0xC7, 0, 0, 0, 0, 0, 0, 0}), {}},
  };
  for (const auto& c : cases) {
    // A quantised byte b maps back to the minimum plus b/255 of the range. So 128 over [0,1] gives
    // 128/255, and any byte over [2,2] gives 2.
    Embedding got = decode_embedding_blob(c.blob);
    ASSERT_EQ(got.size(), c.out.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], c.out[i]) << c.name << " [" << i << "]";
      // Sign is checked separately because -0.0 equals 0.0 under ==.
      EXPECT_EQ(std::signbit(got[i]), std::signbit(c.out[i])) << c.name << " [" << i << "]";
    }
  }
}

TEST(EmbeddingBlobTest, HalfConversionMatchesNativeForEveryValue) {
  // The counter is uint32_t because a uint16_t would wrap at 0xFFFF and the loop would never end.
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    _Float16 native;
    uint16_t bits = static_cast<uint16_t>(h);
    std::memcpy(&native, &bits, 2);
    float expected = static_cast<float>(native);
    float got = half_to_float(bits);
    // NaN payloads may differ, so only NaN-ness is required there. Every other pattern, signed
    // zeros and subnormals included, must match bit for bit.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got)) << h;
    } else {
      ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(expected)) << h;
    }
  }
}

TEST(EmbeddingBlobTest, QuantisedRoundTripStaysWithinHalfAStep) {
  std::vector<float> v;
  for (int i = 0; i < 300; ++i) v.push_back(std::sin(float(i)) * 3.0f);
  Embedding back = decode_embedding_blob(encode_embedding_blob(v));
  ASSERT_EQ(back.size(), v.size());
  // Inputs lie within ±3, so one quantisation step is at most 6/255. A bound of 0.51 of a step
  // leaves slack over the ideal half step for float rounding.
  const float step = 6.0f / 255.0f;
  for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(back[i], v[i], step * 0.51f) << i;
}

}  // namespace
}  // namespace nerivo
