/*
 * Converts embedding vectors to and from the memories table's byte blobs. Encoding always writes
 * the quantised form: a two-byte header, the vector's minimum and maximum as little-endian floats,
 * then one byte per element that maps that range linearly onto 0..255. Decoding chooses a form by
 * header and size, testing in the same order as is_embedding_blob. Any blob that check accepts
 * therefore decodes under the same rule. The load and store helpers byteswap only on big-endian
 * hosts.
 */
#include "core/model/embedding_blob.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace nerivo {
namespace {

constexpr unsigned char kQuantisedHeader[2] = {0x18, 0xC7};
constexpr unsigned char kHalfHeader[2] = {0xF1, 0x6F};
// The header plus two 4-byte floats; element bytes start at this offset.
constexpr size_t kQuantisedPrefix = 10;

uint32_t load_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

float load_f32(const char* p) { return std::bit_cast<float>(load_u32(p)); }

void store_f32(char* p, float f) {
  uint32_t v = std::bit_cast<uint32_t>(f);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, 4);
}

bool has_header(std::string_view blob, const unsigned char (&header)[2]) {
  return static_cast<unsigned char>(blob[0]) == header[0] &&
         static_cast<unsigned char>(blob[1]) == header[1];
}

}  // namespace

float half_to_float(uint16_t h) {
  uint32_t sign = uint32_t(h & 0x8000u) << 16;
  uint32_t exponent = (h >> 10) & 0x1Fu;
  uint32_t mantissa = h & 0x3FFu;
  uint32_t bits;
  if (exponent == 0x1F) {  // infinity or NaN, payload kept
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {  // normal: rebias 15 -> 127
    // Adding 112 moves the bias from 15 to 127: half exponent 15 (the value 1.0) becomes float
    // exponent 127.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {  // signed zero
    bits = sign;
  } else {  // subnormal half: a normal float, shifted until the leading one is implicit
    // countl_zero of a 32-bit value counts 22 zeros above the 10-bit field. Subtracting 21 gives
    // the shift that lifts the top set bit to bit 10. Mantissa 1 shifts by 10 and gets exponent
    // 103, which is 2^-24, the smallest half subnormal.
    int shift = std::countl_zero(mantissa) - 21;  // leading zeros within the 10-bit field
    mantissa = (mantissa << shift) & 0x3FFu;
    bits = sign | (uint32_t(113 - shift) << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(bits);
}

std::string encode_embedding_blob(std::span<const float> vector) {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (float e : vector) {  // a NaN element moves neither bound
    if (e < lo) lo = e;
    if (e > hi) hi = e;
  }
  std::string blob(kQuantisedPrefix + vector.size(), '\0');
  blob[0] = static_cast<char>(kQuantisedHeader[0]);
  blob[1] = static_cast<char>(kQuantisedHeader[1]);
  store_f32(blob.data() + 2, lo);
  store_f32(blob.data() + 6, hi);
  char* out = blob.data() + kQuantisedPrefix;
  float range = hi - lo;
  // When every element is equal, the bytes carry no information. They are all set to 128, and
  // decoding returns lo for each element without reading them.
  if (range == 0.0f) {
    std::memset(out, 128, vector.size());
    return blob;
  }
  const float scale = 255.0f / range;
  for (size_t i = 0; i < vector.size(); ++i) {
    // Adding 0.5 before truncation rounds to nearest: with lo 0 and hi 1, element 0.5 gives 127.5
    // + 0.5 = 128.0, so the byte is 128.
    float v = (vector[i] - lo) * scale + 0.5f;
    // The comparisons also send NaN to 0, and keep the cast below in range.
    unsigned char byte;
    if (!(v >= 0.0f))
      byte = 0;
    else if (v >= 255.0f)
      byte = 255;
    else
      byte = static_cast<unsigned char>(v);
    out[i] = static_cast<char>(byte);
  }
  return blob;
}

bool is_embedding_blob(std::string_view blob) {
  const size_t size = blob.size();
  // The quantised header is tested first. A headerless float blob whose first two bytes match a
  // header is therefore read as that form.
  if (size >= kQuantisedPrefix && has_header(blob, kQuantisedHeader)) return true;
  if (size >= 2 && has_header(blob, kHalfHeader)) return size % 2 == 0;
  return size % 4 == 0;
}

Embedding decode_embedding_blob(std::string_view blob) {
  const size_t size = blob.size();
  Embedding out;
  if (size >= kQuantisedPrefix && has_header(blob, kQuantisedHeader)) {
    const float lo = load_f32(blob.data() + 2);
    const float hi = load_f32(blob.data() + 6);
    const size_t n = size - kQuantisedPrefix;
    out.resize(n);
    const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data() + kQuantisedPrefix);
    const float range = hi - lo;
    if (range != 0.0f) {
      const float step = range / 255.0f;
      // This inverts the encoder's mapping: byte 0 gives lo and byte 255 gives hi. Each element
      // comes back within half a step of its encoded value.
      for (size_t i = 0; i < n; ++i) out[i] = step * float(bytes[i]) + lo;
    } else {
      for (size_t i = 0; i < n; ++i) out[i] = lo;
    }
    return out;
  }
  if (size >= 2 && has_header(blob, kHalfHeader)) {
    // An odd size returns empty here instead of falling through to the headerless reading.
    if (size % 2 != 0) return out;
    const size_t n = (size - 2) / 2;
    out.resize(n);
    const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data() + 2);
    for (size_t i = 0; i < n; ++i)
      out[i] = half_to_float(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    return out;
  }
  if (size % 4 != 0) return out;
  const size_t n = size / 4;
  out.resize(n);
  for (size_t i = 0; i < n; ++i) out[i] = load_f32(blob.data() + 4 * i);
  return out;
}

}  // namespace nerivo

namespace nerivo {

// Only the first non-finite element is reported, by its index.
Status check_finite_embedding(std::span<const float> vector, std::string_view what) {
  for (size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) {
      return fail(CoreError::invalid_input(std::string(what) + " holds " +
                                           (std::isnan(vector[i]) ? "NaN" : "an infinity") +
                                           " at position " + std::to_string(i) +
                                           "; every value must be a finite number"));
    }
  }
  return {};
}

}  // namespace nerivo
