// A memory record as the columns of the memories table, both ways.
//
// The model knows nothing of SQLite: the store hands column values over as
// ColumnValue (type + bytes) and binds the encoded texts it gets back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/model/memory_record.h"
#include "core/util/error.h"

namespace nerivo {

// Every column of one row, encoded, in the insert's column order
// (created_at and updated_at are the store's business).
struct EncodedMemoryRow {
  std::string id;
  std::string_view tier;  // static text
  std::string content_json;
  std::optional<std::string> embedding_blob;  // nullopt: NULL
  std::string temporal_json;
  std::string source_json;
  std::string salience_json;
  std::string privacy_json;
  std::string tags_json;
  std::string metadata_json;
  std::string links_json;
  std::optional<std::string> content_hash;
  std::optional<std::string> namespace_;
  double salience_score = 0;
  std::optional<std::string> fact_subject;  // full Unicode lower case
  std::optional<std::string> fact_object;   // full Unicode lower case
  std::optional<std::string> pref_key;      // full Unicode lower case
  std::string source_channel;
  std::optional<std::string> source_identity_id;
};

// Never fails.
EncodedMemoryRow encode_memory_row(const MemoryRecord& record);

// One column value as SQLite returned it. `bytes` is the text or blob content
// (empty for NULL, INTEGER and REAL).
struct ColumnValue {
  enum class Type { Null, Integer, Real, Text, Blob };
  Type type = Type::Null;
  std::string_view bytes;
};

// The thirteen columns of the standard record select, in its order.
struct MemoryRowView {
  ColumnValue id, tier, content_json, embedding_blob, temporal_json, source_json, salience_json,
      privacy_json, tags_json, metadata_json, links_json, content_hash, namespace_;
};

// Strict: any column that does not decode fails the row with a Storage error
// whose detail says which column and why.
Result<MemoryRecord> decode_memory_row(const MemoryRowView& row);

}  // namespace nerivo
