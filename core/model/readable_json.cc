/*
 * Builds human-readable JSON for memories and people with a JsonWriter, then appends the finished
 * text to the caller's string. For memories, most nested parts reuse the stored encoders and are
 * spliced in raw. People are written field by field, with timestamps in RFC 3339 form with a "Z"
 * suffix.
 */
#include "core/model/readable_json.h"

#include "core/model/memory_json.h"
#include "core/util/json_writer.h"

namespace nerivo {

namespace {

// Absent optional text becomes JSON null rather than an omitted key, so these keys are always
// present.
void optional_text(JsonWriter& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

}  // namespace

void append_readable_memory_json(std::string& out, const MemoryRecord& r) {
  JsonWriter w(512);
  w.begin_object();
  w.key("id").string(r.id.to_string());
  w.key("tier").string(tier_text(r.tier));
  // raw inserts the encoder's output without escaping, so it must already be valid JSON.
  w.key("content").raw(encode_content_json(r.content));
  // The vector itself is left out; only its length is shown, which is 0 when there is no
  // embedding.
  w.key("embedding_dimension").number(static_cast<uint64_t>(r.embedding ? r.embedding->size() : 0));
  w.key("temporal").raw(encode_temporal_json(r.temporal));
  w.key("source").raw(encode_source_json(r.source));
  w.key("salience").raw(encode_salience_json(r.salience));
  w.key("privacy").raw(encode_privacy_json(r.privacy));
  w.key("tags").raw(encode_tags_json(r.tags));
  w.key("metadata").raw(encode_metadata_json(r.metadata));
  w.key("links").raw(encode_links_json(r.links));
  w.key("content_hash");
  optional_text(w, r.content_hash);
  w.key("namespace");
  optional_text(w, r.namespace_);
  w.end_object();
  // Appends rather than replaces, so callers can build a larger document around several records.
  out += w.str();
}

void append_readable_person_json(std::string& out, const Person& p) {
  JsonWriter w(256);
  w.begin_object();
  w.key("id").string(p.id.to_string());
  w.key("display_name").string(p.display_name);
  w.key("relationship").string(p.relationship_to_user);
  w.key("identities").begin_array();
  for (const ChannelIdentity& identity : p.identities) {
    w.begin_object();
    w.key("channel").string(identity.channel);
    w.key("channel_user_id").string(identity.channel_user_id);
    w.key("username");
    optional_text(w, identity.username);
    w.key("display_name");
    optional_text(w, identity.display_name);
    w.end_object();
  }
  w.end_array();
  w.key("tags").begin_array();
  for (const std::string& tag : p.tags) w.string(tag);
  w.end_array();
  w.key("notes").begin_array();
  for (const std::string& note : p.notes) w.string(note);
  w.end_array();
  w.key("communication_style").begin_object();
  // communication_style is a std::map, so its keys come out in sorted order.
  for (const auto& [k, v] : p.communication_style) w.key(k).string(v);
  w.end_object();
  w.key("first_seen").string(format_rfc3339(p.first_seen, UtcSuffix::Z));
  w.key("last_seen").string(format_rfc3339(p.last_seen, UtcSuffix::Z));
  w.key("interaction_count").number(static_cast<uint64_t>(p.interaction_count));
  w.end_object();
  out += w.str();
}

}  // namespace nerivo
