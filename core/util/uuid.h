// 128-bit identifiers: random version 4 generation, parsing, hyphenated text.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nerivo {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // Random version 4 from the OS generator. Throws InternalFault if the OS
  // cannot supply random bytes.
  static Uuid new_v4();

  // Accepts the standard textual forms, hex digits in either case:
  // hyphenated (36), simple (32), braced {…} and "urn:uuid:" prefixed.
  static std::optional<Uuid> parse(std::string_view text);

  // Why `text` is not a UUID, in a sentence; used for "Invalid UUID: " errors.
  static std::string describe_parse_error(std::string_view text);

  // 36-character hyphenated lower-case form.
  std::string to_string() const;
  void append_to(std::string& out) const;

  auto operator<=>(const Uuid&) const = default;
  // Two 8-byte comparisons: the defaulted form calls memcmp, and hash maps
  // of ids compare them on every look-up.
  bool operator==(const Uuid& other) const {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, bytes.data(), 8);
    std::memcpy(&a1, bytes.data() + 8, 8);
    std::memcpy(&b0, other.bytes.data(), 8);
    std::memcpy(&b1, other.bytes.data() + 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
};

struct UuidHash {
  size_t operator()(const Uuid& u) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, u.bytes.data(), 8);
    std::memcpy(&b, u.bytes.data() + 8, 8);
    return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};

}  // namespace nerivo

template <>
struct std::hash<nerivo::Uuid> : nerivo::UuidHash {};
