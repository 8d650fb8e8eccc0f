// The Chinese rules: facts and preferences the user states about themself
// ("我住在北京", "我喜欢喝茶"), matched on the text as written. Unlike the
// English rules, most cues count anywhere in the message, not only at its
// start.
#pragma once

#include <string_view>
#include <vector>

#include "core/extraction/extraction_result.h"

namespace nerivo {

void add_chinese_facts(std::string_view raw, std::vector<ExtractedFact>& out);
void add_chinese_preferences(std::string_view raw, std::vector<ExtractedPreference>& out);

}  // namespace nerivo
