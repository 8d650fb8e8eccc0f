/*
 * Tests for find_relationship_candidates, relationship_entries, inverse_relation and the name
 * helpers. candidates_of flattens each candidate to "name_a relation name_b|confidence" in rule
 * order. One expected string therefore checks the names, the relation mapped from the English or
 * Chinese word, the confidence and how many rules fired. Possessive, Chinese 是…的 and plural "are
 * friends" phrases expect 0.85, and English verbs expect 0.80. Separate tests pin names cut from
 * raw text across case-mapping length changes, entries paired with their inverses, and helper edge
 * cases.
 */
#include "core/extraction/relationship_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/extraction/name_helpers.h"

namespace nerivo {
namespace {

// "a relation b|0.85; ..." for the candidates, in rule order.
std::string candidates_of(std::string_view text) {
  // Candidates are formatted inline with two decimals as in the other file; no match gives "".
  std::string out;
  for (const RelationshipCandidate& c : find_relationship_candidates(text)) {
    char conf[16];
    std::snprintf(conf, sizeof conf, "%.2f", static_cast<double>(c.confidence));
    if (!out.empty()) out += "; ";
    out += c.name_a + " " + c.relation + " " + c.name_b + "|" + conf;
  }
  return out;
}

// One row: the message and the joined candidates expected from it, where "" means no rule fired.
struct Case {
  std::string text;
  std::string expected;
};

// The noun after 's is read from the first person's side, so boss gives reports_to and teacher
// gives taught_by. A curly quote, or words like "my friend" before the possessor, are left out of
// the name.
TEST(RelationshipRulesTest, EnglishPossessive) {
  const Case cases[] = {
      {"Bob is Tom's brother", "Bob sibling_of Tom|0.85"},
      {"Bob is Tom's father", "Bob parent_of Tom|0.85"},
      {"Bob is Tom's boss", "Bob reports_to Tom|0.85"},
      {"Bob is Tom's son", "Bob child_of Tom|0.85"},
      {"Dr Who is Alexandra's co-worker", "Dr Who colleague_of Alexandra|0.85"},
      {"Bob is my friend Tom's neighbor", "Bob neighbor_of Tom|0.85"},
      {"BOB IS TOM'S TEACHER", "BOB taught_by TOM|0.85"},
      {"Bob is 张小明's classmate", "Bob classmate_of 张小明|0.85"},
      {"Bob is “Tom's mentor", "Bob mentored_by Tom|0.85"},  // the quote separates
      {"Tom's brother came", ""},                              // no " is "
      {"bob is Tom's brother", ""},                            // no capitalised name
      {"'s friend Bob is", ""},                                // no possessor
      {"Bob is Tom 's friend", "Bob friend_of Tom|0.85"},
      {"Bob is Tom's", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(candidates_of(c.text), c.expected) << c.text;
}

// The first name keeps whatever capitalised run precedes the verb, including "Yesterday," with its
// comma. A trailing full stop stays on the second name, and only the run up to "and" is taken for
// it.
TEST(RelationshipRulesTest, EnglishVerbsAndPlurals) {
  const Case cases[] = {
      {"Bob works for Alice", "Bob reports_to Alice|0.80"},
      {"Alice is married to Bob", ""},
      {"Yesterday, Alice works with Bob", "Yesterday, Alice colleague_of Bob|0.80"},
      {"Bob works with Alice.", "Bob colleague_of Alice.|0.80"},
      {"Ann Lee manages Bob Ray and Cy", "Ann Lee manages Bob Ray|0.80"},
      {"Mia MENTORS Leo", "Mia mentors Leo|0.80"},
      {"Zoe teaches Max", "Zoe teaches Max|0.80"},
      {"Kim Reports To Lee", "Kim reports_to Lee|0.80"},
      {"Eve Dating Sam", "Eve dating Sam|0.80"},
      {"Ivy lives with Joe", "Ivy lives_with Joe|0.80"},
      {"Bob works for", ""},
      {"Tom and Anna are friends", "Tom friend_of Anna|0.85"},
      {"Tom And Anna are friends", ""},
      {"Tom and anna are colleagues", ""},
      {"Tom, Lu and Anna Ray are teammates!", "Tom, Lu teammate_of Anna Ray|0.85"},
      {"Tom and Anna are roommates and classmates",
       "Tom roommate_of Anna|0.85"},  // "are classmates" is not in the text
      // Several rules on one message keep every candidate, duplicates included.
      {"Tom is Anna's friend and Tom and Anna are friends",
       "Tom friend_of Anna|0.85; Tom friend_of Anna|0.85"},
  };
  for (const auto& c : cases) EXPECT_EQ(candidates_of(c.text), c.expected) << c.text;
}

// Each conjunction (和, 与, 跟) found before the phrase gives its own candidate, split at that
// conjunction. In the mixed row, 。 does not end the English second name, so it runs to the end of
// the message.
TEST(RelationshipRulesTest, Chinese) {
  const Case cases[] = {
      {"张三是李四的老板", "张三 reports_to 李四|0.85"},
      {"王五是 赵六 的妈妈", "王五 parent_of 赵六|0.85"},
      {"听说，张三是李四的同事", "张三 colleague_of 李四|0.85"},
      {"李四的老板", ""},  // no 是
      {"是李四的老板", ""},
      {"张三是的老板", ""},
      {"张三和李四是同事", "张三 colleague_of 李四|0.85"},
      {"我们，张三和李四是同事", "张三 colleague_of 李四|0.85"},
      {"小王跟小李是朋友", "小王 friend_of 小李|0.85"},
      // One phrase, one candidate per conjunction found before it.
      {"张三和李四与王五是同学", "张三 classmate_of 李四与王五|0.85; 张三和李四 classmate_of 王五|0.85"},
      {"和李四是室友", ""},
      {"是同事", ""},
      // Mixed with English.
      {"Bob works for Alice。张三和李四是队友",
       "Bob reports_to Alice。张三和李四是队友|0.80; 张三 teammate_of 李四|0.85"},
  };
  for (const auto& c : cases) EXPECT_EQ(candidates_of(c.text), c.expected) << c.text;
}

TEST(RelationshipRulesTest, CutsRawTextAcrossLengthChanges) {
  const Case cases[] = {
      // "İ" gains a byte when lower-cased, the Kelvin sign loses two.
      {"ÖZİL works with İnan Bİr", "ÖZİL colleague_of İnan Bİr|0.80"},
      {"\xE2\x84\xAA" "ate works for Bob", "\xE2\x84\xAA" "ate reports_to Bob|0.80"},
      {"İİ İİ and Ẓẞ are friends", "İİ İİ friend_of Ẓẞ|0.85"},
      {"İlse is Kİm's wife", "İlse spouse_of Kİm|0.85"},
      // Lowered alone, ΟΔΟΣ would end in a final sigma; before 's it does not.
      {"Bob is ΟΔΟΣ's friend", "Bob friend_of ΟΔΟΣ|0.85"},
  };
  for (const auto& c : cases) EXPECT_EQ(candidates_of(c.text), c.expected) << c.text;
}

// Symmetric relations such as friend_of map to themselves, so an entry and its inverse differ only
// in name order; the inverse keeps the candidate's confidence.
TEST(RelationshipRulesTest, EntriesFollowEachCandidateWithItsInverse) {
  std::vector<RelationshipEntry> expected = {
      {"Bob", "reports_to", "Alice", 0.8f}, {"Alice", "manages", "Bob", 0.8f}};
  EXPECT_EQ(relationship_entries("Bob works for Alice"), expected);
  expected = {{"张三", "reports_to", "李四", 0.85f}, {"李四", "manages", "张三", 0.85f}};
  EXPECT_EQ(relationship_entries("张三是李四的老板"), expected);
  expected = {{"Tom", "friend_of", "Anna", 0.85f}, {"Anna", "friend_of", "Tom", 0.85f}};
  EXPECT_EQ(relationship_entries("Tom and Anna are friends"), expected);
  EXPECT_TRUE(relationship_entries("nothing here").empty());

  const std::pair<const char*, const char*> inverses[] = {
      {"manages", "reports_to"}, {"reports_to", "manages"},   {"mentors", "mentored_by"},
      {"mentored_by", "mentors"}, {"teaches", "taught_by"},   {"taught_by", "teaches"},
      {"parent_of", "child_of"}, {"child_of", "parent_of"},   {"spouse_of", "spouse_of"},
      {"dating", "dating"},      {"lives_with", "lives_with"}, {"neighbor_of", "neighbor_of"},
  };
  for (const auto& [relation, inverse] : inverses) EXPECT_EQ(inverse_relation(relation), inverse);
}

// A capitalised run keeps its inner spacing and accepts accented capitals, but a digit or an
// opening parenthesis before the capital ends it. chinese_trailing_name takes the trailing Han run
// after punctuation or 的, and trailing_word steps past a curly quote.
TEST(RelationshipRulesTest, NameHelpers) {
  EXPECT_EQ(last_capitalised_run("  we met Ann   Lee  "), "Ann   Lee");
  EXPECT_EQ(last_capitalised_run("Ann met bob"), "");
  EXPECT_EQ(last_capitalised_run(""), "");
  EXPECT_EQ(last_capitalised_run("Émile Zola"), "Émile Zola");
  EXPECT_EQ(last_capitalised_run("x 1Ab"), "");
  EXPECT_EQ(first_capitalised_run(" Ann Lee went"), "Ann Lee");
  EXPECT_EQ(first_capitalised_run("(Ann) Lee"), "");
  EXPECT_EQ(chinese_trailing_name(" 我们，张三 "), "张三");
  EXPECT_EQ(chinese_trailing_name("张三"), "张三");
  EXPECT_EQ(chinese_trailing_name("他是"), "");
  EXPECT_EQ(chinese_trailing_name("朋友的小李"), "小李");
  EXPECT_EQ(trailing_word("Bob is Tom"), "Tom");
  EXPECT_EQ(trailing_word("见过“Tom"), "Tom");
}

}  // namespace
}  // namespace nerivo
