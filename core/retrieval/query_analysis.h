// Query analysis: what retrieval reads out of the raw query text before it
// touches the store. Fixed English and Chinese cue lists; pure functions of
// the text, safe from any thread, and total over any bytes (ill-formed UTF-8
// included: it is read one decoded character at a time, never cut inside one).
//
// English cues are matched against the full Unicode lower-cased text, Chinese
// cues against the text as given; every cue test is a plain substring or
// prefix test without word boundaries ("after" matches "afternoon"), except
// the cues of the present ("now", "still"), matched as whole words.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerivo {

enum class TemporalCue { None, Recent, Earliest, Sequence };

enum class QueryIntent { General, Person, Factual, Preference, Temporal };

TemporalCue classify_temporal(std::string_view text);
QueryIntent classify_intent(std::string_view text);

// Names and content words worth looking up among stored facts, in the order
// found; may hold repeats (a name found both as a capitalised word and after
// "about " appears twice).
std::vector<std::string> extract_entity_terms(std::string_view text);

// The same three answers from one lower-casing of the text. `lower` must be
// to_lower(raw).
TemporalCue classify_temporal(std::string_view raw, std::string_view lower);
QueryIntent classify_intent(std::string_view raw, std::string_view lower, TemporalCue cue);
std::vector<std::string> extract_entity_terms(std::string_view raw, std::string_view lower);

// The indices of the names (lower-cased, as is `lower`, the lower-cased
// query) that the query mentions: as whole words, or anywhere for a name
// written in CJK characters (no spaces mark its ends). Names of fewer than
// two characters are never mentioned.
std::vector<size_t> mentioned_names(std::string_view lower, std::span<const std::string> lower_names);

}  // namespace nerivo
