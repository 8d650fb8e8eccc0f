#include "core/retrieval/query_analysis.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/util/text.h"

namespace nerivo {
namespace {

using Terms = std::vector<std::string>;

TEST(QueryAnalysisTest, TemporalCue) {
  struct Case {
    const char* text;
    TemporalCue cue;
  } cases[] = {
      {"what did I say LAST TIME", TemporalCue::Recent},
      {"上次我们聊了什么", TemporalCue::Recent},
      {"When did we meet", TemporalCue::Sequence},  // asks for a date, not for the first time
      {"When did we first meet", TemporalCue::Sequence},
      {"the first time we met", TemporalCue::Earliest},
      // The present, as whole words only.
      {"Where do I live now?", TemporalCue::Recent},
      {"Is she still painting?", TemporalCue::Recent},
      {"what do you do these days", TemporalCue::Recent},
      {"Do you know Ann?", TemporalCue::None},       // "now" inside a word
      {"snowboarding nowhere", TemporalCue::None},
      {"我现在住在哪里", TemporalCue::Recent},
      {"什么时候开始的", TemporalCue::Earliest},  // also holds 什么时候 (Sequence): Earliest is tested first
      {"What happened after lunch?", TemporalCue::Sequence},
      {"Remember the afternoon?", TemporalCue::Sequence},  // "after" inside a word
      {"strengthen", TemporalCue::Sequence},                // "then" inside a word
      {"先后顺序", TemporalCue::Sequence},
      {"the first one today", TemporalCue::Recent},  // Recent group wins over Earliest
      {"tell me about Bob", TemporalCue::None},
      {"", TemporalCue::None},
      // English cues are matched on the lower-cased text only, Chinese on the raw text.
      {"TODAY", TemporalCue::Recent},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_temporal(c.text), c.cue) << c.text;
}

TEST(QueryAnalysisTest, MentionedNames) {
  const std::vector<std::string> names{"ann", "li-7", "李伟", "ann lee", "a", "bob"};
  struct Case {
    const char* lower;
    std::vector<size_t> found;
  } cases[] = {
      {"what did ann say?", {0}},
      {"what did anne say?", {}},  // whole words only
      {"banner", {}},
      {"ask li-7 and bob", {1, 5}},
      {"李伟喜欢什么", {2}},  // no spaces around a chinese name
      {"did ann lee call", {0, 3}},
      {"a cat", {}},  // one-character names are never mentioned
  };
  for (const auto& c : cases) EXPECT_EQ(mentioned_names(c.lower, names), c.found) << c.lower;
}

TEST(QueryAnalysisTest, Intent) {
  struct Case {
    const char* text;
    QueryIntent intent;
  } cases[] = {
      {"What do I like?", QueryIntent::Preference},
      {"我喜欢什么", QueryIntent::Preference},
      {"What happened after lunch?", QueryIntent::Temporal},
      {"Who is Bob", QueryIntent::Person},
      {"who's bob", QueryIntent::General},
      {"who knows", QueryIntent::Person},  // begins with "who "
      {"Tell me about Bob", QueryIntent::Person},
      {"tell me about bob", QueryIntent::General},
      {"tell me ABOUT Bob", QueryIntent::Person},
      {"tell me about", QueryIntent::General},  // nothing after "about "
      {"谁是小明", QueryIntent::Person},
      {"关于小明的事", QueryIntent::Person},
      {"关于这个项目", QueryIntent::General},
      {"关于张", QueryIntent::General},                 // one character
      {"关于欧阳小明同学", QueryIntent::General},       // six characters
      {"关于小明 是什么", QueryIntent::Person},         // subject stops at the blank
      {"What is my name", QueryIntent::Factual},
      {"他住在哪里", QueryIntent::Factual},
      {"hello friend", QueryIntent::General},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_intent(c.text), c.intent) << c.text;
}

// Lower-casing may change the byte length of the text before "about " (here
// U+0130 becomes two characters, three bytes instead of two). The upper-case
// test must then look at the character after "about " in the raw text, not
// at a byte inside another character.
TEST(QueryAnalysisTest, AboutPositionSurvivesLengthChangingLowerCase) {
  EXPECT_EQ(classify_intent("İ about Bob"), QueryIntent::Person);
  EXPECT_EQ(classify_intent("İ about bob"), QueryIntent::General);
  EXPECT_EQ(classify_intent("İİİİ about Émile"), QueryIntent::Person);
  // Greek capitals shrink nothing but exercise the non-ASCII path, final sigma included.
  EXPECT_EQ(classify_intent("ΟΔΟΣ about Ξ"), QueryIntent::Person);
  // "ẞ" (3 bytes) lower-cases to "ß" (2 bytes): the text shrinks.
  EXPECT_EQ(classify_intent("ẞẞẞ about Zoe"), QueryIntent::Person);
  EXPECT_EQ(classify_intent("ẞẞẞ about zoe"), QueryIntent::General);
}

TEST(QueryAnalysisTest, EntityTerms) {
  struct Case {
    const char* text;
    Terms terms;
  } cases[] = {
      {"Tell me about Alice", {"Alice", "Alice"}},
      {"is it ok", {}},
      {"I", {}},
      {"A", {}},
      {"I Robot", {"I Robot", "robot"}},
      {"Tell Alice hello", {"Tell Alice", "alice", "hello"}},
      // A run that starts with a dropped word is kept whole.
      {"Does Mary Jane live in New York?",
       {"Does Mary Jane", "New York", "mary", "jane", "live", "york"}},
      {"(Bob), Carol!", {"Bob Carol", "carol"}},               // trimmed words still form one run
      {"where does alice work", {"alice", "work"}},     // stop words skipped
      {"Alice alice ALICE", {"Alice", "ALICE"}},        // repeats of names kept, content words deduplicated
      {"mary's car-park", {"marys", "carpark"}},
      {"关于小明的事", {"小明", "关于小明的事"}},
      {"about Bob's house", {"Bob's", "Bob's", "bobs", "house"}},
      {"ΟΔΟΣ ΣΟΦΟΣ", {"ΟΔΟΣ ΣΟΦΟΣ", "οδο\u03C2", "σοφο\u03C2"}},  // final sigma in lower-casing
      {"abc1 12", {"abc1"}},
      {"Ünïcödé words", {"Ünïcödé", "words"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_entity_terms(c.text), c.terms) << c.text;
}

TEST(QueryAnalysisTest, AboutObjectLengthBounds) {
  EXPECT_EQ(extract_entity_terms("about x"), Terms{});
  EXPECT_EQ(extract_entity_terms("about xy"), Terms{"xy"});
  EXPECT_EQ(extract_entity_terms("about abcdef"), Terms{"abcdef"});  // pass 3 sees it present
  EXPECT_EQ(extract_entity_terms("about abcdefg"), Terms{"abcdefg"});
  // The object stops at a particle character.
  EXPECT_EQ(extract_entity_terms("about xy吗z"), (Terms{"xy", "xy吗z"}));
}

// A random mix of ASCII, cue characters, particles, white space of several
// kinds, case-changing letters, astral characters and (in half the rounds)
// raw bytes that are not UTF-8.
std::string random_text(std::mt19937& rng, bool allow_invalid) {
  static const std::vector<char32_t> pool = {
      U'a', U'b', U'o', U'u', U't', U'A', U'B', U'W', U' ', U'\t', U'\u3000', U'\u00A0',
      U'\u2028', U'İ', U'ẞ', U'Σ', U'σ', U'ς', U'Ω', U'ǅ', U'关', U'于', U'谁', U'是', U'的',
      U'？', U'。', U'最', U'近', U'*', U'\'', U'-', U'9', U'٣', U'½', U'😀', U'\U0001D400',
      U'\u0307', U'\u0000', U'ﬀ', U'ŉ'};
  std::uniform_int_distribution<int> len(0, 40);
  std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<int> byte(0x80, 0xFF);
  std::string out;
  int n = len(rng);
  for (int i = 0; i < n; ++i) {
    int k = kind(rng);
    if (k == 0) {
      out += "about ";
    } else if (allow_invalid && k == 1) {
      out.push_back(static_cast<char>(byte(rng)));
    } else {
      append_utf8(out, pool[pick(rng)]);
    }
  }
  return out;
}

TEST(QueryAnalysisTest, RandomUnicodeNeverCrashesNorCutsCharacters) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    bool invalid = round % 2 == 1;
    std::string text = random_text(rng, invalid);
    TemporalCue cue = classify_temporal(text);
    QueryIntent intent = classify_intent(text);
    EXPECT_EQ(intent == QueryIntent::Temporal, cue != TemporalCue::None);
    Terms terms = extract_entity_terms(text);
    if (!invalid) {
      for (const std::string& t : terms) {
        ASSERT_TRUE(is_valid_utf8(t)) << text;
        ASSERT_FALSE(t.empty()) << text;
      }
    }
  }
}

}  // namespace
}  // namespace nerivo
