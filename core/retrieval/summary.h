// The one-line summary of a memory's content shown with each retrieval result.
#pragma once

#include <string>

#include "core/model/memory_record.h"

namespace nerivo {

// Text: the text. Fact: "subject predicate object". Preference: "key = value".
// Relationship, Pattern and Event: a diagnostic rendering that names the
// variant and each field, e.g.
//   Event { title: "Trip", start: 2024-05-01T10:00:00Z, end: None }
// with texts quoted and backslash-escaped, ids hyphenated, optional values as
// None or Some(…).
std::string content_summary(const MemContent& content);

}  // namespace nerivo
