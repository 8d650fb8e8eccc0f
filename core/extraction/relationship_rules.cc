/*
 * Finds relationship statements between two named people from fixed phrase tables. English phrases
 * are searched in the lower-cased text and Chinese phrases in the raw text. Each search is one
 * pass of a PhraseIndex that records only the first occurrence of every phrase. Each table has its
 * own rule function, which reads the names around that occurrence and adds a candidate with a
 * fixed confidence. relationship_entries then pairs every candidate with its inverse from
 * kInverses, with the two names swapped.
 */
#include "core/extraction/relationship_rules.h"

#include <array>
#include <span>
#include <utility>

#include "core/extraction/name_helpers.h"
#include "core/util/needle_set.h"
#include "core/util/text.h"
#include "core/util/text_offsets.h"

namespace nerivo {
namespace {

constexpr size_t npos = std::string_view::npos;

// A needle and the relation it yields, read as name_a relation name_b.
struct Phrase {
  std::string_view text;
  std::string_view relation;
};

// "<name>'s <noun>": each needle is "'s " followed by the noun.
constexpr std::array<Phrase, 26> kPossessiveEn = {{
    {"'s boss", "reports_to"},       {"'s manager", "reports_to"},
    {"'s supervisor", "reports_to"}, {"'s mentor", "mentored_by"},
    {"'s teacher", "taught_by"},     {"'s professor", "taught_by"},
    {"'s colleague", "colleague_of"}, {"'s coworker", "colleague_of"},
    {"'s co-worker", "colleague_of"}, {"'s friend", "friend_of"},
    {"'s partner", "partner_of"},    {"'s wife", "spouse_of"},
    {"'s husband", "spouse_of"},     {"'s spouse", "spouse_of"},
    {"'s brother", "sibling_of"},    {"'s sister", "sibling_of"},
    {"'s sibling", "sibling_of"},    {"'s father", "parent_of"},
    {"'s mother", "parent_of"},      {"'s parent", "parent_of"},
    {"'s son", "child_of"},          {"'s daughter", "child_of"},
    {"'s child", "child_of"},        {"'s roommate", "roommate_of"},
    {"'s neighbor", "neighbor_of"},  {"'s classmate", "classmate_of"},
}};

constexpr std::array<Phrase, 9> kVerbsEn = {{
    {" works with ", "colleague_of"}, {" works for ", "reports_to"},
    {" reports to ", "reports_to"},   {" manages ", "manages"},
    {" mentors ", "mentors"},         {" teaches ", "teaches"},
    {" married to ", "spouse_of"},    {" dating ", "dating"},
    {" lives with ", "lives_with"},
}};

constexpr std::array<Phrase, 7> kPluralEn = {{
    {"are colleagues", "colleague_of"}, {"are friends", "friend_of"},
    {"are partners", "partner_of"},     {"are siblings", "sibling_of"},
    {"are roommates", "roommate_of"},   {"are classmates", "classmate_of"},
    {"are teammates", "teammate_of"},
}};

// "<a>是<b>的<noun>": each needle is 的 followed by the noun.
constexpr std::array<Phrase, 25> kPossessiveZh = {{
    {"的老板", "reports_to"},  {"的上司", "reports_to"},   {"的经理", "reports_to"},
    {"的领导", "reports_to"},  {"的老师", "taught_by"},    {"的导师", "mentored_by"},
    {"的同事", "colleague_of"}, {"的朋友", "friend_of"},   {"的室友", "roommate_of"},
    {"的同学", "classmate_of"}, {"的队友", "teammate_of"}, {"的妻子", "spouse_of"},
    {"的丈夫", "spouse_of"},   {"的老公", "spouse_of"},    {"的老婆", "spouse_of"},
    {"的哥哥", "sibling_of"},  {"的姐姐", "sibling_of"},   {"的弟弟", "sibling_of"},
    {"的妹妹", "sibling_of"},  {"的爸爸", "parent_of"},    {"的妈妈", "parent_of"},
    {"的父亲", "parent_of"},   {"的母亲", "parent_of"},    {"的儿子", "child_of"},
    {"的女儿", "child_of"},
}};

constexpr std::array<Phrase, 5> kGroupZh = {{
    {"是同事", "colleague_of"}, {"是朋友", "friend_of"}, {"是同学", "classmate_of"},
    {"是室友", "roommate_of"},  {"是队友", "teammate_of"},
}};

// First occurrences of every phrase of several tables, found in one pass.
class PhraseIndex {
 public:
  // Needles are concatenated table by table in the order given, so the n-th entry of `first`
  // belongs to the n-th phrase of that concatenation. Callers must split `first` by the table
  // sizes in the same order.
  PhraseIndex(std::initializer_list<std::span<const Phrase>> tables) : set_(texts_of(tables)) {}

  // Fills `first` (one entry per phrase, tables in order) for `text`.
  void find(std::string_view text, std::span<size_t> first) const {
    set_.first_positions(text, first);
  }

 private:
  static std::vector<std::string_view> texts_of(std::initializer_list<std::span<const Phrase>> tables) {
    std::vector<std::string_view> texts;
    for (std::span<const Phrase> table : tables)
      for (const Phrase& p : table) texts.push_back(p.text);
    return texts;
  }
  NeedleSet set_;
};

constexpr size_t kEnglishPhrases = kPossessiveEn.size() + kVerbsEn.size() + kPluralEn.size();
constexpr size_t kChinesePhrases = kPossessiveZh.size() + kGroupZh.size();

// Maps each relation to the one read from the other person's side. Symmetric relations map to
// themselves, and directed ones come in pairs such as manages and reports_to, or parent_of and
// child_of.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kInverses = {{
    {"colleague_of", "colleague_of"}, {"friend_of", "friend_of"},
    {"spouse_of", "spouse_of"},       {"sibling_of", "sibling_of"},
    {"partner_of", "partner_of"},     {"roommate_of", "roommate_of"},
    {"classmate_of", "classmate_of"}, {"teammate_of", "teammate_of"},
    {"neighbor_of", "neighbor_of"},   {"lives_with", "lives_with"},
    {"dating", "dating"},             {"manages", "reports_to"},
    {"reports_to", "manages"},        {"mentors", "mentored_by"},
    {"mentored_by", "mentors"},       {"teaches", "taught_by"},
    {"taught_by", "teaches"},         {"parent_of", "child_of"},
    {"child_of", "parent_of"},
}};

// Collects candidates as owning strings, because the names found are views into the caller's text.
// take moves the list out once, at the end of a search.
class Candidates {
 public:
  void add(std::string_view a, std::string_view b, std::string_view relation, float confidence) {
    list_.push_back({std::string(a), std::string(b), std::string(relation), confidence});
  }
  std::vector<RelationshipCandidate> take() { return std::move(list_); }

 private:
  std::vector<RelationshipCandidate> list_;
};

// "Bob is Tom's brother": Bob sibling_of Tom.
void english_possessive(const LoweredText& text, std::span<const size_t> first, Candidates& out) {
  std::string_view raw = text.raw();
  std::string_view lower = text.lower();
  for (size_t r = 0; r < kPossessiveEn.size(); ++r) {
    const Phrase& row = kPossessiveEn[r];
    // Only the first occurrence of each noun phrase is read. For "Bob is Tom's brother" this is
    // the offset of the apostrophe in the lower-cased text, and the text before it ends in "Tom".
    size_t apostrophe = first[r];
    if (apostrophe == npos) continue;
    // The possessor is the whole word before the apostrophe, however long.
    std::string_view possessor = trailing_word(trim_white_space(text.raw_before(apostrophe)));
    if (possessor.empty()) continue;
    // Its lower-cased form as it stands in the lower-cased text: lowering it
    // alone could differ (a Greek final sigma is no longer final before 's).
    size_t raw_begin = static_cast<size_t>(possessor.data() - raw.data());
    size_t lower_begin = text.lower_offset(raw_begin);
    size_t lower_end = text.lower_offset(raw_begin + possessor.size());
    std::string_view lower_possessor = lower.substr(lower_begin, lower_end - lower_begin);
    // Finds the possessor again, searching backwards from the apostrophe in the lower-cased text,
    // so that the " is " search below starts to its left.
    size_t at = lower.substr(0, apostrophe).rfind(lower_possessor);
    if (at == npos) continue;
    // Only an " is " left of the possessor links the two names. In "Bob is Tom's brother" the text
    // before it is "Bob", which gives Bob sibling_of Tom at 0.85. Without " is " nothing is added.
    size_t is = lower.substr(0, at).rfind(" is ");
    if (is == npos) continue;
    std::string_view name_a = last_capitalised_run(text.raw_before(is));
    if (name_a.empty()) continue;
    out.add(name_a, possessor, row.relation, 0.85f);
  }
}

// "Bob works for Alice": Bob reports_to Alice.
void english_verbs(const LoweredText& text, std::span<const size_t> first, Candidates& out) {
  for (size_t r = 0; r < kVerbsEn.size(); ++r) {
    const Phrase& row = kVerbsEn[r];
    size_t at = first[r];
    if (at == npos) continue;
    // name_a is the capitalised run that ends right before the phrase, and name_b is the run that
    // starts right after it. " works for " is 11 bytes, so in "Bob works for Alice" at is 3 and
    // raw_after(14) is "Alice". Both names must be non-empty.
    std::string_view name_a = last_capitalised_run(text.raw_before(at));
    std::string_view name_b = first_capitalised_run(text.raw_after(at + row.text.size()));
    if (!name_a.empty() && !name_b.empty()) out.add(name_a, name_b, row.relation, 0.8f);
  }
}

// "Tom and Anna are friends": Tom friend_of Anna.
void english_plural(const LoweredText& text, std::span<const size_t> first, Candidates& out) {
  for (size_t r = 0; r < kPluralEn.size(); ++r) {
    const Phrase& row = kPluralEn[r];
    size_t at = first[r];
    if (at == npos) continue;
    std::string_view before = text.raw_before(at);
    size_t conj = before.rfind(" and ");  // letter case matters: "And" does not join
    if (conj == npos) continue;
    std::string_view name_a = last_capitalised_run(before.substr(0, conj));
    // 5 skips the length of " and ". Only the last " and " before the phrase is used: in "Ann and
    // Tom and Bo are friends" name_a is "Tom" (the lower-case "and" ends the run) and name_b is
    // "Bo".
    std::string_view name_b = first_capitalised_run(before.substr(conj + 5));
    if (!name_a.empty() && !name_b.empty()) out.add(name_a, name_b, row.relation, 0.85f);
  }
}

// "张三是李四的老板": 张三 reports_to 李四.
void chinese_possessive(std::string_view raw, std::span<const size_t> first, Candidates& out) {
  constexpr std::string_view kIs = "是";
  for (size_t r = 0; r < kPossessiveZh.size(); ++r) {
    const Phrase& row = kPossessiveZh[r];
    size_t at = first[r];
    if (at == npos) continue;
    // The nearest 是 before 的 splits the sentence. In "张三是李四的老板", 张三 is 6 bytes and 是 is 3, so is =
    // 6 and at = 15, and name_b is the 6 bytes from offset 9, 李四. name_a is what
    // chinese_trailing_name keeps of the text before 是.
    size_t is = raw.substr(0, at).rfind(kIs);
    if (is == npos) continue;
    std::string_view name_a = chinese_trailing_name(raw.substr(0, is));
    std::string_view name_b =
        trim_white_space(raw.substr(is + kIs.size(), at - is - kIs.size()));
    if (!name_a.empty() && !name_b.empty()) out.add(name_a, name_b, row.relation, 0.85f);
  }
}

// "张三和李四是同事": 张三 colleague_of 李四, once per conjunction found.
void chinese_group(std::string_view raw, std::span<const size_t> first, Candidates& out) {
  constexpr std::array<std::string_view, 3> kAnd = {"和", "与", "跟"};
  for (size_t r = 0; r < kGroupZh.size(); ++r) {
    const Phrase& row = kGroupZh[r];
    size_t at = first[r];
    if (at == npos) continue;
    // Each conjunction is tried on its own, at its last occurrence before the phrase. A sentence
    // that holds both 和 and 与 therefore gives two candidates with different splits.
    for (std::string_view conj : kAnd) {
      size_t c = raw.substr(0, at).rfind(conj);
      if (c == npos) continue;
      std::string_view name_a = chinese_trailing_name(raw.substr(0, c));
      std::string_view name_b =
          trim_white_space(raw.substr(c + conj.size(), at - c - conj.size()));
      if (!name_a.empty() && !name_b.empty()) out.add(name_a, name_b, row.relation, 0.85f);
    }
  }
}

}  // namespace

std::vector<RelationshipCandidate> find_relationship_candidates(std::string_view raw) {
  return find_relationship_candidates(LoweredText(raw));
}

std::vector<RelationshipCandidate> find_relationship_candidates(const LoweredText& text) {
  // Built on the first call; C++ initialises function-local statics once even when first calls run
  // concurrently. The English index holds the possessive, verb and plural tables in that order,
  // and the spans below follow the same order.
  static const PhraseIndex kEnglish({kPossessiveEn, kVerbsEn, kPluralEn});
  static const PhraseIndex kChinese({kPossessiveZh, kGroupZh});
  const std::string_view raw = text.raw();
  Candidates out;

  std::array<size_t, kEnglishPhrases> en;
  // Matching against the lower-cased text lets "Works For" match the lower-case needles. The
  // result is then cut into the three table slices by their sizes.
  kEnglish.find(text.lower(), en);
  std::span<const size_t> rest = en;
  english_possessive(text, rest.first(kPossessiveEn.size()), out);
  rest = rest.subspan(kPossessiveEn.size());
  english_verbs(text, rest.first(kVerbsEn.size()), out);
  english_plural(text, rest.subspan(kVerbsEn.size()), out);

  std::array<size_t, kChinesePhrases> zh;
  kChinese.find(raw, zh);
  chinese_possessive(raw, std::span<const size_t>(zh).first(kPossessiveZh.size()), out);
  chinese_group(raw, std::span<const size_t>(zh).subspan(kPossessiveZh.size()), out);
  // Candidates come out in rule order: English possessive, verb and plural, then Chinese
  // possessive and group. Duplicates are not merged.
  return out.take();
}

std::string_view inverse_relation(std::string_view relation) {
  for (const auto& [forward, inverse] : kInverses)
    if (forward == relation) return inverse;
  // A relation missing from kInverses is returned unchanged, as if it were symmetric.
  return relation;
}

std::vector<RelationshipEntry> relationship_entries(std::string_view text) {
  return relationship_entries(LoweredText(text));
}

std::vector<RelationshipEntry> relationship_entries(const LoweredText& text) {
  std::vector<RelationshipEntry> entries;
  for (RelationshipCandidate& c : find_relationship_candidates(text)) {
    entries.push_back({c.name_a, c.relation, c.name_b, c.confidence});
    // The forward entry must be pushed first, because it copies name_a and name_b and this entry
    // then moves from them. Reversing the two pushes would copy moved-from strings.
    entries.push_back({std::move(c.name_b), std::string(inverse_relation(c.relation)),
                       std::move(c.name_a), c.confidence});
  }
  return entries;
}

}  // namespace nerivo
