// LoweredText: a text together with its full Unicode lower-casing
// (to_lower) and a map between byte offsets of the two.
//
// Rules that search the lower-cased text but cut the text as written need
// this map, because lower-casing can change the byte length of a character
// ("İ" becomes "i̇", 2 bytes to 3; the Kelvin sign, 3 bytes, becomes "k").
// Every offset handed back lies on a character boundary of the other text,
// so a slice taken with it never splits a character.
//
// The map is built on first use, and not at all when the lower-cased text
// is byte for byte the original (all ASCII-only and most CJK text).
// A LoweredText is a cheap local object: not safe to share between threads,
// and it must not outlive the text it was built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nerivo {

class LoweredText {
 public:
  explicit LoweredText(std::string_view raw);

  LoweredText(const LoweredText&) = delete;
  LoweredText& operator=(const LoweredText&) = delete;

  std::string_view raw() const { return raw_; }
  std::string_view lower() const { return lower_; }

  // Raw offset for the lower offset `pos`: the start of the character whose
  // lower-cased form holds byte `pos`. raw().size() when pos >= lower().size().
  size_t raw_floor(size_t pos) const;
  // As raw_floor, but a position inside (not at the start of) one
  // character's lower-cased form moves past that character.
  size_t raw_ceil(size_t pos) const;
  // Lower offset where the lower-cased form of the character starting at raw
  // offset `pos` begins (the next character's, when pos is inside one).
  size_t lower_offset(size_t raw_pos) const;

  // The raw text before lower offset `pos`, and after it.
  std::string_view raw_before(size_t pos) const { return raw_.substr(0, raw_floor(pos)); }
  std::string_view raw_after(size_t pos) const { return raw_.substr(raw_ceil(pos)); }

 private:
  enum class MapState : uint8_t { Unbuilt, Identity, Mapped, Unmappable };
  void build_map() const;

  std::string_view raw_;
  std::string lower_;

  // Built lazily by build_map().
  mutable MapState state_ = MapState::Unbuilt;
  // origin_[i]: raw offset of the start of the character that lower byte i
  // came from; non-decreasing.
  mutable std::vector<uint32_t> origin_;
};

}  // namespace nerivo
