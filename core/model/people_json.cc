/*
 * Encodes and decodes the JSON columns of people, beliefs and patterns. Encoders write compact
 * JSON straight into a string. Decoders run a Reader over a parsed document, chaining each step
 * with && so the first failure ends the chain. They return an empty result unless the whole text
 * parsed with only blanks after it. The "[]" and "{}" shortcuts skip the parser for the common
 * empty column.
 */
#include "core/model/people_json.h"

#include "core/model/json_read.h"
#include "core/util/json_writer.h"

namespace nerivo {
namespace {

using json_read::for_elements;
using json_read::for_fields;
using json_read::Reader;
namespace od = json_read::od;

// Checks the root type before anything is read; a mismatch is recorded on the Reader as a failure.
bool root_is(Reader& r, od::document& doc, od::json_type wanted) {
  od::json_type t{};
  if (!r.check(doc.type().get(t))) return false;
  return t == wanted || r.fail("unexpected JSON type");
}

// v as an object; `not_object` is the failure when it is anything else.
bool object_of(Reader& r, od::value& v, od::object& obj, std::string_view not_object) {
  od::json_type t{};
  if (!r.type_of(v, t)) return false;
  if (t != od::json_type::object) return r.fail(std::string(not_object));
  return r.check(v.get_object().get(obj));
}

bool read_evidence(Reader& r, od::value& v, Evidence& evidence) {
  od::object obj;
  if (!object_of(r, v, obj, "evidence: expected an object")) return false;
  // Counts keys so that both {"Supports":1,"Contradicts":1} and unknown variants fail: exactly one
  // known variant key is allowed.
  int fields = 0;
  bool ok = for_fields(r, obj, [&](std::string_view key, od::value& fv) {
    if (++fields > 1) return r.fail("evidence: expected a single variant key");
    if (key == "Supports")
      evidence.direction = Evidence::Direction::Supports;
    else if (key == "Contradicts")
      evidence.direction = Evidence::Direction::Contradicts;
    else
      return r.fail("evidence: unknown variant");
    return r.float32(fv, evidence.strength, key);
  });
  // This second check catches an empty object, for which the callback never ran and fields is
  // still 0.
  return ok && (fields == 1 || r.fail("evidence: expected a single variant key"));
}

bool read_observation(Reader& r, od::value& v, Observation& o) {
  od::object obj;
  if (!object_of(r, v, obj, "observation: expected an object")) return false;
  // Bits 0 to 3 record which of timestamp, evidence, prior and posterior appeared; require checks
  // all four after the loop.
  uint32_t seen = 0;
  bool ok = for_fields(r, obj, [&](std::string_view key, od::value& fv) {
    if (key == "timestamp") return r.mark(seen, 0, key) && r.timestamp(fv, o.timestamp, key);
    if (key == "evidence") return r.mark(seen, 1, key) && read_evidence(r, fv, o.evidence);
    if (key == "prior") return r.mark(seen, 2, key) && r.float32(fv, o.prior, key);
    if (key == "posterior") return r.mark(seen, 3, key) && r.float32(fv, o.posterior, key);
    // Unknown keys are skipped, not rejected.
    return r.skip(fv);
  });
  return ok && r.require(seen, 0, "timestamp") && r.require(seen, 1, "evidence") &&
         r.require(seen, 2, "prior") && r.require(seen, 3, "posterior");
}

}  // namespace

std::string encode_string_list_json(std::span<const std::string> items) {
  std::string out;
  append_json_string_array(out, items);
  return out;
}

std::vector<std::string> decode_string_list_json(std::string_view json) {
  std::vector<std::string> items;
  if (json == "[]") return items;
  Reader r;
  od::document doc;
  od::array arr;
  bool ok = r.parse(json, doc) && root_is(r, doc, od::json_type::array) &&
            r.check(doc.get_array().get(arr)) && for_elements(r, arr, [&](od::value& v) {
              // Each element is read into a freshly appended string; on any failure the partly
              // filled vector is discarded below.
              return r.string(v, items.emplace_back(), "item");
            });
  if (ok && r.at_end(doc)) return items;
  return {};
}

std::string encode_string_map_json(const StringMap& map) {
  std::string out;
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, key);
    out.push_back(':');
    append_json_string(out, value);
  }
  out.push_back('}');
  return out;
}

StringMap decode_string_map_json(std::string_view json) {
  StringMap map;
  if (json == "{}") return map;
  Reader r;
  od::document doc;
  od::object obj;
  bool ok = r.parse(json, doc) && root_is(r, doc, od::json_type::object) &&
            r.check(doc.get_object().get(obj)) &&
            for_fields(r, obj, [&](std::string_view key, od::value& v) {
              std::string_view value;
              if (!r.string(v, value, key)) return false;
              // insert_or_assign means a repeated key keeps its last value.
              map.insert_or_assign(std::string(key), std::string(value));
              return true;
            });
  if (ok && r.at_end(doc)) return map;
  return {};
}

std::string encode_observations_json(std::span<const Observation> observations) {
  std::string out;
  // A rough per-observation size estimate that only reserves capacity to limit reallocation.
  out.reserve(2 + observations.size() * 110);
  out.push_back('[');
  for (size_t i = 0; i < observations.size(); ++i) {
    const Observation& o = observations[i];
    if (i) out.push_back(',');
    out += "{\"timestamp\":\"";
    out += format_rfc3339(o.timestamp, UtcSuffix::Z);
    out += "\",\"evidence\":{\"";
    // Any direction other than Supports is written as Contradicts.
    out += o.evidence.direction == Evidence::Direction::Supports ? "Supports" : "Contradicts";
    out += "\":";
    append_json_float(out, o.evidence.strength);
    out += "},\"prior\":";
    append_json_float(out, o.prior);
    out += ",\"posterior\":";
    append_json_float(out, o.posterior);
    out += '}';
  }
  out.push_back(']');
  return out;
}

std::vector<Observation> decode_observations_json(std::string_view json) {
  std::vector<Observation> observations;
  if (json == "[]") return observations;
  Reader r;
  od::document doc;
  od::array arr;
  bool ok = r.parse(json, doc) && root_is(r, doc, od::json_type::array) &&
            r.check(doc.get_array().get(arr)) && for_elements(r, arr, [&](od::value& v) {
              return read_observation(r, v, observations.emplace_back());
            });
  if (ok && r.at_end(doc)) return observations;
  return {};
}

// Writes a numeric "+00:00" offset, unlike the "Z" used for timestamps inside observations_json.
std::string format_column_timestamp(Timestamp t) { return format_rfc3339(t, UtcSuffix::Numeric); }

Timestamp parse_column_timestamp(std::string_view text) {
  if (auto t = parse_rfc3339(text)) return *t;
  // Unparseable text yields the current time rather than an error, so a bad column value reads as
  // "now".
  return now_utc();
}

}  // namespace nerivo
