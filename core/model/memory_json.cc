/*
 * Writes a memory record's parts (content, temporal, source, salience, privacy, tags, metadata,
 * links) as compact JSON and reads them back. Each decoder first tries a fast path that matches
 * the exact text its encoder writes, using Canonical with no parser. If that gives up, it parses
 * with the per-thread simdjson parser through a Reader, which keeps the first error. Known keys
 * are tracked in a bitmask, so a repeat or a missing required key fails, and unknown keys are
 * walked and skipped. finish then checks that only blanks follow the root and turns the outcome
 * into a Result.
 */
#include "core/model/memory_json.h"

#include <charconv>

#include "core/model/json_read.h"
#include "core/util/json_writer.h"

namespace nerivo {
namespace {

using json_read::Canonical;
using json_read::for_elements;
using json_read::for_fields;
using json_read::Reader;
namespace od = json_read::od;

// ---- Writing ----

void append_u32(std::string& out, uint32_t n) {
  // 16 bytes is more than the 10 digits of the largest uint32 (4294967295), so to_chars cannot run
  // out of room and r.ptr always marks the end of the digits.
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Writes the RFC 3339 text with a "Z" suffix inside quotes. The fast path's Canonical::timestamp
// reads this form back.
void append_timestamp(std::string& out, Timestamp t) {
  out.push_back('"');
  out += format_rfc3339(t, UtcSuffix::Z);
  out.push_back('"');
}

// Written quoted, in the form Uuid::append_to produces, so a reader takes the UUID as a JSON
// string.
void append_uuid(std::string& out, const Uuid& id) {
  out.push_back('"');
  id.append_to(out);
  out.push_back('"');
}

// An absent value is written as the literal null, which the readers' opt_string forms read back as
// absent.
void append_opt_string(std::string& out, const std::optional<std::string>& s) {
  if (s)
    append_json_string(out, *s);
  else
    out += "null";
}

// These names must match the ones fast_durability and decode_temporal_json accept. A value outside
// the three enumerators falls past the switch and is written as "Normal".
constexpr std::string_view durability_name(Durability d) {
  switch (d) {
    case Durability::Normal: return "Normal";
    case Durability::Temporary: return "Temporary";
    case Durability::Permanent: return "Permanent";
  }
  return "Normal";
}

// One overload per content variant, used through std::visit. Each writes an object whose single
// key names the variant, which is the shape read_content_variant expects. The Text body is the
// bare string; every other body is an object. Any change to the Fact, Text or Preference bytes
// must also change the literals in fast_content, or every stored row of that kind falls back to
// the parser.
struct ContentWriter {
  std::string& out;
  void operator()(const content::Text& c) const {
    out += "{\"Text\":";
    append_json_string(out, c.text);
    out += '}';
  }
  void operator()(const content::Fact& c) const {
    out += "{\"Fact\":{\"subject\":";
    append_json_string(out, c.subject);
    out += ",\"predicate\":";
    append_json_string(out, c.predicate);
    out += ",\"object\":";
    append_json_string(out, c.object);
    out += "}}";
  }
  void operator()(const content::Preference& c) const {
    out += "{\"Preference\":{\"key\":";
    append_json_string(out, c.key);
    out += ",\"value\":";
    append_json_string(out, c.value);
    out += ",\"confidence\":";
    // append_json_float writes null for a non-finite confidence. Reader::float32 reads that null
    // back as NaN.
    append_json_float(out, c.confidence);
    out += "}}";
  }
  void operator()(const content::Relationship& c) const {
    out += "{\"Relationship\":{\"person_a\":";
    append_uuid(out, c.person_a);
    out += ",\"person_b\":";
    append_uuid(out, c.person_b);
    out += ",\"relation\":";
    append_json_string(out, c.relation);
    out += "}}";
  }
  void operator()(const content::Pattern& c) const {
    out += "{\"Pattern\":{\"trigger\":";
    append_json_string(out, c.trigger);
    out += ",\"actions\":";
    // Written as a JSON array of strings; read_pattern reads it back with get_array and
    // read_string_array.
    append_json_string_array(out, c.actions);
    out += ",\"frequency\":";
    append_u32(out, c.frequency);
    out += "}}";
  }
  void operator()(const content::Event& c) const {
    out += "{\"Event\":{\"title\":";
    append_json_string(out, c.title);
    out += ",\"start\":";
    append_timestamp(out, c.start);
    out += ",\"end\":";
    // A missing end is written as null. read_event does not require the key, and opt_timestamp
    // reads null as absent.
    if (c.end)
      append_timestamp(out, *c.end);
    else
      out += "null";
    out += "}}";
  }
};

// ---- Reading ----

bool get_object(Reader& r, od::value& v, od::object& obj, std::string_view what) {
  // Checking the type first lets a mismatch fail with a message that names the field, rather than
  // simdjson's generic type error.
  od::json_type t{};
  if (!r.type_of(v, t)) return false;
  if (t != od::json_type::object)
    return r.fail("invalid type for `" + std::string(what) + "`: expected an object");
  return r.check(v.get_object().get(obj));
}

bool get_array(Reader& r, od::value& v, od::array& arr, std::string_view what) {
  od::json_type t{};
  if (!r.type_of(v, t)) return false;
  if (t != od::json_type::array)
    return r.fail("invalid type for `" + std::string(what) + "`: expected an array");
  return r.check(v.get_array().get(arr));
}

// Same as get_object, but for the root, because the parser's document is a different type from a
// nested value.
bool root_object(Reader& r, od::document& doc, od::object& obj, std::string_view what) {
  od::json_type t{};
  if (!r.check(doc.type().get(t))) return false;
  if (t != od::json_type::object)
    return r.fail("invalid type for `" + std::string(what) + "`: expected an object");
  return r.check(doc.get_object().get(obj));
}

bool root_array(Reader& r, od::document& doc, od::array& arr, std::string_view what) {
  od::json_type t{};
  if (!r.check(doc.type().get(t))) return false;
  if (t != od::json_type::array)
    return r.fail("invalid type for `" + std::string(what) + "`: expected an array");
  return r.check(doc.get_array().get(arr));
}

bool read_string_array(Reader& r, od::array& arr, std::vector<std::string>& out,
                       std::string_view what) {
  // Each element appends an empty string and reads into it in place. On a failure the partly
  // filled vector is discarded, because finish then returns an error.
  return for_elements(r, arr, [&](od::value& v) { return r.string(v, out.emplace_back(), what); });
}

template <class T>
Result<T> finish(Reader& r, bool ok, od::document& doc, T&& value) {
  if (ok && r.at_end(doc)) return std::forward<T>(value);
  return fail(CoreError::serialization(r.error()));
}

// Content variant bodies. Each reads every field and requires the ones the
// variant has.
bool read_fact(Reader& r, od::value& v, content::Fact& c) {
  od::object obj;
  if (!get_object(r, v, obj, "Fact")) return false;
  uint32_t seen = 0;
  bool ok = for_fields(r, obj, [&](std::string_view key, od::value& fv) {
    if (key == "subject") return r.mark(seen, 0, key) && r.string(fv, c.subject, key);
    if (key == "predicate") return r.mark(seen, 1, key) && r.string(fv, c.predicate, key);
    if (key == "object") return r.mark(seen, 2, key) && r.string(fv, c.object, key);
    return r.skip(fv);
  });
  return ok && r.require(seen, 0, "subject") && r.require(seen, 1, "predicate") &&
         r.require(seen, 2, "object");
}

// Same pattern as read_fact. All three keys are required, and confidence accepts null as NaN.
bool read_preference(Reader& r, od::value& v, content::Preference& c) {
  od::object obj;
  if (!get_object(r, v, obj, "Preference")) return false;
  uint32_t seen = 0;
  bool ok = for_fields(r, obj, [&](std::string_view key, od::value& fv) {
    if (key == "key") return r.mark(seen, 0, key) && r.string(fv, c.key, key);
    if (key == "value") return r.mark(seen, 1, key) && r.string(fv, c.value, key);
    if (key == "confidence") return r.mark(seen, 2, key) && r.float32(fv, c.confidence, key);
    return r.skip(fv);
  });
  return ok && r.require(seen, 0, "key") && r.require(seen, 1, "value") &&
         r.require(seen, 2, "confidence");
}

// Both person ids must be UUID strings; a malformed id fails through Reader::uuid.
bool read_relationship(Reader& r, od::value& v, content::Relationship& c) {
  od::object obj;
  if (!get_object(r, v, obj, "Relationship")) return false;
  uint32_t seen = 0;
  bool ok = for_fields(r, obj, [&](std::string_view key, od::value& fv) {
    if (key == "person_a") return r.mark(seen, 0, key) && r.uuid(fv, c.person_a, key);
    if (key == "person_b") return r.mark(seen, 1, key) && r.uuid(fv, c.person_b, key);
    if (key == "relation") return r.mark(seen, 2, key) && r.string(fv, c.relation, key);
    return r.skip(fv);
  });
  return ok && r.require(seen, 0, "person_a") && r.require(seen, 1, "person_b") &&
         r.require(seen, 2, "relation");
}

// actions is marked before its type is checked, so a repeated actions key fails even if the first
// value was not an array.
bool read_pattern(Reader& r, od::value& v, content::Pattern& c) {
  od::object obj;
  if (!get_object(r, v, obj, "Pattern")) return false;
  uint32_t seen = 0;
  bool ok = for_fields(r, obj, [&](std::string_view key, od::value& fv) {
    if (key == "trigger") return r.mark(seen, 0, key) && r.string(fv, c.trigger, key);
    if (key == "actions") {
      od::array arr;
      return r.mark(seen, 1, key) && get_array(r, fv, arr, key) &&
             read_string_array(r, arr, c.actions, key);
    }
    if (key == "frequency") return r.mark(seen, 2, key) && r.uint32(fv, c.frequency, key);
    return r.skip(fv);
  });
  return ok && r.require(seen, 0, "trigger") && r.require(seen, 1, "actions") &&
         r.require(seen, 2, "frequency");
}

bool read_event(Reader& r, od::value& v, content::Event& c) {
  od::object obj;
  if (!get_object(r, v, obj, "Event")) return false;
  uint32_t seen = 0;
  bool ok = for_fields(r, obj, [&](std::string_view key, od::value& fv) {
    if (key == "title") return r.mark(seen, 0, key) && r.string(fv, c.title, key);
    if (key == "start") return r.mark(seen, 1, key) && r.timestamp(fv, c.start, key);
    if (key == "end") return r.mark(seen, 2, key) && r.opt_timestamp(fv, c.end, key);
    return r.skip(fv);
  });
  // end is the only optional key in any content body. If it is missing, c.end keeps the value it
  // had when emplace default-constructed the Event.
  return ok && r.require(seen, 0, "title") && r.require(seen, 1, "start");
}

// Dispatches on the single key of the content object. Each emplace replaces whatever alternative
// out held. A name outside the six listed fails as an unknown variant.
bool read_content_variant(Reader& r, std::string_view name, od::value& v, MemContent& out) {
  if (name == "Text") return r.string(v, out.emplace<content::Text>().text, name);
  if (name == "Fact") return read_fact(r, v, out.emplace<content::Fact>());
  if (name == "Preference") return read_preference(r, v, out.emplace<content::Preference>());
  if (name == "Relationship")
    return read_relationship(r, v, out.emplace<content::Relationship>());
  if (name == "Pattern") return read_pattern(r, v, out.emplace<content::Pattern>());
  if (name == "Event") return read_event(r, v, out.emplace<content::Event>());
  return r.fail("unknown variant `" + std::string(name) + "`");
}

// Each link must have target_id, relation and strength. relation is a name that
// parse_link_relation_name must recognise; otherwise the read fails as an unknown variant.
bool read_link(Reader& r, od::value& v, MemLink& link) {
  od::object obj;
  if (!get_object(r, v, obj, "links")) return false;
  uint32_t seen = 0;
  bool ok = for_fields(r, obj, [&](std::string_view key, od::value& fv) {
    if (key == "target_id") return r.mark(seen, 0, key) && r.uuid(fv, link.target_id, key);
    if (key == "relation") {
      std::string_view name;
      if (!r.mark(seen, 1, key) || !r.string(fv, name, key)) return false;
      auto rel = parse_link_relation_name(name);
      if (!rel) return r.fail("unknown variant `" + std::string(name) + "`");
      link.relation = *rel;
      return true;
    }
    if (key == "strength") return r.mark(seen, 2, key) && r.float32(fv, link.strength, key);
    return r.skip(fv);
  });
  return ok && r.require(seen, 0, "target_id") && r.require(seen, 1, "relation") &&
         r.require(seen, 2, "strength");
}

// ---- Reading the encoders' own texts without the parser ----
// Each gives up (false) on anything but the exact text its encoder writes;
// the decoder then starts over with the parser.

bool fast_content(std::string_view json, MemContent& out) {
  // Only Fact, Text and Preference have a fast path, tried in that order on the same Canonical.
  // Relationship, Pattern and Event texts always give up here and go to the parser. When this
  // gives up partway, out may hold a half-filled alternative.
  Canonical c(json);
  if (c.literal("{\"Fact\":{\"subject\":")) {
    auto& f = out.emplace<content::Fact>();
    return c.string(f.subject) && c.literal(",\"predicate\":") && c.string(f.predicate) &&
           c.literal(",\"object\":") && c.string(f.object) && c.literal("}}") && c.done();
  }
  if (c.literal("{\"Text\":")) {
    auto& t = out.emplace<content::Text>();
    return c.string(t.text) && c.literal("}") && c.done();
  }
  if (c.literal("{\"Preference\":{\"key\":")) {
    auto& p = out.emplace<content::Preference>();
    return c.string(p.key) && c.literal(",\"value\":") && c.string(p.value) &&
           c.literal(",\"confidence\":") && c.float32(p.confidence) && c.literal("}}") &&
           c.done();
  }
  return false;
}

// An unknown name makes the fast path give up rather than fail, so the parser path reports the
// error.
bool fast_durability(Canonical& c, Durability& out) {
  std::string_view name;
  if (!c.string(name)) return false;
  if (name == "Normal") out = Durability::Normal;
  else if (name == "Temporary") out = Durability::Temporary;
  else if (name == "Permanent") out = Durability::Permanent;
  else return false;
  return true;
}

// The literal key order here must match append_temporal_json exactly. Any other order, spacing or
// escape gives up and falls back to the parser.
bool fast_temporal(std::string_view json, TemporalInfo& t) {
  Canonical c(json);
  return c.literal("{\"event_time\":") && c.opt_timestamp(t.event_time) &&
         c.literal(",\"ingestion_time\":") && c.timestamp(t.ingestion_time) &&
         c.literal(",\"last_accessed\":") && c.timestamp(t.last_accessed) &&
         c.literal(",\"access_count\":") && c.uint32(t.access_count) &&
         c.literal(",\"relevance_schedule\":") && c.opt_string(t.relevance_schedule) &&
         c.literal(",\"durability\":") && fast_durability(c, t.durability) && c.literal("}") &&
         c.done();
}

// Mirrors append_source_json key for key. identity_id goes through opt_uuid, so null reads as
// absent.
bool fast_source(std::string_view json, MemSource& s) {
  Canonical c(json);
  return c.literal("{\"channel\":") && c.string(s.channel) && c.literal(",\"identity_id\":") &&
         c.opt_uuid(s.identity_id) && c.literal(",\"chat_id\":") && c.opt_string(s.chat_id) &&
         c.literal(",\"thread_id\":") && c.opt_string(s.thread_id) &&
         c.literal(",\"message_id\":") && c.opt_string(s.message_id) && c.literal("}") &&
         c.done();
}

// Mirrors append_salience_json. Each float goes through Canonical::float32, which may give up on a
// value it cannot read exactly.
bool fast_salience(std::string_view json, Salience& s) {
  Canonical c(json);
  return c.literal("{\"base_score\":") && c.float32(s.base_score) &&
         c.literal(",\"emotional_weight\":") && c.float32(s.emotional_weight) &&
         c.literal(",\"access_boost\":") && c.float32(s.access_boost) &&
         c.literal(",\"decay_factor\":") && c.float32(s.decay_factor) &&
         c.literal(",\"effective_score\":") && c.float32(s.effective_score) && c.literal("}") &&
         c.done();
}

}  // namespace

// ---- Encoders ----

void append_content_json(std::string& out, const MemContent& content) {
  std::visit(ContentWriter{out}, content);
}

// Key order here is the order fast_temporal expects. Reordering keys would still decode, through
// the parser, but more slowly.
void append_temporal_json(std::string& out, const TemporalInfo& t) {
  out += "{\"event_time\":";
  if (t.event_time)
    append_timestamp(out, *t.event_time);
  else
    out += "null";
  out += ",\"ingestion_time\":";
  append_timestamp(out, t.ingestion_time);
  out += ",\"last_accessed\":";
  append_timestamp(out, t.last_accessed);
  out += ",\"access_count\":";
  append_u32(out, t.access_count);
  out += ",\"relevance_schedule\":";
  append_opt_string(out, t.relevance_schedule);
  // The durability name is written inside quotes without escaping, since durability_name only
  // returns plain ASCII words.
  out += ",\"durability\":\"";
  out += durability_name(t.durability);
  out += "\"}";
}

void append_source_json(std::string& out, const MemSource& s) {
  out += "{\"channel\":";
  append_json_string(out, s.channel);
  out += ",\"identity_id\":";
  if (s.identity_id)
    append_uuid(out, *s.identity_id);
  else
    out += "null";
  out += ",\"chat_id\":";
  append_opt_string(out, s.chat_id);
  out += ",\"thread_id\":";
  append_opt_string(out, s.thread_id);
  out += ",\"message_id\":";
  append_opt_string(out, s.message_id);
  out += '}';
}

void append_salience_json(std::string& out, const Salience& s) {
  out += "{\"base_score\":";
  append_json_float(out, s.base_score);
  out += ",\"emotional_weight\":";
  append_json_float(out, s.emotional_weight);
  out += ",\"access_boost\":";
  append_json_float(out, s.access_boost);
  out += ",\"decay_factor\":";
  append_json_float(out, s.decay_factor);
  out += ",\"effective_score\":";
  append_json_float(out, s.effective_score);
  out += '}';
}

// Private and Public are written as bare strings. Shared is a single-key object carrying its
// scope, and decode_privacy_json reads all three forms back.
void append_privacy_json(std::string& out, const PrivacyLevel& p) {
  switch (p.kind) {
    case PrivacyLevel::Kind::Private: out += "\"Private\""; return;
    case PrivacyLevel::Kind::Public: out += "\"Public\""; return;
    case PrivacyLevel::Kind::Shared:
      out += "{\"Shared\":{\"scope\":";
      append_json_string(out, p.scope);
      out += "}}";
      return;
  }
}

void append_tags_json(std::string& out, std::span<const std::string> tags) {
  append_json_string_array(out, tags);
}

// Keys are escaped JSON strings, but each value is appended raw as the JSON text it already holds,
// with nothing here checking it. Output order is whatever order Metadata iterates in.
void append_metadata_json(std::string& out, const Metadata& metadata) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : metadata) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, key);
    out.push_back(':');
    out += value;
  }
  out.push_back('}');
}

// Each link is written with target_id, relation and strength, in the fixed order read_link accepts
// in any order. The relation name is written unescaped inside quotes.
void append_links_json(std::string& out, std::span<const MemLink> links) {
  out.push_back('[');
  for (size_t i = 0; i < links.size(); ++i) {
    if (i) out.push_back(',');
    out += "{\"target_id\":";
    append_uuid(out, links[i].target_id);
    out += ",\"relation\":\"";
    out += link_relation_name(links[i].relation);
    out += "\",\"strength\":";
    append_json_float(out, links[i].strength);
    out += '}';
  }
  out.push_back(']');
}

// Generates encode_NAME_json for each part: an empty string is reserved to RESERVE bytes and then
// filled by append_NAME_json. RESERVE is only an initial capacity; longer output grows the string
// as usual.
#define NERIVO_ENCODE(NAME, TYPE, RESERVE) \
  std::string encode_##NAME##_json(TYPE value) { \
    std::string out;                              \
    out.reserve(RESERVE);                         \
    append_##NAME##_json(out, value);             \
    return out;                                   \
  }
NERIVO_ENCODE(content, const MemContent&, 96)
NERIVO_ENCODE(temporal, const TemporalInfo&, 192)
NERIVO_ENCODE(source, const MemSource&, 128)
NERIVO_ENCODE(salience, const Salience&, 128)
NERIVO_ENCODE(privacy, const PrivacyLevel&, 16)
NERIVO_ENCODE(tags, std::span<const std::string>, 16)
NERIVO_ENCODE(metadata, const Metadata&, 16)
NERIVO_ENCODE(links, std::span<const MemLink>, 16)
#undef NERIVO_ENCODE

// ---- Decoders ----

Result<MemContent> decode_content_json(std::string_view json) {
  // The fast path writes into its own local, so a value half-filled before it gave up never
  // reaches the parser path. The parser path starts again from a fresh MemContent.
  if (MemContent fast; fast_content(json, fast)) return fast;
  Reader r;
  od::document doc;
  MemContent content;
  od::object obj;
  bool ok = r.parse(json, doc) && root_object(r, doc, obj, "content");
  if (ok) {
    // Exactly one key is allowed. {} fails after the walk with zero fields, and
    // {"Text":"a","Fact":{...}} fails on the second key.
    int fields = 0;
    ok = for_fields(r, obj, [&](std::string_view key, od::value& v) {
      if (++fields > 1) return r.fail("expected an object with a single variant key");
      return read_content_variant(r, key, v, content);
    });
    if (ok && fields == 0) ok = r.fail("expected an object with a single variant key");
  }
  return finish(r, ok, doc, std::move(content));
}

Result<TemporalInfo> decode_temporal_json(std::string_view json) {
  // Only ingestion_time, last_accessed and access_count are required. If event_time,
  // relevance_schedule or durability is missing, that field keeps its default in t.
  if (TemporalInfo fast; fast_temporal(json, fast)) return fast;
  Reader r;
  od::document doc;
  TemporalInfo t;
  od::object obj;
  uint32_t seen = 0;
  bool ok = r.parse(json, doc) && root_object(r, doc, obj, "temporal") &&
            for_fields(r, obj, [&](std::string_view key, od::value& v) {
              if (key == "event_time") return r.mark(seen, 0, key) && r.opt_timestamp(v, t.event_time, key);
              if (key == "ingestion_time") return r.mark(seen, 1, key) && r.timestamp(v, t.ingestion_time, key);
              if (key == "last_accessed") return r.mark(seen, 2, key) && r.timestamp(v, t.last_accessed, key);
              if (key == "access_count") return r.mark(seen, 3, key) && r.uint32(v, t.access_count, key);
              if (key == "relevance_schedule")
                return r.mark(seen, 4, key) && r.opt_string(v, t.relevance_schedule, key);
              if (key == "durability") {
                std::string_view name;
                if (!r.mark(seen, 5, key) || !r.string(v, name, key)) return false;
                if (name == "Normal") t.durability = Durability::Normal;
                else if (name == "Temporary") t.durability = Durability::Temporary;
                else if (name == "Permanent") t.durability = Durability::Permanent;
                else return r.fail("unknown variant `" + std::string(name) + "`");
                return true;
              }
              return r.skip(v);
            }) &&
            r.require(seen, 1, "ingestion_time") && r.require(seen, 2, "last_accessed") &&
            r.require(seen, 3, "access_count");
  return finish(r, ok, doc, std::move(t));
}

Result<MemSource> decode_source_json(std::string_view json) {
  // channel is the only required key; the four id fields stay absent when missing or null.
  if (MemSource fast; fast_source(json, fast)) return fast;
  Reader r;
  od::document doc;
  MemSource s;
  od::object obj;
  uint32_t seen = 0;
  bool ok = r.parse(json, doc) && root_object(r, doc, obj, "source") &&
            for_fields(r, obj, [&](std::string_view key, od::value& v) {
              if (key == "channel") return r.mark(seen, 0, key) && r.string(v, s.channel, key);
              if (key == "identity_id") return r.mark(seen, 1, key) && r.opt_uuid(v, s.identity_id, key);
              if (key == "chat_id") return r.mark(seen, 2, key) && r.opt_string(v, s.chat_id, key);
              if (key == "thread_id") return r.mark(seen, 3, key) && r.opt_string(v, s.thread_id, key);
              if (key == "message_id") return r.mark(seen, 4, key) && r.opt_string(v, s.message_id, key);
              return r.skip(v);
            }) &&
            r.require(seen, 0, "channel");
  return finish(r, ok, doc, std::move(s));
}

Result<Salience> decode_salience_json(std::string_view json) {
  // All five scores are required, each read through Reader::float32, so null reads as NaN.
  if (Salience fast; fast_salience(json, fast)) return fast;
  Reader r;
  od::document doc;
  Salience s;
  od::object obj;
  uint32_t seen = 0;
  bool ok = r.parse(json, doc) && root_object(r, doc, obj, "salience") &&
            for_fields(r, obj, [&](std::string_view key, od::value& v) {
              if (key == "base_score") return r.mark(seen, 0, key) && r.float32(v, s.base_score, key);
              if (key == "emotional_weight") return r.mark(seen, 1, key) && r.float32(v, s.emotional_weight, key);
              if (key == "access_boost") return r.mark(seen, 2, key) && r.float32(v, s.access_boost, key);
              if (key == "decay_factor") return r.mark(seen, 3, key) && r.float32(v, s.decay_factor, key);
              if (key == "effective_score") return r.mark(seen, 4, key) && r.float32(v, s.effective_score, key);
              return r.skip(v);
            }) &&
            r.require(seen, 0, "base_score") && r.require(seen, 1, "emotional_weight") &&
            r.require(seen, 2, "access_boost") && r.require(seen, 3, "decay_factor") &&
            r.require(seen, 4, "effective_score");
  return finish(r, ok, doc, std::move(s));
}

Result<PrivacyLevel> decode_privacy_json(std::string_view json) {
  // The exact text the encoder writes for Private is answered without parsing, with a
  // default-constructed PrivacyLevel.
  if (json == "\"Private\"") return PrivacyLevel{};
  Reader r;
  od::document doc;
  PrivacyLevel p;
  bool ok = r.parse(json, doc);
  od::json_type t{};
  if (ok) ok = r.check(doc.type().get(t));
  // In string form only Private and Public are accepted. "Shared" as a bare string fails, because
  // it needs an object carrying its scope.
  if (ok && t == od::json_type::string) {
    std::string_view name;
    ok = r.check(doc.get_string().get(name));
    if (ok) {
      if (name == "Private") p.kind = PrivacyLevel::Kind::Private;
      else if (name == "Public") p.kind = PrivacyLevel::Kind::Public;
      else if (name == "Shared") ok = r.fail("invalid type for `Shared`: expected an object");
      else ok = r.fail("unknown variant `" + std::string(name) + "`");
    }
  } else if (ok && t == od::json_type::object) {
    // In object form exactly one variant key is allowed; fields counts them, as in
    // decode_content_json.
    od::object obj;
    int fields = 0;
    ok = r.check(doc.get_object().get(obj)) &&
         for_fields(r, obj, [&](std::string_view key, od::value& v) {
           if (++fields > 1) return r.fail("expected an object with a single variant key");
           if (key == "Shared") {
             p.kind = PrivacyLevel::Kind::Shared;
             od::object body;
             uint32_t seen = 0;
             return get_object(r, v, body, key) &&
                    for_fields(r, body, [&](std::string_view k, od::value& fv) {
                      if (k == "scope") return r.mark(seen, 0, k) && r.string(fv, p.scope, k);
                      return r.skip(fv);
                    }) &&
                    r.require(seen, 0, "scope");
           }
           // Private or Public written as a key must have null as its value, and the null is then
           // skipped.
           if (key == "Private" || key == "Public") {  // unit variant in map form
             p.kind = key == "Private" ? PrivacyLevel::Kind::Private : PrivacyLevel::Kind::Public;
             od::json_type vt{};
             if (!r.type_of(v, vt)) return false;
             if (vt != od::json_type::null) return r.fail("invalid type for `" + std::string(key) + "`: expected null");
             return r.skip(v);
           }
           return r.fail("unknown variant `" + std::string(key) + "`");
         });
    // An empty object {} names no variant and fails here.
    if (ok && fields == 0) ok = r.fail("expected an object with a single variant key");
  } else if (ok) {
    // Numbers, arrays, booleans and null at the root are rejected with one message that names both
    // accepted forms.
    ok = r.fail("invalid type for `privacy`: expected a string or an object");
  }
  return finish(r, ok, doc, std::move(p));
}

Result<std::vector<std::string>> decode_tags_json(std::string_view json) {
  std::vector<std::string> tags;
  // Only the exact text "[]" takes the shortcut; "[ ]" or any other spacing goes through the
  // parser.
  if (json == "[]") return tags;
  Reader r;
  od::document doc;
  od::array arr;
  bool ok = r.parse(json, doc) && root_array(r, doc, arr, "tags") &&
            read_string_array(r, arr, tags, "tags");
  return finish(r, ok, doc, std::move(tags));
}

Result<Metadata> decode_metadata_json(std::string_view json) {
  Metadata metadata;
  // Only the exact text "{}" takes the shortcut; everything else goes through the parser.
  if (json == "{}") return metadata;
  Reader r;
  od::document doc;
  od::object obj;
  bool ok = r.parse(json, doc) && root_object(r, doc, obj, "metadata") &&
            for_fields(r, obj, [&](std::string_view key, od::value& v) {
              std::string text;
              // Each value is validated and re-written compactly. A repeated key is not an error
              // here: insert_or_assign keeps the last value.
              if (!r.compact(v, text)) return false;
              metadata.insert_or_assign(std::string(key), std::move(text));
              return true;
            });
  return finish(r, ok, doc, std::move(metadata));
}

Result<std::vector<MemLink>> decode_links_json(std::string_view json) {
  std::vector<MemLink> links;
  if (json == "[]") return links;
  Reader r;
  od::document doc;
  od::array arr;
  bool ok = r.parse(json, doc) && root_array(r, doc, arr, "links") &&
            for_elements(r, arr, [&](od::value& v) { return read_link(r, v, links.emplace_back()); });
  return finish(r, ok, doc, std::move(links));
}

}  // namespace nerivo
