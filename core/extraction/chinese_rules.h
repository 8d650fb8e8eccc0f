// The Chinese rules: facts and preferences the user states about themself
// ("我住在北京", "我喜欢喝茶"), matched on the text as written. Unlike the
// English rules, most cues count anywhere in the message, not only at its
// start.
#pragma once

#include <vector>

#include "core/extraction/extraction_result.h"
#include "core/extraction/value_text.h"

namespace nerivo {

// `cues` is built over the raw text.
void add_chinese_facts(const ChineseCueFinder& cues, std::vector<ExtractedFact>& out);
void add_chinese_preferences(const ChineseCueFinder& cues, std::vector<ExtractedPreference>& out);

}  // namespace nerivo
