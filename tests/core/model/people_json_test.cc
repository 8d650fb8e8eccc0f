/*
 * Tests the JSON and text helpers for people data: observation lists, string lists and maps,
 * column timestamps, link relation names and tier names. Encoders produce compact JSON with fixed
 * key order. Decoders accept extra whitespace, any key order and unknown keys. Any malformed input
 * reads as an empty result instead of an error.
 */
#include "core/model/people_json.h"

#include <gtest/gtest.h>

#include "core/model/memory_record.h"

namespace nerivo {
namespace {

// Assumes the literal parses.
Timestamp at(const char* text) { return *parse_rfc3339(text); }

TEST(PeopleJsonTest, ObservationTextAndRoundTrip) {
  // The second timestamp carries microseconds, and 0.001 checks small posteriors.
  std::vector<Observation> obs = {
      {at("2024-05-01T10:00:00Z"), {Evidence::Direction::Supports, 0.8f}, 0.5f, 0.9f},
      {at("2024-05-01T10:00:00.000001Z"), {Evidence::Direction::Contradicts, 1.0f}, 0.9f, 0.001f},
  };
  const std::string json = encode_observations_json(obs);
  // A whole-second time drops its fraction, while microseconds keep six digits. Evidence is a
  // one-key object named by its direction, and strength 1.0 prints as 1.
  EXPECT_EQ(json,
            R"([{"timestamp":"2024-05-01T10:00:00Z","evidence":{"Supports":0.8},"prior":0.5,"posterior":0.9},)"
            R"({"timestamp":"2024-05-01T10:00:00.000001Z","evidence":{"Contradicts":1},"prior":0.9,"posterior":0.001}])");
  // Exact equality shows the floats and microseconds survive the text form.
  EXPECT_EQ(decode_observations_json(json), obs);
  EXPECT_EQ(encode_observations_json({}), "[]");

  // Any key order, unknown keys, other offsets and trailing blanks are fine.
  auto read = decode_observations_json(
      R"([{"posterior":0.9,"extra":{"a":[1]},"prior":0.5,"evidence":{"Supports":1},"timestamp":"2024-05-01T12:00:00+02:00"}] )");
  ASSERT_EQ(read.size(), 1u);
  // The +02:00 offset is normalised, so 12:00 local becomes 10:00 UTC.
  EXPECT_EQ(read[0].timestamp, at("2024-05-01T10:00:00Z"));
  EXPECT_EQ(read[0].evidence.strength, 1.0f);
}

TEST(PeopleJsonTest, StringColumnsRoundTrip) {
  std::vector<std::string> tags = {"friend", "çà", "quote\"d"};
  // Quotes are escaped and non-ASCII characters stay as raw UTF-8.
  EXPECT_EQ(encode_string_list_json(tags), R"(["friend","çà","quote\"d"])");
  EXPECT_EQ(decode_string_list_json(encode_string_list_json(tags)), tags);
  EXPECT_EQ(encode_string_list_json({}), "[]");

  StringMap style = {{"tone", "warm"}, {"emoji", "rare"}};
  EXPECT_EQ(decode_string_map_json(encode_string_map_json(style)), style);
  EXPECT_EQ(encode_string_map_json({}), "{}");
}

// None of these decoders reports failure: wrong element types, unclosed brackets, trailing text
// and a literal null all give an empty result.
TEST(PeopleJsonTest, BadTextsReadAsEmpty) {
  const char* lists[] = {"", "not json", "[\"a\",1]", "[\"a\"] x", "{\"a\":\"b\"}", "[\"a\"",
                         "null", "[\"a\"][]"};
  for (const char* text : lists) EXPECT_TRUE(decode_string_list_json(text).empty()) << text;
  EXPECT_EQ(decode_string_list_json(" [\"a\"]\t\r\n"), std::vector<std::string>{"a"});

  // One null value empties the whole map rather than dropping just that key.
  const char* maps[] = {"", "[]", "{\"a\":1}", "{\"a\":\"b\"", "{\"a\":\"b\"} 1", "{\"a\":null}"};
  for (const char* text : maps) EXPECT_TRUE(decode_string_map_json(text).empty()) << text;

  const std::string good = R"({"timestamp":"2024-05-01T10:00:00Z","evidence":{"Supports":0.8},"prior":0.5,"posterior":0.9})";
  // One bad element, here a missing posterior in the second entry, discards the whole list.
  const std::string observations[] = {
      "not json",
      "[" + good + ",{\"timestamp\":\"2024-05-01T10:00:00Z\",\"evidence\":{\"Supports\":0.8},\"prior\":0.5}]",
      R"([{"timestamp":"yesterday","evidence":{"Supports":0.8},"prior":0.5,"posterior":0.9}])",
      R"([{"timestamp":"2024-05-01T10:00:00Z","evidence":{"Maybe":0.8},"prior":0.5,"posterior":0.9}])",
      R"([{"timestamp":"2024-05-01T10:00:00Z","evidence":{"Supports":0.8,"Contradicts":1},"prior":0.5,"posterior":0.9}])",
      R"([{"timestamp":"2024-05-01T10:00:00Z","evidence":"Supports","prior":0.5,"posterior":0.9}])",
      "[" + good + "] trailing",
  };
  for (const auto& text : observations)
    EXPECT_TRUE(decode_observations_json(text).empty()) << text;
  EXPECT_EQ(decode_observations_json("[" + good + "]").size(), 1u);
}

TEST(PeopleJsonTest, ColumnTimestamps) {
  // Column timestamps use milliseconds and a +00:00 offset, unlike the Z form in observations
  // JSON.
  EXPECT_EQ(format_column_timestamp(at("2024-05-01T10:00:00.5Z")), "2024-05-01T10:00:00.500+00:00");
  EXPECT_EQ(parse_column_timestamp("2024-05-01T12:00:00+02:00"), at("2024-05-01T10:00:00Z"));
  const Timestamp before = now_utc();
  // Empty text reads as the current time, so the result must fall between the two now_utc calls.
  const Timestamp read = parse_column_timestamp("");
  EXPECT_GE(read, before);
  EXPECT_LE(read, now_utc());
}

// Each relation has a snake_case column form and a CamelCase name form, and both must round-trip.
TEST(PeopleJsonTest, LinkRelationTextForms) {
  struct Case {
    LinkRelation r;
    const char* column;
    const char* name;
  } cases[] = {
      {LinkRelation::RelatedTo, "related_to", "RelatedTo"},
      {LinkRelation::Supports, "supports", "Supports"},
      {LinkRelation::Contradicts, "contradicts", "Contradicts"},
      {LinkRelation::Supersedes, "supersedes", "Supersedes"},
      {LinkRelation::PartOf, "part_of", "PartOf"},
      {LinkRelation::CausedBy, "caused_by", "CausedBy"},
      {LinkRelation::LeadsTo, "leads_to", "LeadsTo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_relation_column_text(c.r), c.column);
    EXPECT_EQ(link_relation_name(c.r), c.name);
    EXPECT_EQ(parse_link_relation_column_text(c.column), c.r);
    EXPECT_EQ(parse_link_relation_name(c.name), c.r);
  }
  // An unknown column text falls back to RelatedTo, whereas the name parser returns nullopt for
  // text it does not know.
  EXPECT_EQ(parse_link_relation_column_text("PartOf"), LinkRelation::RelatedTo);
  EXPECT_EQ(parse_link_relation_column_text("friend_of"), LinkRelation::RelatedTo);
  EXPECT_EQ(parse_link_relation_name("part_of"), std::nullopt);
  // Tier parsing is case-sensitive.
  EXPECT_EQ(parse_tier("Semantic"), std::nullopt);
  EXPECT_EQ(parse_tier("semantic"), MemoryTier::Semantic);
  EXPECT_EQ(tier_text(MemoryTier::Procedural), "procedural");
}

}  // namespace
}  // namespace nerivo
