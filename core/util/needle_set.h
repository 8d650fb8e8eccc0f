// NeedleSet: a fixed set of up to 64 byte strings searched for in one pass
// over a text, for rules that look for dozens of cue phrases in every
// message (one std::string_view::find per cue costs far more).
//
// Built once (typically a function-local static) and then read-only, so
// safe to share between threads. Plain byte matching: for UTF-8 needles in
// UTF-8 text a match always starts on a character boundary.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace nerivo {

class NeedleSet {
 public:
  static constexpr size_t kMaxNeedles = 64;
  static constexpr size_t npos = std::string_view::npos;

  // Needles must be non-empty, at most kMaxNeedles of them, and outlive the set
  // (string literals do). Throws InternalFault otherwise: a programming error.
  explicit NeedleSet(std::span<const std::string_view> needles);

  size_t size() const { return needles_.size(); }

  // Bit i is set when needle i occurs somewhere in `text`.
  uint64_t present(std::string_view text) const;

  // first[i] = offset of the first occurrence of needle i, or npos.
  // `first` must hold size() entries.
  void first_positions(std::string_view text, std::span<size_t> first) const;

 private:
  // Scans until every needle in `wanted` has been found; calls hit(i, pos)
  // for the first occurrence of each.
  template <class Hit>
  void scan(std::string_view text, uint64_t wanted, Hit hit) const;

  std::vector<std::string_view> needles_;
  // Needles whose first byte is b, and whose second byte is b (one-byte
  // needles accept any second byte, including the end of the text).
  std::array<uint64_t, 256> by_first_{};
  std::array<uint64_t, 256> by_second_{};
  uint64_t one_byte_ = 0;
};

}  // namespace nerivo
