// The fingerprint of a memory's content, used to find exact duplicates.
#pragma once

#include <string>

#include "core/model/memory_record.h"

namespace nerivo {

// SHA-256 of the content's canonical text, as 64 lower-case hex digits.
// The canonical text writes the fields as stored (no quoting, escaping or
// case folding) joined by ":" behind a kind prefix; a Text is its own text
// with no prefix. A Preference's confidence and an Event's end are left out.
// Never fails.
std::string compute_content_hash(const MemContent& content);

// The canonical text itself (exposed for tests and diagnostics).
std::string content_canonical_text(const MemContent& content);

}  // namespace nerivo
