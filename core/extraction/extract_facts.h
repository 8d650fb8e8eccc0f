// The rule-based reader of a message: fixed English and Chinese phrasings of
// statements a user makes about themself, turned into facts, preferences and
// a judgement of how lasting the message is, and of how named people stand
// to each other (relationship_rules.h). The text is decoded and lower-cased
// once for all of them.
//
// Pure and total: no storage, no state, any bytes accepted (ill-formed UTF-8
// is read one decoded character at a time and never cut inside one); safe
// from any thread.
#pragma once

#include <string_view>

#include "core/extraction/extraction_result.h"

namespace nerivo {

ExtractionResult extract_facts(std::string_view text);

}  // namespace nerivo
