// How lasting a message is, judged by counting words that mark passing
// states ("right now", "正在") against words that mark lasting ones
// ("always", "一直"). Each cue counts once however often it occurs.
#pragma once

#include <string_view>

#include "core/model/memory_record.h"

namespace nerivo {

// `lower` is to_lower(raw). Temporary when passing cues outnumber lasting
// ones, Permanent for the reverse, Normal on a tie.
Durability judge_durability(std::string_view raw, std::string_view lower);

}  // namespace nerivo
