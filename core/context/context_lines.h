// The lines of the context block: what each stored thing contributes to its
// section, with its priority. Pure functions over records already read.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <optional>

#include "core/context/context_builder.h"
#include "core/model/memory_record.h"
#include "core/model/people_records.h"

namespace nerivo {

// A fraction as a whole percentage: fraction × 100 in 32-bit floats, rounded
// with std::round (halfway values away from zero: 12.5 → 13, -12.5 → -13).
// Not-a-number reads "NaN", infinities "inf" and "-inf"; a negative value
// that rounds to zero reads "0".
std::string context_percent(float fraction);

// The first 300 bytes of a longer text and "..."; when byte 300 falls inside
// a character, the cut moves back to that character's start. Shorter texts
// are returned whole.
std::string context_text_summary(std::string_view text);

// One line's worth of a memory's content, as shown under a person or among
// recent events. Differs from the retrieval summary (core/retrieval/summary.h)
// for every variant but Fact: texts are cut, preferences carry their
// confidence, and the other variants read as short phrases.
std::string context_summary(const MemContent& content);

// Known Facts items from fact memories whose base salience is at least 0.3,
// User Profile items from preferences whose own confidence is at least 0.3,
// both in the records' order. A value that is not a number passes the test.
// Other content is ignored.
//
// `names` gives people's names by id: a fact whose subject is the placeholder
// "User" is shown under its owner's name, and a preference of an owner other
// than `reader` (the person the block is for) is headed by that owner's name.
using OwnerNames = std::unordered_map<Uuid, std::string, UuidHash>;
void add_semantic_items(std::span<const SharedRecord> semantic, ContextSection& profile,
                        ContextSection& facts, const OwnerNames& names = {},
                        const std::optional<Uuid>& reader = std::nullopt);

// The person's name, relationship, interaction count and tags, then the
// summaries of the first three of `memories` (that person's memories, newest
// first) indented beneath.
void add_partner_items(const Person& person, std::span<const SharedRecord> memories,
                       ContextSection& partner);

// One timestamped line per record, in the given order: the event time when
// the record has one, else its ingestion time. A fact whose subject is the
// placeholder "User" reads under its owner's name from `names`, as among the
// known facts.
void add_recent_items(std::span<const SharedRecord> recent, ContextSection& section,
                      const OwnerNames& names = {});

// The first five patterns, as given.
void add_pattern_items(std::span<const PatternRecord> patterns, ContextSection& section);

void add_belief_items(std::span<const BeliefRecord> beliefs, ContextSection& section);

}  // namespace nerivo
