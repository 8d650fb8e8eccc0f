// JSON columns and column timestamps of the people, beliefs and patterns
// tables.
//
// Columns: people tags_json and notes_json, patterns actions_json (arrays of
// strings); people communication_style_json (object of strings); beliefs
// observations_json (array of Observation objects, oldest first).
//
// Writing is compact and never fails. Reading is forgiving: a text that is not
// JSON of the expected shape, or that has anything but blanks after the
// value, reads as the empty list or map (never a partial one). Decoders share
// the per-thread parser of the memory decoders and are not reentrant.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/people_records.h"
#include "core/util/time.h"

namespace nerivo {

using StringMap = std::map<std::string, std::string>;

std::string encode_string_list_json(std::span<const std::string> items);
std::vector<std::string> decode_string_list_json(std::string_view json);

std::string encode_string_map_json(const StringMap& map);
StringMap decode_string_map_json(std::string_view json);

// Each observation is {"timestamp","evidence","prior","posterior"} in that
// order; "evidence" is {"Supports":strength} or {"Contradicts":strength}.
// On reading all four keys are required and unknown keys are ignored.
std::string encode_observations_json(std::span<const Observation> observations);
std::vector<Observation> decode_observations_json(std::string_view json);

// Timestamps of text columns (first_seen, last_seen, last_updated): written
// with "+00:00"; read with any offset, and as the current time when the text
// is not RFC 3339.
std::string format_column_timestamp(Timestamp t);
Timestamp parse_column_timestamp(std::string_view text);

}  // namespace nerivo
