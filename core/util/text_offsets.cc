/*
 * Keeps a text, its lower-cased copy and a lazily built translation between their byte offsets.
 * Each offset query calls build_map first, which settles the approach once per object: identical
 * texts share offsets and only need snapping to a character start, differing texts search origin_
 * as filled by to_lower_with_origins, and a text too long for 32-bit offsets gets no table, so the
 * queries fall back to the start or end.
 */
#include "core/util/text_offsets.h"

#include <algorithm>
#include <cstdint>

#include "core/util/text.h"

namespace nerivo {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

LoweredText::LoweredText(std::string_view raw) : raw_(raw), lower_(to_lower(raw)) {}

void LoweredText::build_map() const {
  if (state_ != MapState::Unbuilt) return;
  if (lower_ == raw_) {
    state_ = MapState::Identity;
    return;
  }
  // Set before the size test, so a text too long for 32-bit origins stays Unmappable and the map
  // is never attempted again.
  state_ = MapState::Unmappable;
  if (raw_.size() > UINT32_MAX) return;
  // Lower-cases a second time, now noting where each byte came from: cheaper
  // than keeping origins for every text when most never need them.
  std::string again;
  to_lower_with_origins(raw_, again, origin_);
  state_ = MapState::Mapped;
}

size_t LoweredText::raw_floor(size_t pos) const {
  build_map();
  switch (state_) {
    case MapState::Identity:
      if (pos >= raw_.size()) return raw_.size();
      while (pos > 0 && is_continuation(raw_[pos])) --pos;
      return pos;
    case MapState::Mapped:
      return pos >= origin_.size() ? raw_.size() : origin_[pos];
    default:
      return 0;
  }
}

size_t LoweredText::raw_ceil(size_t pos) const {
  build_map();
  switch (state_) {
    case MapState::Identity:
      if (pos >= raw_.size()) return raw_.size();
      while (pos > 0 && pos < raw_.size() && is_continuation(raw_[pos])) ++pos;
      return pos;
    case MapState::Mapped: {
      if (pos >= origin_.size()) return raw_.size();
      uint32_t here = origin_[pos];
      // Example: "İ" lowers to 3 bytes with origins {0,0,0}; pos 1 lies inside that form, so the
      // loop runs past it and returns the next character's start, here raw_.size() = 2.
      if (pos == 0 || origin_[pos - 1] != here) return here;
      while (pos < origin_.size() && origin_[pos] == here) ++pos;
      return pos < origin_.size() ? origin_[pos] : raw_.size();
    }
    default:
      return raw_.size();
  }
}

size_t LoweredText::lower_offset(size_t raw_pos) const {
  build_map();
  switch (state_) {
    case MapState::Identity:
      return raw_ceil(raw_pos);
    case MapState::Mapped:
      if (raw_pos >= raw_.size()) return lower_.size();
      return static_cast<size_t>(std::lower_bound(origin_.begin(), origin_.end(), raw_pos) -
                                 origin_.begin());
    default:
      return raw_pos >= raw_.size() ? lower_.size() : 0;
  }
}

}  // namespace nerivo
