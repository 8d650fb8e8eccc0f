/*
 * Finds up to 64 short byte strings in one pass: the constructor files each needle's bit under its
 * first and second bytes, and scan() narrows each text position through both masks before
 * comparing bytes. present() and first_positions() differ only in what they record per hit.
 */
#include "core/util/needle_set.h"

#include <bit>

#include "core/util/error.h"

namespace nerivo {
namespace {

// Needles are short cue phrases: an inline loop beats a call to memcmp.
bool same_bytes(const unsigned char* at, std::string_view needle) {
  for (size_t k = 0; k < needle.size(); ++k)
    if (at[k] != static_cast<unsigned char>(needle[k])) return false;
  return true;
}

}  // namespace

NeedleSet::NeedleSet(std::span<const std::string_view> needles)
    : needles_(needles.begin(), needles.end()) {
  if (needles_.size() > kMaxNeedles) throw InternalFault("NeedleSet: too many needles");
  for (size_t i = 0; i < needles_.size(); ++i) {
    std::string_view n = needles_[i];
    if (n.empty()) throw InternalFault("NeedleSet: empty needle");
    uint64_t bit = uint64_t{1} << i;
    by_first_[static_cast<unsigned char>(n[0])] |= bit;
    // A one-byte needle sets its bit under every second byte and in one_byte_, so it passes the
    // second filter mid-text and at the last byte alike.
    if (n.size() == 1) {
      one_byte_ |= bit;
      for (uint64_t& m : by_second_) m |= bit;
    } else {
      by_second_[static_cast<unsigned char>(n[1])] |= bit;
    }
  }
}

template <class Hit>
void NeedleSet::scan(std::string_view text, uint64_t wanted, Hit hit) const {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n && wanted != 0; ++i) {
    uint64_t m = by_first_[data[i]] & wanted;
    if (m == 0) continue;
    // At the last byte there is no second byte, so only one-byte needles remain.
    m &= i + 1 < n ? by_second_[data[i + 1]] : one_byte_;
    while (m != 0) {
      size_t j = static_cast<size_t>(std::countr_zero(m));
      m &= m - 1;
      std::string_view needle = needles_[j];
      // Passing both filters is no full match; the length check keeps the byte comparison inside
      // the text.
      if (needle.size() <= n - i && same_bytes(data + i, needle)) {
        hit(j, i);
        // Clearing the bit keeps only the first occurrence and ends the scan once all are found.
        wanted &= ~(uint64_t{1} << j);
      }
    }
  }
}

uint64_t NeedleSet::present(std::string_view text) const {
  // Shifting by 64 is undefined, so 64 needles set all bits directly; 3 needles give 0b111.
  uint64_t all = needles_.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << needles_.size()) - 1;
  uint64_t found = 0;
  scan(text, all, [&](size_t j, size_t) { found |= uint64_t{1} << j; });
  return found;
}

void NeedleSet::first_positions(std::string_view text, std::span<size_t> first) const {
  if (first.size() < needles_.size()) throw InternalFault("NeedleSet: output too small");
  for (size_t i = 0; i < needles_.size(); ++i) first[i] = npos;
  uint64_t all = needles_.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << needles_.size()) - 1;
  scan(text, all, [&](size_t j, size_t pos) { first[j] = pos; });
}

}  // namespace nerivo
