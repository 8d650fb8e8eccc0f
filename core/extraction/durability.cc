#include "core/extraction/durability.h"

#include <algorithm>

#include "core/extraction/cue_tables.h"

namespace nerivo {
namespace {

template <size_t N>
long count_present(std::string_view text, const std::array<std::string_view, N>& cues) {
  return std::ranges::count_if(
      cues, [&](std::string_view cue) { return text.find(cue) != std::string_view::npos; });
}

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

Durability judge_durability(std::string_view raw, std::string_view lower) {
  long temporary = count_present(lower, cues::kTemporaryEn);
  long permanent = count_present(lower, cues::kPermanentEn);
  // No Chinese cue can occur in ASCII text; skip the searches.
  if (!is_ascii(raw)) {
    temporary += count_present(raw, cues::kTemporaryZh);
    permanent += count_present(raw, cues::kPermanentZh);
  }
  if (temporary > permanent) return Durability::Temporary;
  if (permanent > temporary) return Durability::Permanent;
  return Durability::Normal;
}

}  // namespace nerivo
