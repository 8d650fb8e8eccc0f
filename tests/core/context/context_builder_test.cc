/*
 * Tests the context builder from the line key up to the whole memory block. The chain runs like
 * this: each line gets a word key, keys are compared by the near-duplicate rule, and sections are
 * rendered into a byte allocation. Token budgets become byte budgets, and the assembled block
 * shares its budget among sections in two passes before a final cut. Table tests pin exact strings
 * and byte counts. Two seeded randomized tests check the real code against plain restatements: a
 * pairwise duplicate check, and `reference_assemble`.
 */
#include "core/context/context_builder.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace nerivo {
namespace {

// Used as the unlimited budget; `context_byte_budget` saturates to this same value.
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// Keeps the title and weight that `make_context_section` gives the kind, and replaces only the
// items.
ContextSection section_of(ContextSectionKind kind, std::vector<ContextItem> items) {
  ContextSection s = make_context_section(kind);
  s.items = std::move(items);
  return s;
}

// The key lowercases, drops punctuation, symbols and invalid bytes, and collapses separators into
// single spaces with no leading or trailing space. A line with no words keys to the empty string.
TEST(ContextLineKeyTest, Table) {
  struct Case {
    const char* line;
    const char* key;
  } cases[] = {
      {"- Alice likes Tea (confidence: 80%)\n", "alice likes tea confidence 80"},
      {"ΟΔΟΣ Σ\n", "οδοσ σ"},  // one character at a time: never the final sigma
      {"Ἀθῆναι", "ἀθῆναι"},
      {"İstanbul IZMIR ı", "i\xCC\x87stanbul izmir ı"},  // dotted I gains a combining dot
      {"我住在北京。你呢？", "我住在北京 你呢"},
      {"Room 42B, floor ٤٢ Ⅻ ²", "room 42b floor ٤٢ ⅻ ²"},
      {"Ｆｕｌｌ ẞ Straße", "ｆｕｌｌ ß straße"},
      {"--a,,, b!!c--", "a b c"},
      {"  \t leading runs", "leading runs"},
      {"trailing blank \n", "trailing blank"},
      {"I ❤ tea", "i tea"},
      {"bad \xFF byte", "bad byte"},
      {"!!! \n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(context_line_key(c.line), c.key) << c.line;
}

// Words are compared as sets. Two keys are near when shared words are more than 4/5 of the smaller
// set and that set has at least 3 words. For example, 5 of 6 is about 0.83 and counts as near,
// while 4 of 5 and 8 of 10 are exactly 0.8 and do not.
TEST(ContextNearDuplicateTest, MoreThanFourFifthsOfTheSmallerSet) {
  struct Case {
    const char* a;
    const char* b;
    bool near;
  } cases[] = {
      {"alice likes tea confidence 80", "alice likes tea confidence 90", false},  // 4 of 5
      {"a b c d e f", "a b c d e g", true},                                      // 5 of 6
      {"a b c d e f g h i j", "a b c d e f g h x y", false},                      // 8 of 10
      {"a b c", "a b c d e f g", true},  // the smaller set is wholly inside
      {"a a b c", "a b c", true},        // words count once
      {"a b", "a b", false},             // under 3 words: only equality catches it
      {"a b c", "a b", false},
      {"a b c", "d e f", false},
  };
  // Each pair is checked both ways round, so the rule must not depend on argument order.
  for (const auto& c : cases) {
    EXPECT_EQ(keys_near_duplicate(c.a, c.b), c.near) << c.a << " / " << c.b;
    EXPECT_EQ(keys_near_duplicate(c.b, c.a), c.near) << c.b << " / " << c.a;
  }
}

// Higher priority comes first and equal priorities keep input order (b1 before b2). NaN sorts
// after every number. Recent Context keeps input order even though "new" has the higher priority.
TEST(ContextRenderTest, PriorityOrderStableAndNaNLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ContextSection s = section_of(ContextSectionKind::KnownFacts,
                                {{0.5f, "- b1\n"}, {nan, "- n\n"}, {0.9f, "- a\n"}, {0.5f, "- b2\n"}});
  EXPECT_EQ(render_context_section(s, kNoLimit), "\n## Known Facts\n- a\n- b1\n- b2\n- n\n");

  ContextSection recent = section_of(ContextSectionKind::RecentContext,
                                     {{0.1f, "- old\n"}, {0.9f, "- new\n"}});
  EXPECT_EQ(render_context_section(recent, kNoLimit), "\n## Recent Context\n- old\n- new\n");
}

// The section title alone costs 16 bytes: 30 = 16 + 10 + 4 holds everything, 29 and 26 hold the
// first line only, and 25 holds no line at all.
TEST(ContextRenderTest, AllocationCountsTheTitleAndTheFirstMisfitEndsTheSection) {
  // Title 16 bytes; lines 10 and 4 bytes.
  ContextSection s =
      section_of(ContextSectionKind::KnownFacts, {{0.9f, "- 1234567\n"}, {0.1f, "- x\n"}});
  EXPECT_EQ(render_context_section(s, 30), "\n## Known Facts\n- 1234567\n- x\n");
  EXPECT_EQ(render_context_section(s, 29), "\n## Known Facts\n- 1234567\n");
  EXPECT_EQ(render_context_section(s, 26), "\n## Known Facts\n- 1234567\n");
  // The short line would fit in 25 bytes, but it comes after one that does not.
  EXPECT_EQ(render_context_section(s, 25), "");
  // A section that keeps no line emits no title either, as the empty-items case shows.
  EXPECT_EQ(render_context_section(s, 0), "");
  EXPECT_EQ(render_context_section(section_of(ContextSectionKind::KnownFacts, {}), kNoLimit), "");
}

// A skipped line uses no bytes. Each new key is checked against the keys already kept, by equality
// and then by the near rule.
TEST(ContextRenderTest, DuplicatesAndNearDuplicatesAreSkipped) {
  ContextSection s = section_of(
      ContextSectionKind::KnownFacts,
      {
          {0.9f, "- Alice likes tea (confidence: 90%)\n"},
          {0.8f, "- Alice likes tea (confidence: 80%)\n"},  // 4 of 5 words: kept
          {0.7f, "- alice LIKES tea... (confidence: 80%)\n"},  // same key as the line above
          {0.6f, "- Bob owns a red car today\n"},
          {0.5f, "- Bob owns a red car tomorrow\n"},  // 5 of 6 words: dropped
          {0.4f, "- ok\n"},
          {0.3f, "- OK!\n"},  // same key, fewer than 3 words
          {0.2f, "- a big cat\n"},  // later lines are still considered
      });
  EXPECT_EQ(render_context_section(s, kNoLimit),
            "\n## Known Facts\n"
            "- Alice likes tea (confidence: 90%)\n"
            "- Alice likes tea (confidence: 80%)\n"
            "- Bob owns a red car today\n"
            "- ok\n"
            "- a big cat\n");
  // Fitting is judged before duplication: a duplicate that would not fit
  // still ends the section.
  ContextSection tight = section_of(ContextSectionKind::KnownFacts,
                                    {{0.9f, "- a b c d e\n"}, {0.5f, "- a b c d e!\n"}, {0.1f, "- z\n"}});
  // With 32 bytes, 4 remain after the first line; the 13-byte duplicate misfits, so "- z" is never
  // reached even though it would fit.
  EXPECT_EQ(render_context_section(tight, 16 + 12 + 4), "\n## Known Facts\n- a b c d e\n");
  // With 41 bytes the duplicate fits and is dropped without spending its 13 bytes, which leaves
  // room for the 4-byte "- z".
  EXPECT_EQ(render_context_section(tight, 16 + 12 + 13), "\n## Known Facts\n- a b c d e\n- z\n");
}

// The section's word index against the plain rule applied to every pair.
TEST(ContextRenderTest, AgreesWithPairwiseOracle) {
  // A fixed seed makes every round reproducible from the round number in the failure message.
  std::mt19937 rng(7);
  // "tea" and "Tea" differ only in case, so their keys collide after lowercasing.
  const char* vocabulary[] = {"tea", "Tea", "coffee", "likes", "Alice", "bob", "x", "y", "z", "42"};
  for (int round = 0; round < 200; ++round) {
    std::vector<ContextItem> items;
    const int n = std::uniform_int_distribution<int>(1, 25)(rng);
    for (int i = 0; i < n; ++i) {
      std::string line = "-";
      // Zero words gives "-\n", whose key is empty. Repeats of it are caught by equality, since
      // the near rule needs 3 words.
      const int words = std::uniform_int_distribution<int>(0, 6)(rng);
      for (int w = 0; w < words; ++w) {
        // Commas vary the raw lines without changing their keys.
        line += (rng() % 4 == 0) ? ", " : " ";
        line += vocabulary[rng() % 10];
      }
      line += "\n";
      // Priorities are whole numbers 0 to 4, yet the oracle expects input order, because Recent
      // Context is not reordered by priority.
      items.push_back(ContextItem{static_cast<float>(rng() % 5), line});
    }
    ContextSection s = section_of(ContextSectionKind::RecentContext, items);

    // The first item is never skipped, so the title is always present, and `kNoLimit` means
    // nothing is cut.
    std::string expected(s.title);
    std::vector<std::string> keys;
    for (const ContextItem& item : items) {
      const std::string key = context_line_key(item.line);
      bool skip = false;
      for (const std::string& k : keys) skip = skip || k == key || keys_near_duplicate(k, key);
      if (skip) continue;
      keys.push_back(key);
      expected += item.line;
    }
    ASSERT_EQ(render_context_section(s, kNoLimit), expected) << "round " << round;
  }
}

// One token is worth 4 bytes. `kNoLimit / 4 + 1` would overflow when multiplied, so it clamps to
// the maximum.
TEST(ContextBudgetTest, FourBytesPerTokenSaturating) {
  EXPECT_EQ(context_byte_budget(0), 0u);
  EXPECT_EQ(context_byte_budget(500), 2000u);
  EXPECT_EQ(context_byte_budget(kNoLimit / 4), kNoLimit / 4 * 4);
  EXPECT_EQ(context_byte_budget(kNoLimit / 4 + 1), kNoLimit);
  EXPECT_EQ(context_byte_budget(kNoLimit), kNoLimit);
}

// The header is 23 bytes, and a section with no items adds nothing. At 22 bytes there is no line
// break to cut at, so the header is cut mid-word. The truncation marker is then added beyond the
// budget.
TEST(ContextAssembleTest, HeaderAloneAndCutsOfTheHeader) {
  const std::vector<ContextSection> none{make_context_section(ContextSectionKind::UserProfile)};
  EXPECT_EQ(assemble_context(none, 4000), "[Nerivo Memory Context]");
  EXPECT_EQ(assemble_context(none, kNoLimit), "[Nerivo Memory Context]");
  EXPECT_EQ(assemble_context(none, 23), "[Nerivo Memory Context]");
  EXPECT_EQ(assemble_context(none, 22), "[Nerivo Memory Context...[truncated]\n");

  const std::vector<ContextSection> some{
      section_of(ContextSectionKind::Beliefs, {{1.0f, "- sky is blue (likely, 99%)\n"}})};
  EXPECT_EQ(assemble_context(some, 0), "...[truncated]\n");
  EXPECT_EQ(assemble_context(some, 20), "[Nerivo Memory Conte...[truncated]\n");
}

// 323 = 23 + 300. Known Facts has no items, so it takes no share of weight. The final block comes
// to 320 bytes, so no final cut happens.
TEST(ContextAssembleTest, SecondPassHandsOutWhatTheFirstLeft) {
  // Shared budget 300: profile 25/35 → 214 bytes, beliefs 10/35 → 85 bytes.
  // The 250-byte profile line misses its 214 but fits once the 214 + 55
  // unused bytes are shared out again (134 more each).
  const std::string long_line = "- " + std::string(247, 'p') + "\n";
  const std::vector<ContextSection> sections{
      section_of(ContextSectionKind::UserProfile, {{0.5f, long_line}}),
      section_of(ContextSectionKind::KnownFacts, {}),
      section_of(ContextSectionKind::Beliefs, {{0.5f, "- b (likely, 90%)\n"}}),
  };
  const std::string whole =
      "[Nerivo Memory Context]\n## User Profile\n" + long_line + "\n## Beliefs\n- b (likely, 90%)\n";
  EXPECT_EQ(assemble_context(sections, 323), whole);
  EXPECT_EQ(assemble_context(sections, kNoLimit), whole);
}

TEST(ContextAssembleTest, SecondPassOnlyAboveOneHundredUnusedAndTheFinalCut) {
  // One section: its allocation is the whole shared budget A. A 107-byte
  // rendering misses A = 100 and, 100 not being above 100, stays out.
  const std::string line = "- " + std::string(87, 'x') + "\n";
  const std::vector<ContextSection> one{section_of(ContextSectionKind::UserProfile, {{1, line}})};
  EXPECT_EQ(assemble_context(one, 123), "[Nerivo Memory Context]");
  // With A = 101 the second pass renders it in 202 bytes; the block then runs
  // 6 bytes over B and is cut after the last line break within B, which
  // leaves the title bare.
  EXPECT_EQ(assemble_context(one, 124),
            "[Nerivo Memory Context]\n## User Profile\n...[truncated]\n");
  // 130 = 23 + 107, so the first pass already fits and the block needs no cut.
  EXPECT_EQ(assemble_context(one, 130), "[Nerivo Memory Context]\n## User Profile\n" + line);
}

// The sharing written out plainly, each pass rendering every section afresh.
std::string reference_assemble(const std::vector<ContextSection>& sections, uint64_t budget) {
  // The 23-byte header is paid first; a budget below it leaves nothing to share.
  const uint64_t shared = budget > 23 ? budget - 23 : 0;
  // Empty sections get no allocation and add nothing to the total weight.
  std::vector<const ContextSection*> present;
  float total = 0;
  for (const ContextSection& s : sections) {
    if (!s.items.empty()) present.push_back(&s), total += s.weight;
  }
  std::string block = "[Nerivo Memory Context]";
  std::vector<uint64_t> first;
  std::vector<std::string> texts;
  uint64_t unused = 0;
  for (const ContextSection* s : present) {
    // The share is computed in float and truncated, matching the numbers in the test above (214
    // and 85 of 300).
    first.push_back(static_cast<uint64_t>(s->weight / total * static_cast<float>(shared)));
    texts.push_back(render_context_section(*s, first.back()));
    // An empty rendering returns its whole allocation, including the part its title would have
    // used.
    unused += texts.back().empty() ? first.back()
                                   : first.back() - std::min<uint64_t>(first.back(), texts.back().size());
  }
  // Every present section gets the same slice of the unused bytes, by integer division, on top of
  // its first allocation.
  for (size_t i = 0; unused > 100 && i < present.size(); ++i) {
    std::string again = render_context_section(*present[i], unused / present.size() + first[i]);
    // A re-render replaces the first text only if it recovers a section that was empty or gives a
    // longer one.
    if (texts[i].empty() || again.size() > texts[i].size()) texts[i] = again;
  }
  for (const std::string& t : texts) block += t;
  if (block.size() > budget) {
    // `rfind` from `budget - 1` looks only inside the first `budget` bytes. A budget of 0 skips
    // the search and truncates to nothing.
    const size_t nl = budget == 0 ? std::string::npos : block.rfind('\n', budget - 1);
    block.resize(nl == std::string::npos ? budget : nl + 1);
    block += "...[truncated]\n";
  }
  return block;
}

// Weights run over 0, 0.25, 0.5 and 0.75. Budgets of 0 to 1200 cover the case below the header,
// both pass outcomes and the final cut.
TEST(ContextAssembleTest, AgreesWithPlainTwoPassSharing) {
  std::mt19937 rng(11);
  const char* vocabulary[] = {"tea", "coffee", "likes", "Alice", "bob", "x", "y", "z", "42", "the"};
  for (int round = 0; round < 300; ++round) {
    std::vector<ContextSection> sections;
    for (auto kind : {ContextSectionKind::UserProfile, ContextSectionKind::KnownFacts,
                      ContextSectionKind::ConversationPartner, ContextSectionKind::RecentContext,
                      ContextSectionKind::ActivePatterns, ContextSectionKind::Beliefs}) {
      ContextSection s = make_context_section(kind);
      // Zero items gives an empty section, which exercises its exclusion from the sharing.
      const int n = std::uniform_int_distribution<int>(0, 12)(rng);
      for (int i = 0; i < n; ++i) {
        std::string line = "-";
        for (int w = 0, words = std::uniform_int_distribution<int>(1, 8)(rng); w < words; ++w)
          line += std::string(" ") + vocabulary[rng() % 10];
        line += "\n";
        s.items.push_back(ContextItem{static_cast<float>(rng() % 4) / 4, line});
      }
      sections.push_back(std::move(s));
    }
    const uint64_t budget = std::uniform_int_distribution<uint64_t>(0, 1200)(rng);
    ASSERT_EQ(assemble_context(sections, budget), reference_assemble(sections, budget))
        << "round " << round << ", budget " << budget;
  }
}

// Each line's key is a three-letter tag from its section title, "line" and a distinct number; dots
// drop out of the key. Any two lines therefore share at most 2 of 3 words, so none is dropped.
TEST(ContextAssembleTest, UnlimitedBudgetKeepsEveryLineOfEverySection) {
  std::vector<ContextSection> sections;
  std::string expected = "[Nerivo Memory Context]";
  for (auto kind : {ContextSectionKind::UserProfile, ContextSectionKind::KnownFacts,
                    ContextSectionKind::ConversationPartner, ContextSectionKind::RecentContext,
                    ContextSectionKind::ActivePatterns, ContextSectionKind::Beliefs}) {
    ContextSection s = make_context_section(kind);
    expected += s.title;
    for (int i = 0; i < 50; ++i) {
      std::string line = "- " + std::string(s.title.substr(4, 3)) + " line " + std::to_string(i) +
                         " " + std::string(static_cast<size_t>(i), '.') + "\n";
      s.items.push_back(ContextItem{0.5f, line});
      expected += line;
    }
    sections.push_back(std::move(s));
  }
  EXPECT_EQ(assemble_context(sections, kNoLimit), expected);
  // One below the maximum must still cut nothing.
  EXPECT_EQ(assemble_context(sections, kNoLimit - 1), expected);
}

}  // namespace
}  // namespace nerivo
