/*
 * Tests the time, UUID, LRU cache and JSON writer helpers through their public calls only. Times
 * are parsed from RFC 3339 text and formatted back in several styles; UUIDs are made, printed and
 * parsed in several accepted forms; the cache is checked for eviction order; the writer for
 * compact output.
 */
#include <gtest/gtest.h>

#include "core/util/json_writer.h"
#include "core/util/lru_cache.h"
#include "core/util/time.h"
#include "core/util/uuid.h"

namespace nerivo {
namespace {

// The expected outputs show that fraction digits come in groups of three (".5" becomes ".500",
// ".120" stays), that an offset is moved to UTC (12:30 at +02:30 gives 10:00Z), and that a
// lowercase "t" and "z" are accepted.
TEST(TimeTest, FormatsFractionInShortestAllowedWidth) {
  struct Case {
    const char* in;
    const char* z;
  } cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.120Z", "2024-05-01T10:00:00.120Z"},
      {"2024-05-01T10:00:00.000123Z", "2024-05-01T10:00:00.000123Z"},
      {"2024-05-01T10:00:00.000000001Z", "2024-05-01T10:00:00.000000001Z"},
      {"2024-05-01T12:30:00+02:30", "2024-05-01T10:00:00Z"},
      {"2024-05-01t10:00:00.5z", "2024-05-01T10:00:00.500Z"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(format_rfc3339(*t, UtcSuffix::Z), c.z);
  }
  // Dereferenced unchecked: this input is one of the cases above that must parse.
  auto t = parse_rfc3339("2024-05-01T10:00:00Z");
  EXPECT_EQ(format_rfc3339(*t, UtcSuffix::Numeric), "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(format_utc_words(*t), "2024-05-01 10:00:00 UTC");
  EXPECT_EQ(format_minute(*t), "2024-05-01 10:00");
}

// Rejected are a date alone, month 13, 30 February, a missing zone, an empty fraction, trailing
// text, and the years 0001 and 9999.
TEST(TimeTest, RejectsMalformedAndOutOfRange) {
  for (const char* bad : {"", "2024-05-01", "2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z",
                          "2024-05-01T10:00:00", "2024-05-01T10:00:00.Z", "0001-01-01T00:00:00Z",
                          "9999-12-31T23:59:59Z", "2024-05-01T10:00:00Zjunk"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(UuidTest, RoundTripAndForms) {
  Uuid a = Uuid::new_v4();
  std::string text = a.to_string();
  ASSERT_EQ(text.size(), 36u);
  // Index 14 is the first digit of the third group, the version digit of a UUID.
  EXPECT_EQ(text[14], '4');
  EXPECT_EQ(Uuid::parse(text), a);
  // Hyphenated, bare uppercase hex, braced and urn-prefixed forms all parse to one value that
  // prints back in lowercase hyphenated form.
  const char* forms[] = {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
                         "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                         "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"};
  for (const char* f : forms) {
    auto u = Uuid::parse(f);
    ASSERT_TRUE(u) << f;
    EXPECT_EQ(u->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
  // The last character "g" is not a hex digit.
  EXPECT_FALSE(Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0cg"));
  EXPECT_FALSE(Uuid::parse("not-a-uuid"));
  // Only checks that some message is produced, not its wording.
  EXPECT_NE(Uuid::describe_parse_error("xyz"), "");
}

TEST(LruCacheTest, EvictsLeastRecentlyUsed) {
  LruCache<int, int> c(2);
  c.put(1, 10);
  c.put(2, 20);
  // get returns null when the key is absent; a hit makes the key most recent, so the put over
  // capacity 2 drops key 2 rather than 1.
  ASSERT_NE(c.get(1), nullptr);  // 1 becomes most recent
  c.put(3, 30);                  // evicts 2
  EXPECT_EQ(c.get(2), nullptr);
  EXPECT_EQ(*c.get(1), 10);
  EXPECT_EQ(*c.get(3), 30);
  c.erase(1);
  EXPECT_EQ(c.size(), 1u);
}

TEST(JsonWriterTest, CompactWithShortestFloats) {
  JsonWriter w;
  // 1.0f / 0.0f is infinity, which JSON cannot represent, so it is written as null; 0.8f prints as
  // "0.8", the shortest text that reads back as the same float.
  w.begin_object().key("a").number(0.8f).key("b").number(1.0f / 0.0f);
  w.key("c").begin_array().string("x\"\n\x01").number(uint64_t{7}).end_array();
  w.key("d").begin_object().end_object().end_object();
  EXPECT_EQ(w.str(), R"({"a":0.8,"b":null,"c":["x\"\n\u0001",7],"d":{}})");
}

}  // namespace
}  // namespace nerivo
