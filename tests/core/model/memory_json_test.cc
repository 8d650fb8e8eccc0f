/*
 * Exercises the JSON codecs for each part of a stored memory: content, temporal info, source,
 * salience, privacy, tags, links and metadata. Content is a single-key object named after its
 * variant. Encoders must produce exact texts with a fixed key order and explicit nulls, and each
 * decoder must read those texts back to equal values. Decoding must tolerate key order, unknown
 * keys, blanks and missing optional fields, but reject wrong types, out-of-range numbers,
 * duplicate keys and trailing text. The last test requires a fast reading of encoder-shaped text
 * to agree with the full parser.
 */
#include "core/model/memory_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace nerivo {
namespace {

// Both helpers dereference unchecked, so only valid literals may be passed.
Timestamp at(const char* text) { return *parse_rfc3339(text); }
Uuid uuid(const char* text) { return *Uuid::parse(text); }

constexpr const char* kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(MemoryJsonTest, ContentTextsAndRoundTrip) {
  struct Case {
    MemContent content;
    std::string json;
  } cases[] = {
      {content::Text{"I live in \"Paris\"\n"}, R"({"Text":"I live in \"Paris\"\n"})"},
      {content::Fact{"User", "lives_in", "Paris"},
       R"({"Fact":{"subject":"User","predicate":"lives_in","object":"Paris"}})"},
      {content::Preference{"drink", "tea", 0.8f},
       R"({"Preference":{"key":"drink","value":"tea","confidence":0.8}})"},
      {content::Relationship{uuid(kA), uuid(kB), "sister"},
       std::string(R"({"Relationship":{"person_a":")") + kA + R"(","person_b":")" + kB +
           R"(","relation":"sister"}})"},
      {content::Pattern{"morning", {"coffee", "news"}, 4294967295u},
       R"({"Pattern":{"trigger":"morning","actions":["coffee","news"],"frequency":4294967295}})"},
      {content::Event{"launch", at("2024-05-01T10:00:00.5+02:00"), std::nullopt},
       R"({"Event":{"title":"launch","start":"2024-05-01T08:00:00.500Z","end":null}})"},
      {content::Event{"trip", at("2024-05-01T10:00:00Z"), at("2024-05-03T00:00:00.000001Z")},
       R"({"Event":{"title":"trip","start":"2024-05-01T10:00:00Z","end":"2024-05-03T00:00:00.000001Z"}})"},
  };
  // Event times are written in UTC with a Z suffix, so 10:00:00.5+02:00 becomes 08:00:00.500Z.
  // Whole seconds carry no fraction, and one microsecond is written .000001. A frequency of
  // 4294967295, the largest uint32 value, must survive.
  for (const auto& c : cases) {
    EXPECT_EQ(encode_content_json(c.content), c.json);
    auto back = decode_content_json(c.json);
    // ASSERT ends the whole test on failure, since *back would be invalid to read.
    ASSERT_TRUE(back) << c.json << ": " << back.error().message();
    EXPECT_EQ(*back, c.content) << c.json;
  }
}

TEST(MemoryJsonTest, PartTextsAndRoundTrip) {
  TemporalInfo t;
  t.ingestion_time = at("2024-05-01T10:00:00Z");
  t.last_accessed = at("2024-05-01T10:00:00.123Z");
  t.access_count = 7;
  // Absent optionals are written as null rather than omitted, and the default durability is
  // written as Normal.
  EXPECT_EQ(encode_temporal_json(t),
            R"({"event_time":null,"ingestion_time":"2024-05-01T10:00:00Z","last_accessed":"2024-05-01T10:00:00.123Z","access_count":7,"relevance_schedule":null,"durability":"Normal"})");
  t.event_time = at("2023-01-02T03:04:05Z");
  t.relevance_schedule = "weekly";
  t.durability = Durability::Temporary;
  // Round trip with every optional filled and a non-default durability.
  EXPECT_EQ(*decode_temporal_json(encode_temporal_json(t)), t);

  MemSource s;
  s.channel = "telegram";
  EXPECT_EQ(encode_source_json(s),
            R"({"channel":"telegram","identity_id":null,"chat_id":null,"thread_id":null,"message_id":null})");
  s.identity_id = uuid(kA);
  s.chat_id = "c";
  s.thread_id = "t";
  s.message_id = "m";
  EXPECT_EQ(*decode_source_json(encode_source_json(s)), s);

  // Shortest round-trip float text, null when not finite.
  Salience sal{0.1f, 1.0f, 1e-7f, std::numeric_limits<float>::infinity(), 0.3333333432674408f};
  // 1.0f prints as 1 and 1e-7f as 1e-07. The last value is the float nearest one third, written as
  // the shortest text, 0.33333334, that reads back to it.
  EXPECT_EQ(encode_salience_json(sal),
            R"({"base_score":0.1,"emotional_weight":1,"access_boost":1e-07,"decay_factor":null,"effective_score":0.33333334})");
  auto sal_back = decode_salience_json(encode_salience_json(sal));
  ASSERT_TRUE(sal_back);
  EXPECT_EQ(sal_back->base_score, 0.1f);
  EXPECT_EQ(sal_back->effective_score, sal.effective_score);
  EXPECT_TRUE(std::isnan(sal_back->decay_factor));  // a null float keeps the row readable

  struct PrivacyCase {
    PrivacyLevel p;
    const char* json;
  } privacy[] = {
      {{PrivacyLevel::Kind::Private, ""}, R"("Private")"},
      {{PrivacyLevel::Kind::Public, ""}, R"("Public")"},
      {{PrivacyLevel::Kind::Shared, "team \"a\""}, R"({"Shared":{"scope":"team \"a\""}})"},
  };
  // Unit variants are bare strings. Shared becomes a one-key object holding its scope, with
  // escapes included.
  for (const auto& c : privacy) {
    EXPECT_EQ(encode_privacy_json(c.p), c.json);
    EXPECT_EQ(*decode_privacy_json(c.json), c.p) << c.json;
  }

  std::vector<std::string> tags = {"a", "ü", ""};
  // Non-ASCII text is written as raw UTF-8 rather than escaped, and an empty tag survives.
  EXPECT_EQ(encode_tags_json(tags), R"(["a","ü",""])");
  EXPECT_EQ(*decode_tags_json(encode_tags_json(tags)), tags);
  EXPECT_EQ(encode_tags_json({}), "[]");

  std::vector<MemLink> links = {{uuid(kA), LinkRelation::PartOf, 0.5f},
                                {uuid(kB), LinkRelation::LeadsTo, 1.0f}};
  // A strength of 1.0 prints as 1, by the same shortest-text rule as salience.
  EXPECT_EQ(encode_links_json(links), std::string(R"([{"target_id":")") + kA +
                                          R"(","relation":"PartOf","strength":0.5},{"target_id":")" +
                                          kB + R"(","relation":"LeadsTo","strength":1}])");
  EXPECT_EQ(*decode_links_json(encode_links_json(links)), links);
  EXPECT_EQ(encode_links_json({}), "[]");

  Metadata m = {{"k", "[1,{\"x\":null}]"}, {"s", "\"v\""}};
  // Metadata values hold JSON text and are embedded as is, so the stored text "v" appears with one
  // pair of quotes.
  EXPECT_EQ(encode_metadata_json(m), R"({"k":[1,{"x":null}],"s":"v"})");
  EXPECT_EQ(*decode_metadata_json(encode_metadata_json(m)), m);
  EXPECT_EQ(encode_metadata_json({}), "{}");
}

TEST(MemoryJsonTest, ReadingIsLenientWhereAllowed) {
  // Unknown keys (with any valid value), any key order, blanks around the value.
  auto content = decode_content_json(
      " {\"Fact\" : {\"extra\":[1,{\"a\":true}],\"object\":\"o\",\"predicate\":\"p\",\"subject\":\"s\"}}\n\t ");
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(*content, MemContent(content::Fact{"s", "p", "o"}));

  // Missing durability is Normal; missing optional keys are absent.
  auto t = decode_temporal_json(
      R"({"ingestion_time":"2024-05-01T12:00:00+02:00","last_accessed":"2024-05-01T10:00:00Z","access_count":0})");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->durability, Durability::Normal);
  EXPECT_EQ(t->event_time, std::nullopt);
  // The +02:00 offset is folded into the instant, so 12:00+02:00 equals 10:00Z.
  EXPECT_EQ(t->ingestion_time, at("2024-05-01T10:00:00Z"));

  auto s = decode_source_json(R"({"channel":"c","chat_id":null})");
  ASSERT_TRUE(s);
  // An explicit null and an absent key both yield nullopt.
  EXPECT_EQ(s->chat_id, std::nullopt);
  EXPECT_EQ(s->identity_id, std::nullopt);

  // An Event's end may be missing; integers read as floats; escaped keys match.
  auto ev = decode_content_json(R"({"Event":{"title":"t","start":"2024-05-01T10:00:00Z"}})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<content::Event>(*ev).end, std::nullopt);
  auto pref = decode_content_json(R"({"Preference":{"k\u0065y":"k","value":"v","confidence":1}})");
  ASSERT_TRUE(pref) << pref.error().message();
  EXPECT_EQ(std::get<content::Preference>(*pref).confidence, 1.0f);

  // Unit variants also read in their map form.
  EXPECT_EQ(decode_privacy_json(R"({"Public":null})")->kind, PrivacyLevel::Kind::Public);

  // Metadata values come back as compact JSON, whatever blanks they had.
  auto m = decode_metadata_json(R"({ "a" : [ 1 , 2.50 ] , "b" : { "x" : "\u00e9" }, "c": -3e2 })");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->at("a"), "[1,2.50]");
  EXPECT_EQ(m->at("b"), "{\"x\":\"é\"}");
  EXPECT_EQ(m->at("c"), "-3e2");
}

TEST(MemoryJsonTest, ReadingRejectsBadTexts) {
  const std::string ts = R"("2024-05-01T10:00:00Z")";
  const std::string temporal_ok =
      R"({"ingestion_time":)" + ts + R"(,"last_accessed":)" + ts + R"(,"access_count":1})";
  struct Case {
    const char* name;
    // Each case holds its decoder as a plain function pointer that reports success, so decoders
    // with different result types share one table.
    bool (*decode)(std::string_view);
    std::string json;
  } cases[] = {
#define DEC(fn) [](std::string_view j) { return bool(fn(j)); }
      {"empty", DEC(decode_content_json), ""},
      {"blanks only", DEC(decode_content_json), "  "},
      {"unknown variant", DEC(decode_content_json), R"({"Note":"x"})"},
      {"two variant keys", DEC(decode_content_json), R"({"Text":"a","Text":"b"})"},
      {"no variant key", DEC(decode_content_json), "{}"},
      {"text not string", DEC(decode_content_json), R"({"Text":1})"},
      {"fact missing object", DEC(decode_content_json), R"({"Fact":{"subject":"s","predicate":"p"}})"},
      {"fact null subject", DEC(decode_content_json), R"({"Fact":{"subject":null,"predicate":"p","object":"o"}})"},
      {"duplicate field", DEC(decode_content_json), R"({"Fact":{"subject":"s","subject":"t","predicate":"p","object":"o"}})"},
      {"trailing value", DEC(decode_content_json), R"({"Text":"a"} {"Text":"b"})"},
      {"trailing garbage", DEC(decode_content_json), R"({"Text":"a"}x)"},
      {"broken unknown value", DEC(decode_content_json), R"({"Fact":{"x":[tru],"subject":"s","predicate":"p","object":"o"}})"},
      {"bad uuid", DEC(decode_content_json), R"({"Relationship":{"person_a":"x","person_b":"y","relation":"r"}})"},
      {"frequency float", DEC(decode_content_json), R"({"Pattern":{"trigger":"t","actions":[],"frequency":1.0}})"},
      {"frequency too big", DEC(decode_content_json), R"({"Pattern":{"trigger":"t","actions":[],"frequency":4294967296}})"},
      {"bad start", DEC(decode_content_json), R"({"Event":{"title":"t","start":"yesterday"}})"},
      {"missing access_count", DEC(decode_temporal_json), R"({"ingestion_time":)" + ts + R"(,"last_accessed":)" + ts + "}"},
      {"negative access_count", DEC(decode_temporal_json), R"({"ingestion_time":)" + ts + R"(,"last_accessed":)" + ts + R"(,"access_count":-1})"},
      {"unknown durability", DEC(decode_temporal_json), temporal_ok.substr(0, temporal_ok.size() - 1) + R"(,"durability":"Forever"})"},
      {"temporal array", DEC(decode_temporal_json), "[]"},
      {"source without channel", DEC(decode_source_json), R"({"chat_id":"c"})"},
      {"salience missing key", DEC(decode_salience_json), R"({"base_score":1,"emotional_weight":1,"access_boost":1,"decay_factor":1})"},
      {"salience string", DEC(decode_salience_json), R"({"base_score":"1","emotional_weight":1,"access_boost":1,"decay_factor":1,"effective_score":1})"},
      {"privacy lower case", DEC(decode_privacy_json), R"("private")"},
      {"privacy shared as string", DEC(decode_privacy_json), R"("Shared")"},
      {"privacy shared without scope", DEC(decode_privacy_json), R"({"Shared":{}})"},
      {"privacy trailing", DEC(decode_privacy_json), R"("Private" x)"},
      {"privacy number", DEC(decode_privacy_json), "1"},
      {"tags with number", DEC(decode_tags_json), R"(["a",1])"},
      {"tags object", DEC(decode_tags_json), "{}"},
      {"tags unclosed", DEC(decode_tags_json), R"(["a")"},
      {"metadata array", DEC(decode_metadata_json), "[]"},
      {"metadata bad value", DEC(decode_metadata_json), R"({"a":nul})"},
      {"link unknown relation", DEC(decode_links_json), std::string(R"([{"target_id":")") + kA + R"(","relation":"related_to","strength":1}])"},
      {"link missing strength", DEC(decode_links_json), std::string(R"([{"target_id":")") + kA + R"(","relation":"Supports"}])"},
      {"links trailing comma", DEC(decode_links_json), "[],"},
#undef DEC
  };
  // The base temporal text must pass first, so each temporal case fails because of its one change
  // and not because of a broken base.
  ASSERT_TRUE(decode_temporal_json(temporal_ok));
  // The cases include repeated keys at variant and at field level, null in place of a required
  // string, and a frequency that is fractional or exceeds 32 bits. They also cover lower-case
  // privacy names, Shared without scope, and text after the value, even after a blank.
  for (const auto& c : cases) EXPECT_FALSE(c.decode(c.json)) << c.name << ": " << c.json;

  auto err = decode_content_json(R"({"Fact":{"subject":"s","predicate":"p"}})");
  ASSERT_FALSE(err);
  // A parse failure has category Serialization, and its detail names the missing field in
  // backquotes.
  EXPECT_EQ(err.error().kind(), CoreError::Kind::Serialization);
  EXPECT_EQ(err.error().detail(), "missing field `object`");
}

TEST(MemoryJsonTest, ShortcutsMatchTheParsedReading) {
  // Bare spellings and blank-padded spellings of the smallest texts must decode to the same value.
  EXPECT_EQ(decode_privacy_json("\"Private\"")->kind, PrivacyLevel::Kind::Private);
  EXPECT_EQ(decode_privacy_json(" \"Private\" ")->kind, PrivacyLevel::Kind::Private);
  EXPECT_TRUE(decode_tags_json("[]")->empty());
  EXPECT_TRUE(decode_tags_json("[ ]")->empty());
  EXPECT_TRUE(decode_links_json("[]")->empty());
  EXPECT_TRUE(decode_metadata_json("{}")->empty());
  EXPECT_TRUE(decode_metadata_json(" { } ")->empty());
}

// Texts in the encoders' exact shape are read without the parser; a leading
// blank sends the same text through the parser. Both must agree on the value
// or on the error, including at the edges of what the shortcut accepts.
TEST(MemoryJsonTest, EncoderShapedTextsReadAsTheParserReadsThem) {
  const std::string ts = R"("2024-05-01T10:00:00.123456789Z")";
  // Builds a temporal text in the encoders' key order, with each varied field passed as a raw JSON
  // fragment.
  auto temporal = [&](std::string event, std::string count, std::string schedule, std::string durability) {
    return R"({"event_time":)" + event + R"(,"ingestion_time":)" + ts + R"(,"last_accessed":)" + ts +
           R"(,"access_count":)" + count + R"(,"relevance_schedule":)" + schedule +
           R"(,"durability":)" + durability + "}";
  };
  // Only the first two scores vary; -0 and 1e-05 fill the rest, so sign and exponent handling are
  // compared as well.
  auto salience = [](std::string a, std::string b) {
    return R"({"base_score":)" + a + R"(,"emotional_weight":)" + b +
           R"(,"access_boost":0,"decay_factor":-0,"effective_score":1e-05})";
  };
  auto source = [](std::string channel, std::string id) {
    return R"({"channel":)" + channel + R"(,"identity_id":)" + id +
           R"(,"chat_id":"c","thread_id":null,"message_id":"m"})";
  };
  // Shared prefix of the Fact texts. Each entry completes the object string differently, covering
  // an escape, a raw tab, an invalid UTF-8 byte, trailing text and an extra key.
  const std::string fact_a = R"({"Fact":{"subject":"Zoë","predicate":"likes","object":")";
  // The Preference cases probe number edges: exponent forms, a leading zero, a bare dot or minus,
  // an exponent far past float range, a value at the edge of float range, and more digits than a
  // double keeps.
  const std::vector<std::string> contents = {
      fact_a + R"("}})", fact_a + R"(tea"}})", fact_a + R"(t\u0065a"}})", fact_a + "t\tea\"}}",
      fact_a + "t\xff" "a\"}}", fact_a + R"(tea"}} )", fact_a + R"(tea"},"x":1})",
      R"({"Text":"hello"})", R"({"Text":"hello"}x)", R"({"Text":""})",
      R"({"Preference":{"key":"k","value":"v","confidence":0.7}})",
      R"({"Preference":{"key":"k","value":"v","confidence":1E+2}})",
      R"({"Preference":{"key":"k","value":"v","confidence":01}})",
      R"({"Preference":{"key":"k","value":"v","confidence":1.}})",
      R"({"Preference":{"key":"k","value":"v","confidence":-}})",
      R"({"Preference":{"key":"k","value":"v","confidence":1e400}})",
      R"({"Preference":{"key":"k","value":"v","confidence":3.4028235677973366e38}})",
      R"({"Preference":{"key":"k","value":"v","confidence":0.1000000000000000055511151231257827}})",
  };
  // Counts test the 32-bit limit and spellings an integer may not have. One date is an impossible
  // day, and durability names must match exactly.
  const std::vector<std::string> temporals = {
      temporal("null", "3", "null", R"("Normal")"),
      temporal(ts, "0", R"("daily")", R"("Permanent")"),
      temporal(R"("2024-05-01T12:00:00.5+02:00")", "4294967295", "null", R"("Temporary")"),
      temporal("null", "4294967296", "null", R"("Normal")"),
      temporal("null", "00", "null", R"("Normal")"),
      temporal("null", "1.0", "null", R"("Normal")"),
      temporal("null", "1e2", "null", R"("Normal")"),
      temporal("null", "-1", "null", R"("Normal")"),
      temporal("null", "12345678901", "null", R"("Normal")"),
      temporal(R"("2024-02-30T10:00:00Z")", "1", "null", R"("Normal")"),
      temporal("null", "1", "null", R"("Forever")"),
      temporal("null", "1", "null", R"("normal")"),
  };
  const std::vector<std::string> saliences = {
      salience("0.5", "0.12"), salience("-1.25e-3", "123456789012"), salience("1e99", "0"),
      salience("1e100", "0"), salience("1.5e", "0"), salience("+1", "0"), salience(".5", "0"),
      salience("null", "0"), salience("true", "0"), salience("0x10", "0"), salience("inf", "0"),
  };
  // Identity ids include a braced uppercase form, a non-hex digit, a non-uuid and an empty string;
  // one channel is a number.
  const std::vector<std::string> sources = {
      source(R"("telegram")", "null"), source(R"("")", std::string("\"") + kA + "\""),
      source(R"("t")", R"("{00000000-0000-0000-0000-0000000000AB}")"),
      source(R"("t")", R"("0000000000000000000000000000000g")"),
      source(R"("t")", R"("x")"), source("1", "null"), source(R"("t")", R"("")"),
  };

  // On failure the two error details must be equal, not merely both failing.
  auto same = [](const auto& decode, const std::string& json) {
    auto fast = decode(json);
    auto parsed = decode(" " + json);
    ASSERT_EQ(bool(fast), bool(parsed)) << json;
    if (fast)
      EXPECT_EQ(*fast, *parsed) << json;
    else
      EXPECT_EQ(fast.error().detail(), parsed.error().detail()) << json;
  };
  for (const auto& j : contents) same(decode_content_json, j);
  for (const auto& j : temporals) same(decode_temporal_json, j);
  for (const auto& j : sources) same(decode_source_json, j);
  // Salience is compared field by field below instead of with ==.
  for (const auto& j : saliences) {
    auto fast = decode_salience_json(j);
    auto parsed = decode_salience_json(" " + j);
    ASSERT_EQ(bool(fast), bool(parsed)) << j;
    if (!fast) {
      EXPECT_EQ(fast.error().detail(), parsed.error().detail()) << j;
      continue;
    }
    // Bitwise, so that NaN and the sign of zero are compared too.
    for (auto field : {&Salience::base_score, &Salience::emotional_weight, &Salience::access_boost,
                       &Salience::decay_factor, &Salience::effective_score})
      EXPECT_EQ(std::bit_cast<uint32_t>((*fast).*field), std::bit_cast<uint32_t>((*parsed).*field))
          << j;
  }

  // The shortcut's own results, not only agreement.
  EXPECT_EQ(*decode_content_json(fact_a + R"(tea"}})"), MemContent(content::Fact{"Zoë", "likes", "tea"}));
  // temporals[2] has event time 12:00:00.5+02:00, stored as 10:00:00.5Z, and a count at the 32-bit
  // maximum. Its nine fraction digits in ingestion_time are kept.
  auto t = decode_temporal_json(temporals[2]);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->access_count, 4294967295u);
  EXPECT_EQ(t->durability, Durability::Temporary);
  EXPECT_EQ(t->event_time, at("2024-05-01T10:00:00.5Z"));
  EXPECT_EQ(t->ingestion_time, at("2024-05-01T10:00:00.123456789Z"));
  // One past the 32-bit maximum is rejected by this reading too.
  EXPECT_FALSE(decode_temporal_json(temporals[3]));
  auto s = decode_source_json(sources[2]);
  ASSERT_TRUE(s);
  // The braced uppercase id is accepted and stored as a lowercase uuid.
  EXPECT_EQ(s->identity_id->to_string(), "00000000-0000-0000-0000-0000000000ab");
  EXPECT_EQ(s->thread_id, std::nullopt);
  EXPECT_EQ(s->message_id, "m");
  // 'g' is not a hex digit, so this 32-character id fails.
  EXPECT_FALSE(decode_source_json(sources[3]));
  auto sal = decode_salience_json(saliences[1]);
  ASSERT_TRUE(sal);
  EXPECT_EQ(sal->base_score, -1.25e-3f);
  // The -0 written for decay_factor keeps its sign.
  EXPECT_TRUE(std::signbit(sal->decay_factor));
  EXPECT_EQ(sal->effective_score, 1e-05f);
}

}  // namespace
}  // namespace nerivo
