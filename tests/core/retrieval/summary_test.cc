/*
 * Checks that content_summary renders each MemContent variant as the expected one-line string.
 * Text passes through verbatim, Fact joins its three parts with spaces, and Preference prints key
 * = value without its weight. The other variants print as a struct-like form with quoted, escaped
 * strings, lowercase UUIDs, RFC 3339 times and None or Some(...) for a missing or present end.
 */
#include "core/retrieval/summary.h"

#include <gtest/gtest.h>

namespace nerivo {
namespace {

TEST(SummaryTest, EachContentVariant) {
  const Uuid a = *Uuid::parse("a3bb189e-8bf9-3888-9912-ace4e6543002");
  // The uppercase F here prints as a lowercase f in the Relationship summary.
  const Uuid b = *Uuid::parse("00000000-0000-4000-8000-00000000000F");
  const Timestamp start = *parse_rfc3339("2024-05-01T10:00:00Z");
  // The .250 fraction survives into Some(...), while the whole-second start prints with no
  // fraction.
  const Timestamp end = *parse_rfc3339("2024-05-01T12:30:00.250Z");
  struct Case {
    MemContent content;
    const char* summary;
  } cases[] = {
      {content::Text{"I live in Paris.\nReally."}, "I live in Paris.\nReally."},
      {content::Fact{"User", "lives_in", "Paris"}, "User lives_in Paris"},
      {content::Preference{"coffee", "black", 0.9f}, "coffee = black"},
      {content::Relationship{a, b, "sister \"Ann\""},
       "Relationship { person_a: a3bb189e-8bf9-3888-9912-ace4e6543002, person_b: "
       "00000000-0000-4000-8000-00000000000f, relation: \"sister \\\"Ann\\\"\" }"},
      {content::Pattern{"morning", {"coffee", "back\\slash", "tab\there"}, 12},
       "Pattern { trigger: \"morning\", actions: [\"coffee\", \"back\\\\slash\", "
       "\"tab\\there\"], frequency: 12 }"},
      {content::Pattern{"t", {}, 0}, "Pattern { trigger: \"t\", actions: [], frequency: 0 }"},
      {content::Event{"Trip 东京", start, std::nullopt},
       "Event { title: \"Trip 东京\", start: 2024-05-01T10:00:00Z, end: None }"},
      {content::Event{"a\nb", start, end},
       "Event { title: \"a\\nb\", start: 2024-05-01T10:00:00Z, end: "
       "Some(2024-05-01T12:30:00.250Z) }"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_summary(c.content), c.summary);
}

TEST(SummaryTest, ControlAndInvalidBytesAreEscapedInsideQuotes) {
  std::string title = "x";
  title += '\x01';
  title += "\xFF";
  title += "\xEF\xBF\xBD";  // a real U+FFFD stays as it is
  // A default Timestamp prints as the Unix epoch.
  EXPECT_EQ(content_summary(content::Event{title, Timestamp{}, std::nullopt}),
            "Event { title: \"x\\u{1}\\u{fffd}\xEF\xBF\xBD\", start: 1970-01-01T00:00:00Z, end: None }");
}

}  // namespace
}  // namespace nerivo
