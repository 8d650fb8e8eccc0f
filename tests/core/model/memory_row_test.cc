/*
 * Tests the conversion between a memory record and its database row, in both directions.
 * encode_memory_row turns a record into text, blob and derived columns. view_of rebuilds the
 * column view a store would hand back from that encoded row. decode_memory_row turns the view back
 * into a record. Most tests change single columns of a good view to check which columns fail the
 * whole row and which ones quietly read as absent.
 */
#include "core/model/memory_row.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/model/embedding_blob.h"

namespace nerivo {
namespace {

using Type = ColumnValue::Type;

// Assumes the text parses; only well-formed literals are passed in.
Timestamp at(const char* text) { return *parse_rfc3339(text); }

// Every field gets a value that differs from its default, so a round trip would catch a dropped
// field. The fact's subject and object have non-ASCII capitals to exercise Unicode lower-casing.
MemoryRecord sample_record() {
  MemoryRecord r;
  r.id = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  r.tier = MemoryTier::Semantic;
  r.content = content::Fact{"Émile", "lives_in", "ÅLESUND"};
  r.embedding = std::make_shared<const Embedding>(Embedding{0.0f, 0.5f, 1.0f});
  r.temporal.ingestion_time = at("2024-05-01T10:00:00Z");
  r.temporal.last_accessed = at("2024-05-02T11:30:00.250Z");
  r.temporal.access_count = 3;
  r.temporal.durability = Durability::Permanent;
  r.source.channel = "chat";
  r.source.identity_id = *Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  r.salience = {0.5f, 0.25f, 0.0f, 1.0f, 0.75f};
  r.privacy = {PrivacyLevel::Kind::Shared, "family"};
  r.links = {{*Uuid::parse("16fd2706-8baf-433b-82eb-8c7fada847da"), LinkRelation::Supersedes, 0.9f}};
  r.tags = {"fact", "home"};
  r.metadata = {{"n", "1"}, {"obj", "{\"a\":[true,null]}"}};
  r.content_hash = "abc";
  r.namespace_ = "ns";
  return r;
}

// The view the store would hand over for an encoded row.
MemoryRowView view_of(const EncodedMemoryRow& e) {
  // An absent optional becomes a default ColumnValue, which is the value the tests below use for a
  // NULL column.
  auto text = [](std::string_view s) { return ColumnValue{Type::Text, s}; };
  auto opt_text = [](const std::optional<std::string>& s) {
    return s ? ColumnValue{Type::Text, *s} : ColumnValue{};
  };
  MemoryRowView v;
  v.id = text(e.id);
  v.tier = text(e.tier);
  v.content_json = text(e.content_json);
  // The embedding is tagged as Blob because the decoder rejects a Text-tagged embedding column
  // (see the "text blob" case).
  v.embedding_blob = e.embedding_blob ? ColumnValue{Type::Blob, *e.embedding_blob} : ColumnValue{};
  v.temporal_json = text(e.temporal_json);
  v.source_json = text(e.source_json);
  v.salience_json = text(e.salience_json);
  v.privacy_json = text(e.privacy_json);
  v.tags_json = text(e.tags_json);
  v.metadata_json = text(e.metadata_json);
  v.links_json = text(e.links_json);
  v.content_hash = opt_text(e.content_hash);
  v.namespace_ = opt_text(e.namespace_);
  return v;
}

// Fact subject, fact object and preference key are lower-cased copies taken from the content, and
// they are null whenever the content kind lacks them.
TEST(MemoryRowTest, EncodesDerivedColumns) {
  MemoryRecord r = sample_record();
  EncodedMemoryRow e = encode_memory_row(r);
  EXPECT_EQ(e.id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(e.tier, "semantic");
  // Full Unicode lower-casing, which SQLite's LOWER would not do.
  EXPECT_EQ(e.fact_subject, "émile");
  EXPECT_EQ(e.fact_object, "ålesund");
  EXPECT_EQ(e.pref_key, std::nullopt);
  EXPECT_EQ(e.source_channel, "chat");
  EXPECT_EQ(e.source_identity_id, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  // 0.75 equals the fifth salience value, not the mean (0.5) or the maximum (1.0).
  EXPECT_EQ(e.salience_score, 0.75);
  EXPECT_EQ(e.content_hash, "abc");
  EXPECT_EQ(e.namespace_, "ns");
  EXPECT_EQ(e.content_json,
            "{\"Fact\":{\"subject\":\"Émile\",\"predicate\":\"lives_in\",\"object\":\"ÅLESUND\"}}");
  EXPECT_EQ(e.embedding_blob, encode_embedding_blob(*r.embedding));

  // Switching to a Preference clears both fact columns. The expected key ends in σ, not the final
  // form ς, even though Σ is the last letter.
  r.content = content::Preference{"Favourite_Σ", "tea", 0.8f};
  r.embedding.reset();
  r.source.identity_id.reset();
  r.content_hash.reset();
  e = encode_memory_row(r);
  EXPECT_EQ(e.pref_key, "favourite_σ");
  EXPECT_EQ(e.fact_subject, std::nullopt);
  EXPECT_EQ(e.fact_object, std::nullopt);
  EXPECT_EQ(e.embedding_blob, std::nullopt);
  EXPECT_EQ(e.source_identity_id, std::nullopt);
  EXPECT_EQ(e.content_hash, std::nullopt);

  // Plain Text content fills none of the derived columns.
  r.content = content::Text{"Émile"};
  e = encode_memory_row(r);
  EXPECT_EQ(e.pref_key, std::nullopt);
  EXPECT_EQ(e.fact_subject, std::nullopt);
}

TEST(MemoryRowTest, RoundTripsEveryField) {
  MemoryRecord r = sample_record();
  EncodedMemoryRow e = encode_memory_row(r);
  // view_of stands in for the store, so only encode and decode are under test here.
  auto back = decode_memory_row(view_of(e));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->id, r.id);
  EXPECT_EQ(back->tier, r.tier);
  EXPECT_EQ(back->content, r.content);
  ASSERT_TRUE(back->embedding);
  ASSERT_EQ(back->embedding->size(), 3u);
  // The embedding comes back lossy: 0.5 reads as 128/255, which matches 0.5 × 255 = 127.5 landing
  // on step 128.
  EXPECT_FLOAT_EQ((*back->embedding)[1], 128.0f / 255.0f);
  EXPECT_EQ(back->temporal, r.temporal);
  EXPECT_EQ(back->source, r.source);
  EXPECT_EQ(back->salience, r.salience);
  EXPECT_EQ(back->privacy, r.privacy);
  EXPECT_EQ(back->links, r.links);
  EXPECT_EQ(back->tags, r.tags);
  EXPECT_EQ(back->metadata, r.metadata);
  EXPECT_EQ(back->content_hash, r.content_hash);
  EXPECT_EQ(back->namespace_, r.namespace_);
  // Writing the read record again gives the same texts.
  EncodedMemoryRow again = encode_memory_row(*back);
  EXPECT_EQ(again.temporal_json, e.temporal_json);
  EXPECT_EQ(again.metadata_json, e.metadata_json);
  EXPECT_EQ(again.links_json, e.links_json);
}

// Each case breaks one column of an otherwise good view. The row must then fail with a Storage
// error whose detail names the problem.
TEST(MemoryRowTest, StrictColumnsFailTheRow) {
  const MemoryRecord r = sample_record();
  const EncodedMemoryRow e = encode_memory_row(r);
  struct Case {
    const char* name;
    void (*mutate)(MemoryRowView&);
    const char* detail_part;
  } cases[] = {
      {"bad id", [](MemoryRowView& v) { v.id = {Type::Text, "not-a-uuid"}; }, "invalid id"},
      {"id not text", [](MemoryRowView& v) { v.id = {Type::Integer, ""}; }, "invalid id"},
      {"capitalised tier", [](MemoryRowView& v) { v.tier = {Type::Text, "Semantic"}; },
       "invalid tier: Semantic"},
      {"unknown tier", [](MemoryRowView& v) { v.tier = {Type::Text, "core"}; },
       "invalid tier: core"},
      {"integer blob", [](MemoryRowView& v) { v.embedding_blob = {Type::Integer, ""}; },
       "embedding_blob"},
      {"real blob", [](MemoryRowView& v) { v.embedding_blob = {Type::Real, ""}; },
       "embedding_blob"},
      {"text blob", [](MemoryRowView& v) { v.embedding_blob = {Type::Text, "abcd"}; },
       "embedding_blob"},
      {"content", [](MemoryRowView& v) { v.content_json = {Type::Text, "{\"Note\":\"x\"}"}; },
       "content_json"},
      {"temporal without access_count",
       [](MemoryRowView& v) {
         // The timestamps are valid but access_count is missing, so the field is required rather
         // than defaulted.
         v.temporal_json = {Type::Text,
                            "{\"ingestion_time\":\"2024-05-01T10:00:00Z\","
                            "\"last_accessed\":\"2024-05-01T10:00:00Z\"}"};
       },
       "access_count"},
      {"source", [](MemoryRowView& v) { v.source_json = {Type::Text, "{}"}; }, "source_json"},
      {"salience", [](MemoryRowView& v) { v.salience_json = {Type::Text, "[]"}; },
       "salience_json"},
      {"privacy", [](MemoryRowView& v) { v.privacy_json = {Type::Text, "\"private\""}; },
       "privacy_json"},
      {"tags", [](MemoryRowView& v) { v.tags_json = {Type::Text, "[1]"}; }, "tags_json"},
      {"metadata", [](MemoryRowView& v) { v.metadata_json = {Type::Text, "{} x"}; },
       "metadata_json"},
      {"links", [](MemoryRowView& v) { v.links_json = {Type::Text, "[{}]"}; }, "links_json"},
      {"json column NULL", [](MemoryRowView& v) { v.tags_json = {}; }, "tags_json"},
  };
  // A fresh view for each case keeps one mutation from leaking into the next.
  for (const auto& c : cases) {
    MemoryRowView v = view_of(e);
    c.mutate(v);
    auto got = decode_memory_row(v);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Storage) << c.name;
    EXPECT_NE(got.error().detail().find(c.detail_part), std::string::npos)
        << c.name << ": " << got.error().detail();
  }
}

// The embedding, hash and namespace columns are lenient, unlike the JSON columns. A NULL, wrongly
// typed or unusable value reads as absent and the row still decodes.
TEST(MemoryRowTest, ForgivingColumnsReadAsAbsent) {
  const EncodedMemoryRow e = encode_memory_row(sample_record());
  static const char headerless13[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  // Encoding an empty embedding produces a blob, yet decoding it yields no embedding rather than
  // an empty one.
  static const std::string empty_quantised = encode_embedding_blob({});
  struct Case {
    const char* name;
    ColumnValue blob, hash, namespace_;
    bool has_embedding, has_hash, has_namespace;
  } cases[] = {
      {"NULL blob", {}, {Type::Text, "h"}, {Type::Text, "n"}, false, true, true},
      {"13-byte headerless blob", {Type::Blob, std::string_view(headerless13, 13)}, {}, {},
       false, false, false},
      {"empty quantised blob", {Type::Blob, empty_quantised}, {}, {}, false, false, false},
      {"non-text hash and namespace", {Type::Blob, *e.embedding_blob}, {Type::Integer, ""},
       {Type::Blob, "ns"}, true, false, false},
      {"real hash", {Type::Blob, *e.embedding_blob}, {Type::Real, ""}, {Type::Text, "n"}, true,
       false, true},
  };
  // Only the three lenient columns are replaced; the rest stay valid from sample_record.
  for (const auto& c : cases) {
    MemoryRowView v = view_of(e);
    v.embedding_blob = c.blob;
    v.content_hash = c.hash;
    v.namespace_ = c.namespace_;
    auto got = decode_memory_row(v);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->embedding != nullptr, c.has_embedding) << c.name;
    EXPECT_EQ(got->content_hash.has_value(), c.has_hash) << c.name;
    EXPECT_EQ(got->namespace_.has_value(), c.has_namespace) << c.name;
  }
}

}  // namespace
}  // namespace nerivo
