#include "core/util/text_offsets.h"

#include <unicode/casemap.h>
#include <unicode/edits.h>

#include <algorithm>
#include <climits>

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
  state_ = MapState::Unmappable;
  if (raw_.size() > INT32_MAX / 4 || lower_.size() > INT32_MAX) return;

  // Lower-case again, this time recording the edits, and check that the
  // result is the text the rules searched. The same root-locale mapping as
  // to_lower, so a mismatch would be a library fault; the rules then find no
  // positions rather than wrong ones.
  icu::Edits edits;
  UErrorCode status = U_ZERO_ERROR;
  std::string again(lower_.size(), '\0');
  int32_t n = icu::CaseMap::utf8ToLower("", 0, raw_.data(), static_cast<int32_t>(raw_.size()),
                                        again.data(), static_cast<int32_t>(again.size()), &edits,
                                        status);
  if (U_FAILURE(status) || static_cast<size_t>(n) != lower_.size() || again != lower_) return;

  std::vector<uint32_t> origin(lower_.size(), 0);
  size_t covered = 0;
  icu::Edits::Iterator it = edits.getFineIterator();
  while (it.next(status)) {
    auto src = static_cast<size_t>(it.sourceIndex());
    auto dst = static_cast<size_t>(it.destinationIndex());
    auto old_len = static_cast<size_t>(it.oldLength());
    auto new_len = static_cast<size_t>(it.newLength());
    if (dst != covered || dst + new_len > origin.size() || src + old_len > raw_.size()) return;
    if (it.hasChange()) {
      // One changed character (or, should the library ever group them, one
      // changed span, which is then never split).
      std::fill_n(origin.begin() + static_cast<ptrdiff_t>(dst), new_len, static_cast<uint32_t>(src));
    } else {
      if (old_len != new_len) return;
      size_t end = src + old_len;
      for (size_t s = src; s < end;) {
        size_t len = std::min(decode_utf8(raw_, s).len, end - s);
        std::fill_n(origin.begin() + static_cast<ptrdiff_t>(dst + (s - src)), len,
                    static_cast<uint32_t>(s));
        s += len;
      }
    }
    covered = dst + new_len;
  }
  if (U_FAILURE(status) || covered != origin.size()) return;
  origin_ = std::move(origin);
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
