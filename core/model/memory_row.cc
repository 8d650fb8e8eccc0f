/*
 * Maps a MemoryRecord to and from the columns of one row. Encoding serialises each part with the
 * memory_json and embedding_blob encoders and adds derived columns: the lower-cased fact subject
 * and object or preference key, the numeric salience score, and the source channel and identity.
 * Decoding checks each column's SQLite type before decoding it and stops at the first bad column
 * with a Storage error that names it. The derived columns are not read back.
 */
#include "core/model/memory_row.h"

#include "core/model/embedding_blob.h"
#include "core/model/memory_json.h"
#include "core/util/text.h"
#include "core/util/try.h"

namespace nerivo {
namespace {

// Any non-text value, including NULL, reads as absent rather than as an error.
std::optional<std::string> optional_text(const ColumnValue& c) {
  if (c.type != ColumnValue::Type::Text) return std::nullopt;
  return std::string(c.bytes);
}

// Every JSON column must be text; its decode error names the column.
template <class T>
Result<T> json_column(const ColumnValue& c, std::string_view column,
                      Result<T> (*decode)(std::string_view)) {
  // Checking the type before decoding keeps a NULL, number or blob from reaching the JSON decoder.
  if (c.type != ColumnValue::Type::Text)
    return storage_error("invalid " + std::string(column) + ": expected text");
  auto decoded = decode(c.bytes);
  if (!decoded)
    return storage_error("invalid " + std::string(column) + ": " + decoded.error().detail());
  return decoded;
}

}  // namespace

EncodedMemoryRow encode_memory_row(const MemoryRecord& r) {
  EncodedMemoryRow row;
  row.id = r.id.to_string();
  row.tier = tier_text(r.tier);
  row.content_json = encode_content_json(r.content);
  if (r.embedding) row.embedding_blob = encode_embedding_blob(*r.embedding);
  row.temporal_json = encode_temporal_json(r.temporal);
  row.source_json = encode_source_json(r.source);
  row.salience_json = encode_salience_json(r.salience);
  row.privacy_json = encode_privacy_json(r.privacy);
  row.tags_json = encode_tags_json(r.tags);
  row.metadata_json = encode_metadata_json(r.metadata);
  row.links_json = encode_links_json(r.links);
  row.content_hash = r.content_hash;
  row.namespace_ = r.namespace_;
  // Copied out as a double for the numeric salience_score column; the same value also stays inside
  // salience_json.
  row.salience_score = static_cast<double>(r.salience.effective_score);
  // Only Fact and Preference contents fill the lower-cased lookup columns; every other variant
  // leaves them NULL.
  if (const auto* fact = std::get_if<content::Fact>(&r.content)) {
    row.fact_subject = to_lower(fact->subject);
    row.fact_object = to_lower(fact->object);
  } else if (const auto* pref = std::get_if<content::Preference>(&r.content)) {
    row.pref_key = to_lower(pref->key);
  }
  row.source_channel = r.source.channel;
  if (r.source.identity_id) row.source_identity_id = r.source.identity_id->to_string();
  return row;
}

Result<MemoryRecord> decode_memory_row(const MemoryRowView& row) {
  MemoryRecord r;

  if (row.id.type != ColumnValue::Type::Text) return storage_error("invalid id: expected text");
  auto id = Uuid::parse(row.id.bytes);
  // For example, a malformed id yields "invalid id: " followed by the parser's own description of
  // the problem.
  if (!id) return storage_error("invalid id: " + Uuid::describe_parse_error(row.id.bytes));
  r.id = *id;

  if (row.tier.type != ColumnValue::Type::Text)
    return storage_error("invalid tier: expected text");
  auto tier = parse_tier(row.tier.bytes);
  if (!tier) return storage_error("invalid tier: " + std::string(row.tier.bytes));
  r.tier = *tier;

  NERIVO_ASSIGN_OR_RETURN(r.content, json_column(row.content_json, "content_json", &decode_content_json));

  switch (row.embedding_blob.type) {
    case ColumnValue::Type::Null: break;
    case ColumnValue::Type::Blob: {
      // An empty decoded vector leaves the embedding null, so a zero-length blob reads the same as
      // NULL.
      Embedding e = decode_embedding_blob(row.embedding_blob.bytes);
      if (!e.empty()) r.embedding = std::make_shared<const Embedding>(std::move(e));
      break;
    }
    // Integer, Real and Text values in the embedding column fail the row rather than being
    // ignored.
    default: return storage_error("invalid embedding_blob: expected a blob or NULL");
  }

  NERIVO_ASSIGN_OR_RETURN(r.temporal, json_column(row.temporal_json, "temporal_json", &decode_temporal_json));
  NERIVO_ASSIGN_OR_RETURN(r.source, json_column(row.source_json, "source_json", &decode_source_json));
  NERIVO_ASSIGN_OR_RETURN(r.salience, json_column(row.salience_json, "salience_json", &decode_salience_json));
  NERIVO_ASSIGN_OR_RETURN(r.privacy, json_column(row.privacy_json, "privacy_json", &decode_privacy_json));
  NERIVO_ASSIGN_OR_RETURN(r.tags, json_column(row.tags_json, "tags_json", &decode_tags_json));
  NERIVO_ASSIGN_OR_RETURN(r.metadata, json_column(row.metadata_json, "metadata_json", &decode_metadata_json));
  NERIVO_ASSIGN_OR_RETURN(r.links, json_column(row.links_json, "links_json", &decode_links_json));

  // Both columns are optional; a wrong type simply reads as absent and raises no error.
  r.content_hash = optional_text(row.content_hash);
  r.namespace_ = optional_text(row.namespace_);
  return r;
}

}  // namespace nerivo
