// JSON texts of a memory record's parts, as stored in the memories table.
//
// Writing: compact, keys in declaration order, 32-bit floats in their
// shortest round-trip text (null when not finite), timestamps RFC 3339 with
// "Z", UUIDs hyphenated lower case. Never fails.
//
// Reading is strict: a wrong JSON type, a missing required key, an unknown
// variant name or anything but blanks after the value is a Serialization
// error whose detail says what was wrong. Unknown keys are ignored (their
// values must still be valid JSON). Optional fields read as absent when
// missing or null; "durability" reads as Normal when missing. A float
// written as null (not finite) reads back as NaN. Keys may come in any order;
// a known key given twice is an error.
//
// Decoders are safe to call from any thread (each thread has its own parser)
// but are not reentrant.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/memory_record.h"
#include "core/util/error.h"

namespace nerivo {

void append_content_json(std::string& out, const MemContent& content);
void append_temporal_json(std::string& out, const TemporalInfo& temporal);
void append_source_json(std::string& out, const MemSource& source);
void append_salience_json(std::string& out, const Salience& salience);
void append_privacy_json(std::string& out, const PrivacyLevel& privacy);
void append_tags_json(std::string& out, std::span<const std::string> tags);
// Each value is written as the JSON text it holds.
void append_metadata_json(std::string& out, const Metadata& metadata);
void append_links_json(std::string& out, std::span<const MemLink> links);

std::string encode_content_json(const MemContent& content);
std::string encode_temporal_json(const TemporalInfo& temporal);
std::string encode_source_json(const MemSource& source);
std::string encode_salience_json(const Salience& salience);
std::string encode_privacy_json(const PrivacyLevel& privacy);
std::string encode_tags_json(std::span<const std::string> tags);
std::string encode_metadata_json(const Metadata& metadata);
std::string encode_links_json(std::span<const MemLink> links);

Result<MemContent> decode_content_json(std::string_view json);
Result<TemporalInfo> decode_temporal_json(std::string_view json);
Result<MemSource> decode_source_json(std::string_view json);
Result<Salience> decode_salience_json(std::string_view json);
// "\"Private\"" is read without the parser.
Result<PrivacyLevel> decode_privacy_json(std::string_view json);
// "[]" is read without the parser.
Result<std::vector<std::string>> decode_tags_json(std::string_view json);
// "{}" is read without the parser. Values are kept as compact JSON text.
Result<Metadata> decode_metadata_json(std::string_view json);
// "[]" is read without the parser.
Result<std::vector<MemLink>> decode_links_json(std::string_view json);

}  // namespace nerivo
