/*
 * Judges how lasting a message is by counting which temporary and which permanent cues it
 * contains. Each script has one NeedleSet that holds both kinds, temporary cues first. English
 * cues are searched in the lower-cased text and Chinese ones in the raw text. The two totals are
 * summed across scripts and then compared.
 */
#include "core/extraction/durability.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "core/extraction/cue_tables.h"
#include "core/util/needle_set.h"

namespace nerivo {
namespace {

// One set per script holding both kinds of cue: the passing ones first.
template <size_t T, size_t P>
class CueCounter {
 public:
  CueCounter(const std::array<std::string_view, T>& temporary,
             const std::array<std::string_view, P>& permanent)
      : set_(joined(temporary, permanent)) {}

  void count(std::string_view text, int& temporary, int& permanent) const {
    uint64_t found = set_.present(text);
    // Bit i of found is set when needle i occurs, so the low T bits are the temporary cues and the
    // bits shifted down by T are the permanent ones: with T=17, bits 0..16 count as temporary.
    temporary += std::popcount(found & kTemporaryMask);
    permanent += std::popcount(found >> T);
  }

 private:
  // The joined table must fit the 64-bit mask that present returns.
  static_assert(T + P <= NeedleSet::kMaxNeedles);
  static constexpr uint64_t kTemporaryMask = (uint64_t{1} << T) - 1;

  static std::array<std::string_view, T + P> joined(const std::array<std::string_view, T>& a,
                                                    const std::array<std::string_view, P>& b) {
    std::array<std::string_view, T + P> all;
    std::ranges::copy(a, all.begin());
    std::ranges::copy(b, all.begin() + T);
    return all;
  }
  NeedleSet set_;
};

}  // namespace

Durability judge_durability(std::string_view raw, std::string_view lower) {
  // Function-local statics are built once, on the first call, and then shared by every later call.
  static const CueCounter kEnglish(cues::kTemporaryEn, cues::kPermanentEn);
  static const CueCounter kChinese(cues::kTemporaryZh, cues::kPermanentZh);
  int temporary = 0, permanent = 0;
  kEnglish.count(lower, temporary, permanent);
  kChinese.count(raw, temporary, permanent);
  if (temporary > permanent) return Durability::Temporary;
  if (permanent > temporary) return Durability::Permanent;
  return Durability::Normal;
}

}  // namespace nerivo
