/*
 * Checks the helpers that turn records, people, patterns and beliefs into bulleted context lines
 * with priorities. It covers percent rounding, the 300-byte summary cut that never splits a UTF-8
 * character, and one summary per content variant. It also checks which items each add_*_items
 * function keeps, in what order and at what priority. Records come from a local helper that fixes
 * their ingestion time, so the timestamps printed in lines can be compared exactly.
 */
#include "core/context/context_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace nerivo {
namespace {

// NaN and infinity go straight into the helpers; the expected text shows they print as "NaN",
// "inf" and "-inf" rather than being rejected.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Percent text is the fraction times 100, rounded half away from zero: 0.125 gives 12.5 and "13",
// -0.125 gives "-13", and 0.994 gives 99.4 and "99". A tiny negative such as -0.001 rounds to zero
// and prints "0" with no minus sign.
TEST(ContextPercentTest, RoundsHalfwayAwayFromZero) {
  struct Case {
    float fraction;
    const char* text;
  } cases[] = {
      {0.3f, "30"},     {0.7f, "70"},     {1.0f, "100"},   {0.0f, "0"},
      {0.999f, "100"},  {0.994f, "99"},
      // 12.5 exactly: std::round goes away from zero (half-to-even would say 12).
      {0.125f, "13"},   {0.12499f, "12"}, {0.12501f, "13"},
      {0.375f, "38"},   {0.625f, "63"},   {-0.125f, "-13"}, {-0.12499f, "-12"},
      {-0.001f, "0"},   {kNaN, "NaN"},    {kInf, "inf"},   {-kInf, "-inf"},
      {1e10f, "999999995904"},  // the 32-bit product, written out whole
  };
  // Streaming the fraction names the failing case in the message.
  for (const auto& c : cases) EXPECT_EQ(context_percent(c.fraction), c.text) << c.fraction;
}

TEST(ContextSummaryTest, TextCutAt300BytesOnACharacterBoundary) {
  const std::string a300(300, 'a');
  // Text of exactly 300 bytes comes back whole, with no "..." appended; only longer text is cut
  // and marked.
  EXPECT_EQ(context_text_summary(a300), a300);
  EXPECT_EQ(context_text_summary(std::string(500, 'x')), std::string(300, 'x') + "...");
  // Byte 300 inside a 2-byte and inside a 3-byte character: cut before it.
  EXPECT_EQ(context_text_summary(std::string(299, 'a') + "é tail"), std::string(299, 'a') + "...");
  // The 3-byte character takes bytes 298 to 300 here, so it straddles the limit and is dropped
  // whole; in the next case it starts at byte 299.
  EXPECT_EQ(context_text_summary(std::string(298, 'a') + "中 tail"), std::string(298, 'a') + "...");
  EXPECT_EQ(context_text_summary(std::string(299, 'a') + "中 tail"), std::string(299, 'a') + "...");
  // A character ending exactly at byte 300 stays.
  EXPECT_EQ(context_text_summary(std::string(298, 'a') + "é tail"), std::string(298, 'a') + "é...");
  // A 4-byte character straddling the cut, in text of nothing but such characters.
  std::string emoji = "a";
  for (int i = 0; i < 100; ++i) emoji += "😀";
  // One byte plus 74 four-byte characters is 297 bytes; the 75th would take bytes 297 to 300 and
  // cross the limit, so the cut lands at 297.
  EXPECT_EQ(context_text_summary(emoji), emoji.substr(0, 1 + 74 * 4) + "...");
}

// A preference shows its confidence as a percent (0.875 is 87.5, rounded to 88), and a
// relationship shows only its relation. A pattern with no actions leaves two spaces around
// nothing. An event shows its start to the minute, so 14:03:59.9 reads 14:03 rather than rounding
// up.
TEST(ContextSummaryTest, EachContentVariant) {
  const Uuid a = *Uuid::parse("a3bb189e-8bf9-3888-9912-ace4e6543002");
  const Timestamp start = *parse_rfc3339("2024-05-01T14:03:59.900Z");
  struct Case {
    MemContent content;
    const char* summary;
  } cases[] = {
      {content::Text{"I live in Paris."}, "I live in Paris."},
      {content::Fact{"User", "lives_in", "Paris"}, "User lives_in Paris"},
      {content::Preference{"coffee", "black", 0.875f}, "coffee = black (88%)"},
      {content::Relationship{a, a, "sister"}, "Relationship: sister"},
      {content::Pattern{"morning", {"coffee", "news"}, 12}, "Pattern: morning -> coffee, news (12x)"},
      {content::Pattern{"t", {}, 0}, "Pattern: t ->  (0x)"},
      {content::Event{"Trip", start, start}, "Event: Trip at 2024-05-01 14:03"},
  };
  for (const auto& c : cases) EXPECT_EQ(context_summary(c.content), c.summary);
}

// Builds a shared record with the given base score and a fixed ingestion time of 09:15 UTC, which
// the recent-context lines print.
SharedRecord record(MemContent content, float base_score) {
  auto r = std::make_shared<MemoryRecord>();
  r->content = std::move(content);
  r->salience.base_score = base_score;
  r->temporal.ingestion_time = *parse_rfc3339("2024-05-01T09:15:00Z");
  return r;
}

TEST(ContextLinesTest, SemanticItemsByThreshold) {
  const std::vector<SharedRecord> semantic{
      record(content::Fact{"User", "lives_in", "Paris"}, 0.3f),
      record(content::Fact{"User", "owns", "cat"}, 0.29f),
      record(content::Fact{"User", "likes", "odd"}, kNaN),
      record(content::Preference{"tea", "green", 0.25f}, 0.9f),
      record(content::Preference{"coffee", "black", 0.3f}, 0.1f),  // own confidence decides
      record(content::Preference{"music", "jazz", kNaN}, 0.6f),
      record(content::Text{"hello"}, 1.0f),
  };
  ContextSection profile = make_context_section(ContextSectionKind::UserProfile);
  ContextSection facts = make_context_section(ContextSectionKind::KnownFacts);
  // Facts go to the facts section and preferences to the profile section; the text record goes to
  // neither.
  add_semantic_items(semantic, profile, facts);

  // Facts are kept from a base score of 0.3 upward, so 0.29 is dropped; a NaN score is not
  // filtered out and prints as "NaN%".
  ASSERT_EQ(facts.items.size(), 2u);
  EXPECT_EQ(facts.items[0].line, "- User lives_in Paris (confidence: 30%)\n");
  EXPECT_EQ(facts.items[0].priority, 0.3f);
  EXPECT_EQ(facts.items[1].line, "- User likes odd (confidence: NaN%)\n");
  // Preferences are filtered and labelled by their own confidence, not their salience: tea with
  // salience 0.9 but confidence 0.25 is dropped, while coffee at confidence 0.3 stays.
  ASSERT_EQ(profile.items.size(), 2u);
  EXPECT_EQ(profile.items[0].line, "- coffee = black (confidence: 30%)\n");
  EXPECT_EQ(profile.items[0].priority, 0.1f);  // the salience, not the confidence
  EXPECT_EQ(profile.items[1].line, "- music = jazz (confidence: NaN%)\n");
}

TEST(ContextLinesTest, PartnerItems) {
  Person alice;
  alice.display_name = "Alice";
  alice.relationship_to_user = "sister";
  alice.interaction_count = 12;
  alice.tags = {"family", "weekend"};
  std::vector<SharedRecord> memories;
  // Five memories scored 0.0 to 0.4; only the first three appear, indented under the person, each
  // with its base score as priority.
  for (int i = 0; i < 5; ++i) memories.push_back(record(content::Text{"m" + std::to_string(i)}, 0.1f * i));

  ContextSection s = make_context_section(ContextSectionKind::ConversationPartner);
  add_partner_items(alice, memories, s);
  std::vector<std::pair<float, std::string>> got;
  for (const ContextItem& item : s.items) got.emplace_back(item.priority, item.line);
  // Fixed priorities rank the person's own lines above the memories: name 1.0, relationship 0.9,
  // interactions 0.5, tags 0.4.
  const std::vector<std::pair<float, std::string>> want{
      {1.0f, "- Name: Alice\n"},    {0.9f, "- Relationship: sister\n"},
      {0.5f, "- Interactions: 12\n"}, {0.4f, "- Tags: family, weekend\n"},
      {0.0f, "  - m0\n"},           {0.1f, "  - m1\n"},
      {0.2f, "  - m2\n"},
  };
  EXPECT_EQ(got, want);

  Person bare;
  bare.display_name = "Bob";
  ContextSection t = make_context_section(ContextSectionKind::ConversationPartner);
  // With no relationship, tags or memories, those lines are left out, but the interaction count is
  // still printed, even at zero.
  add_partner_items(bare, {}, t);
  ASSERT_EQ(t.items.size(), 2u);
  EXPECT_EQ(t.items[0].line, "- Name: Bob\n");
  EXPECT_EQ(t.items[1].line, "- Interactions: 0\n");
}

TEST(ContextLinesTest, RecentPatternAndBeliefLines) {
  // Copies a helper record so that an event time can be set on this one alone.
  auto with_event = std::make_shared<MemoryRecord>(*record(content::Text{"lunch"}, 0.4f));
  with_event->temporal.event_time = *parse_rfc3339("2023-12-31T23:59:59+02:00");
  ContextSection recent = make_context_section(ContextSectionKind::RecentContext);
  // A line shows the event time when one is set and the ingestion time otherwise, in UTC to the
  // minute; its priority is the base score.
  add_recent_items(std::vector<SharedRecord>{record(content::Text{"hi"}, 0.7f), with_event}, recent);
  ASSERT_EQ(recent.items.size(), 2u);
  EXPECT_EQ(recent.items[0].line, "- [2024-05-01 09:15] hi\n");
  EXPECT_EQ(recent.items[1].line, "- [2023-12-31 21:59] lunch\n");  // in UTC
  EXPECT_EQ(recent.items[1].priority, 0.4f);

  std::vector<PatternRecord> patterns;
  for (uint32_t f : {9u, 8u, 7u, 6u, 5u, 4u}) {
    PatternRecord p;
    p.trigger = "t" + std::to_string(f);
    p.actions = {"a", "b"};
    p.frequency = f;
    patterns.push_back(p);
  }
  ContextSection ps = make_context_section(ContextSectionKind::ActivePatterns);
  add_pattern_items(patterns, ps);
  // Of six patterns only the first five in the given order are kept, and each priority is its
  // frequency over 100, so 9 gives 0.09.
  ASSERT_EQ(ps.items.size(), 5u);
  EXPECT_EQ(ps.items[0].line, "- When \"t9\": a, b (seen 9x)\n");
  EXPECT_EQ(ps.items[0].priority, 0.09f);
  EXPECT_EQ(ps.items[4].line, "- When \"t5\": a, b (seen 5x)\n");

  std::vector<BeliefRecord> beliefs;
  for (auto [key, probability] : {std::pair{"likes_rain", 0.125f}, {"early", 0.9f}, {"even", 0.5f}}) {
    BeliefRecord b;
    b.key = key;
    b.probability = probability;
    beliefs.push_back(b);
  }
  ContextSection bs = make_context_section(ContextSectionKind::Beliefs);
  // Probabilities above 0.5 read "likely" and 0.5 itself reads "unlikely". The priority is the
  // distance from 0.5 doubled, so 0.125 gives 0.75, 0.9 gives 0.8 and 0.5 gives 0.
  add_belief_items(beliefs, bs);
  ASSERT_EQ(bs.items.size(), 3u);
  EXPECT_EQ(bs.items[0].line, "- likes_rain (unlikely, 13%)\n");
  EXPECT_EQ(bs.items[0].priority, 0.75f);
  EXPECT_EQ(bs.items[1].line, "- early (likely, 90%)\n");
  // Compared within a few float steps, since this priority is derived from 0.9 rather than stored
  // as a literal.
  EXPECT_FLOAT_EQ(bs.items[1].priority, 0.8f);
  EXPECT_EQ(bs.items[2].line, "- even (unlikely, 50%)\n");
  EXPECT_EQ(bs.items[2].priority, 0.0f);
}

}  // namespace
}  // namespace nerivo
