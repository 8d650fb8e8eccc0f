// The English rules: preferences and facts the user states about themself
// at the very start of a message ("I live in ...", "My favorite ... is ..."),
// and the third-person rule ("Alice works at Acme"). Cues are matched in the
// lower-cased text; values come from it too, except where a rule keeps the
// letter case of the raw text (education, names of third persons).
#pragma once

#include <vector>

#include "core/extraction/extraction_result.h"
#include "core/util/text_offsets.h"

namespace nerivo {

void add_english_preferences(const LoweredText& text, std::vector<ExtractedPreference>& out);
void add_english_facts(const LoweredText& text, std::vector<ExtractedFact>& out);
// At most two facts (name, "works_at", name), none already in `out`.
void add_third_person_facts(const LoweredText& text, std::vector<ExtractedFact>& out);

}  // namespace nerivo
