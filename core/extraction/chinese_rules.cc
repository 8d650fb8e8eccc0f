/*
 * Reads fixed first-person Chinese phrasings out of a message and turns them into facts about
 * "User" and into preferences. Values come from chinese_after and chinese_between over the shared
 * ChineseCueFinder, so most cues count wherever they occur in the message. A few preference rules
 * instead look only at the start of cues.text(). Fact rows run independently, so one message can
 * yield several facts. The liking and skill tables stop at their first usable row, and a
 * first_after group gives at most one value.
 */
#include "core/extraction/chinese_rules.h"

#include <initializer_list>
#include <string>

#include "core/extraction/value_text.h"
#include "core/util/text.h"

namespace nerivo {
namespace {


// The subject is always "User"; the predicate is copied into the fact.
void add_fact(std::vector<ExtractedFact>& out, std::string_view predicate, std::string object,
              float confidence) {
  out.push_back({"User", std::string(predicate), std::move(object), confidence});
}

// One row of several prefixes: the first whose value passes `accept` wins;
// a prefix with no acceptable value lets the next one try.
template <class Accept>
std::string_view first_after(const ChineseCueFinder& cues, std::initializer_list<std::string_view> prefixes,
                             Accept accept) {
  // Prefixes are tried in list order, so longer ones must come first: for "我是一名医生", "我是一名" yields
  // "医生", where "我是" tried first would yield "一名医生".
  for (std::string_view prefix : prefixes) {
    std::string_view value = chinese_after(cues, prefix);
    if (!value.empty() && accept(value)) return value;
  }
  return {};
}

// Builds an accept test for first_after that passes values of 1..max_bytes bytes, using the same
// fits limit as the other rules.
auto within(size_t max_bytes) {
  return [max_bytes](std::string_view v) { return fits(v, max_bytes); };
}

// Rows anchored at the start: the part of the rest before the first of
// `words` found in it (a word whose part is unusable lets the next one try).
std::string_view before_first_word(std::string_view rest, std::initializer_list<std::string_view> words,
                                   size_t max_bytes) {
  // Words are tried in list order, not by where they occur in the text: for rest "Vim编程", "写代码"
  // and "开发" are absent, "编程" is found at byte 3, and the cleaned part "Vim" is returned.
  for (std::string_view word : words) {
    size_t at = rest.find(word);
    if (at == std::string_view::npos) continue;
    std::string_view value = chinese_clean(rest.substr(0, at));
    if (fits(value, max_bytes)) return value;
  }
  return {};
}

}  // namespace

void add_chinese_facts(const ChineseCueFinder& cues, std::vector<ExtractedFact>& out) {
  // Rows are independent: one message can give a fact from each.
  struct Row {
    std::string_view prefix;
    std::string_view suffix;  // empty: the value runs to the first stop
    std::string_view predicate;
    float confidence;
  };
  // "我在" opens several rows that differ only in their suffix, so one message can match more than
  // one of them, each adding its own predicate.
  static constexpr Row kPlaceAndWorkRows[] = {
      {"我住在", "", "lives_in", 0.85f},   {"我居住在", "", "lives_in", 0.85f},
      {"我来自", "", "from", 0.85f},       {"我老家是", "", "from", 0.85f},
      {"我老家在", "", "from", 0.85f},     {"我搬到了", "", "lives_in", 0.85f},
      {"我搬到", "", "lives_in", 0.85f},   {"我在", "住", "lives_in", 0.85f},
      {"我在", "生活", "lives_in", 0.85f}, {"我在", "工作", "works_at", 0.85f},
      {"我在", "上班", "works_at", 0.85f}, {"我在", "做", "works_on", 0.85f},
  };
  for (const Row& row : kPlaceAndWorkRows) {
    std::string_view value = chinese_between(cues, row.prefix, row.suffix);
    if (!value.empty()) add_fact(out, row.predicate, std::string(value), row.confidence);
  }

  // "我是在学校" says where, not what: a value starting with 在 is no role.
  std::string_view role = first_after(cues, {"我是一名", "我是一个", "我是个", "我是"},
                                      [](std::string_view v) {
                                        // Roles are limited to 79 bytes.
                                        return fits(v, 79) && !v.starts_with("在");
                                      });
  if (!role.empty()) add_fact(out, "is_a", std::string(role), 0.8f);

  // Names are limited by char_count to 10, unlike the byte limits used by the other rules.
  std::string_view name = first_after(cues, {"我叫", "我的名字是", "叫我", "我名字叫"},
                                      [](std::string_view v) { return char_count(v) <= 10; });
  if (!name.empty()) add_fact(out, "name", std::string(name), 0.9f);

  // chinese_between leaves out the suffix, so it is added back: "我今年30岁" gives "30" and is stored
  // as "30岁".
  if (std::string_view age = chinese_between(cues, "我今年", "岁"); !age.empty())
    add_fact(out, "age", std::string(age) + "岁", 0.85f);
  // The "年" cut off with the suffix "年经验" is appended again, so "我有5年经验" is stored as "5年".
  if (std::string_view years = chinese_between(cues, "我有", "年经验"); !years.empty())
    add_fact(out, "experience", std::string(years) + "年", 0.8f);
  if (std::string_view school = chinese_after(cues, "我毕业于"); !school.empty())
    add_fact(out, "studied_at", std::string(school), 0.85f);
  // This is independent of the 我毕业于 rule, so a message matching both adds two studied_at facts.
  if (std::string_view school = chinese_between(cues, "我在", "上学"); !school.empty())
    add_fact(out, "studied_at", std::string(school), 0.85f);
  if (std::string_view subject = chinese_after(cues, "我学的是"); !subject.empty())
    add_fact(out, "degree_in", std::string(subject), 0.85f);

  std::string_view hobby = first_after(cues, {"我的爱好是", "我平时喜欢"}, within(79));
  if (!hobby.empty()) add_fact(out, "hobby", std::string(hobby), 0.8f);
  // fits also rejects an empty value, so a missing cue adds nothing here.
  if (std::string_view pet = chinese_after(cues, "我养了"); fits(pet, 49))
    add_fact(out, "has_pet", std::string(pet), 0.85f);
  if (std::string_view language = chinese_after(cues, "我的母语是"); fits(language, 49))
    add_fact(out, "native_language", std::string(language), 0.9f);
}

void add_chinese_preferences(const ChineseCueFinder& cues,
                             std::vector<ExtractedPreference>& out) {
  // The raw text is used by the rules below that must match at the very start of the message.
  std::string_view text = cues.text();
  auto add = [&](std::string_view key, std::string_view value, float confidence) {
    out.push_back({std::string(key), std::string(value), confidence});
  };

  struct Liking {
    std::string_view prefix;
    std::string_view key;
    float confidence;
  };
  // "…用" rows come before their shorter forms: "我喜欢用Python" matches "我喜欢用" as preference "Python",
  // where "我喜欢" alone would give likes "用Python". The loop breaks on the first fitting value, so
  // at most one liking is added.
  static constexpr Liking kLikings[] = {
      {"我喜欢用", "preference", 0.85f}, {"我喜欢", "likes", 0.75f},
      {"我爱用", "preference", 0.85f},   {"我爱", "likes", 0.75f},
      {"我偏好", "preference", 0.85f},   {"我习惯用", "preference", 0.8f},
      {"我常用", "preference", 0.8f},
  };
  for (const Liking& row : kLikings) {
    std::string_view value = chinese_after(cues, row.prefix);
    if (fits(value, 99)) {
      add(row.key, value, row.confidence);
      break;
    }
  }

  // This rule only fires at the message start. The key is the part before the first 是 and the
  // value is the part after it: "我最喜欢的颜色是蓝色" gives key "颜色" and value "蓝色" at 0.9.
  if (text.starts_with("我最喜欢的")) {
    std::string_view rest = text.substr(std::string_view("我最喜欢的").size());
    if (size_t is = rest.find("是"); is != std::string_view::npos) {
      std::string_view key = chinese_clean(rest.substr(0, is));
      std::string_view value = chinese_clean(rest.substr(is + std::string_view("是").size()));
      if (!key.empty() && !value.empty()) add(key, value, 0.9f);
    }
  }
  // The tool is what stands between "我用" and the first listed activity word found.
  if (text.starts_with("我用")) {
    std::string_view tool = before_first_word(text.substr(std::string_view("我用").size()),
                                              {"写代码", "开发", "编程", "写程序"}, 49);
    if (!tool.empty()) add("programming_tool", tool, 0.8f);
  }
  // A judgement phrased as "我觉得X很好" is read as liking X, at a lower confidence of 0.7.
  if (text.starts_with("我觉得")) {
    std::string_view liked = before_first_word(text.substr(std::string_view("我觉得").size()),
                                               {"很好", "不错", "好用", "方便"}, 49);
    if (!liked.empty()) add("likes", liked, 0.7f);
  }

  struct Skill {
    std::string_view prefix;
    std::string_view key;
  };
  static constexpr Skill kSkills[] = {
      {"我擅长", "skill"}, {"我熟悉", "familiar_with"}, {"我精通", "skill"}};
  // The first skill prefix with a fitting value wins, so at most one skill preference is added.
  for (const Skill& row : kSkills) {
    std::string_view value = chinese_after(cues, row.prefix);
    if (fits(value, 99)) {
      add(row.key, value, 0.8f);
      break;
    }
  }

  std::string_view habit = first_after(cues, {"我主要用", "我经常用"}, within(99));
  if (!habit.empty()) add("preference", habit, 0.8f);
  // Languages are limited to 49 bytes, tighter than the 99 used for habits.
  std::string_view language = first_after(cues, {"我会说", "我说", "我会讲"}, within(49));
  if (!language.empty()) add("language", language, 0.85f);
}

}  // namespace nerivo
