/*
 * Table-driven gtest checks of extract_facts. Each case feeds in a message and compares a
 * flattened string of its facts or preferences with an expected string, so an empty expectation
 * means nothing was extracted. facts_of and preferences_of build that string in extraction order.
 * Further tests pin byte and character length limits, third-person names cut from raw text when
 * lower-casing changes byte lengths, Chinese rows, negation, durability, and broken UTF-8 that
 * must not fail. The helpers share only conf, which fixes confidences to two decimals so float
 * noise never reaches a comparison.
 */
#include "core/extraction/extract_facts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace nerivo {
namespace {

// Two decimals turn 0.85f, stored as about 0.8500000238, into "0.85"; snprintf truncates rather
// than overflows if a value ever needed more than 15 characters.
std::string conf(float c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(c));
  return buf;
}

// "subject|predicate|object|0.85; ..." in extraction order.
std::string facts_of(std::string_view text) {
  // The separator goes only between entries, so a result with no facts gives "" and a change in
  // the order of rules shows up as a mismatch.
  std::string out;
  for (const ExtractedFact& f : extract_facts(text).facts) {
    if (!out.empty()) out += "; ";
    out += f.subject + "|" + f.predicate + "|" + f.object + "|" + conf(f.confidence);
  }
  return out;
}

// "key=value|0.85; ..." in extraction order.
std::string preferences_of(std::string_view text) {
  // Built like facts_of but from the preferences list, as key=value|confidence, so one string
  // checks the key, the value and the rule's confidence together.
  std::string out;
  for (const ExtractedPreference& p : extract_facts(text).preferences) {
    if (!out.empty()) out += "; ";
    out += p.key + "=" + p.value + "|" + conf(p.confidence);
  }
  return out;
}

// One table row: the input message and the string the matching helper must return, where "" means
// no extraction at all.
struct Case {
  std::string text;
  std::string expected;
};

// With a multibyte part such as "é" (2 bytes) the result is 2n bytes but n characters, which lets
// the limit tests tell byte limits from character limits.
std::string repeat(std::string_view part, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += part;
  return out;
}

TEST(ExtractFactsTest, EnglishPreferences) {
  const Case cases[] = {
      {"I like coffee", "likes=coffee|0.75"},
      {"I prefer tea over coffee", "preference=tea|0.85"},
      {"I prefer tea", "preference=tea|0.80"},
      {"I always use tabs, mostly, over spaces", "preference=tabs, mostly|0.85"},
      {"I usually use Linux. Sometimes Mac", "preference=linux|0.80"},
      {"I use vim for editing code", "tool_for_editing code=vim|0.80"},
      {"I use vim for ", "tool_for_=vim|0.80"},
      {"I use vim", ""},
      {"My favorite color is blue.", "color=blue|0.90"},
      {"My preferred editor is Emacs, obviously", "editor=emacs|0.90"},
      {"My favorite is blue", ""},         // no " is " after the cue
      {"My favorite color is ...", ""},  // empty value
      {"I love hiking and swimming", "likes=hiking|0.75"},
      {"I enjoy doing yoga", "likes=doing yoga|0.75"},
      {"I'm into jazz, mostly", "interest=jazz|0.75"},
      {"I am passionate about open source!", "passion=open source|0.80"},
      {"I mainly use Arch", "preference=arch|0.80"},
      {"I speak French and German", "language=french|0.85"},
      {"I code in Rust", "programming_language=rust|0.85"},
      {"I write Go; sometimes C", "programming_language=go|0.85"},
      // Cues only at the very start, and only with their trailing blank.
      {"Honestly, I like coffee", ""},
      {"I like", ""},
      {"I like ", ""},
      {"I like ...", ""},
      // Mixed scripts, emoji, combining marks.
      {"I like 🍣 and ramen", "likes=🍣|0.75"},
      {"I LIKE CAFE\xCC\x81 AU LAIT", "likes=cafe\xCC\x81 au lait|0.75"},
      {"I like 北京烤鸭。", "likes=北京烤鸭。|0.75"},  // the full stop 。 is no Latin stop
  };
  // All rows share one assertion, so the streamed text is what names the failing row.
  for (const auto& c : cases) EXPECT_EQ(preferences_of(c.text), c.expected) << c.text;
}

TEST(ExtractFactsTest, EnglishPreferenceLengthLimits) {
  // 1 to 99 bytes for likes, 1 to 49 for a language, no limit with " over ".
  EXPECT_EQ(preferences_of("I like " + repeat("a", 99)), "likes=" + repeat("a", 99) + "|0.75");
  EXPECT_EQ(preferences_of("I like " + repeat("a", 100)), "");
  // 49 × 2 + 1 = 99 bytes sits exactly at the likes ceiling, showing the count is in bytes.
  EXPECT_EQ(preferences_of("I like " + repeat("é", 49) + "a"),
            "likes=" + repeat("é", 49) + "a|0.75");
  EXPECT_EQ(preferences_of("I like " + repeat("é", 50)), "");  // 50 characters, 100 bytes
  EXPECT_EQ(preferences_of("I speak " + repeat("x", 49)), "language=" + repeat("x", 49) + "|0.85");
  EXPECT_EQ(preferences_of("I speak " + repeat("x", 50)), "");
  EXPECT_EQ(preferences_of("I prefer " + repeat("t", 300) + " over x"),
            "preference=" + repeat("t", 300) + "|0.85");
  // The tool in the "use … for" form is capped at 49 bytes, one v more is rejected, and the words
  // after " for " join the key as tool_for_x.
  EXPECT_EQ(preferences_of("I use " + repeat("v", 49) + " for x"),
            "tool_for_x=" + repeat("v", 49) + "|0.80");
  EXPECT_EQ(preferences_of("I use " + repeat("v", 50) + " for x"), "");
}

// Places, employers and names are capitalised on the first character with the rest lower-cased, so
// new york gives New york. Timezone and experience are fully lower-cased, while is_a, degree and
// hobby objects keep their case. A clause such as "and work at" or a newline ends the object.
TEST(ExtractFactsTest, EnglishFacts) {
  const Case cases[] = {
      {"I live in Paris.", "User|lives_in|Paris|0.85"},
      {"I live in new york", "User|lives_in|New york|0.85"},
      {"I live in Berlin and work at a bank", "User|lives_in|Berlin|0.85"},
      {"I'm based in Lyon", "User|based_in|Lyon|0.85"},
      {"I am from the UK!", "User|from|The uk|0.85"},
      {"I moved to Oslo\nlast year", "User|lives_in|Oslo|0.85"},
      {"I work for Acme Corp", "User|works_at|Acme corp|0.85"},
      {"I work on compilers", "User|works_on|Compilers|0.85"},
      {"I am an engineer", "User|is_a|engineer|0.80"},
      {"I'm a nurse, currently on leave", "User|is_a|nurse|0.80"},
      {"My name is Anna Lee Smith Jr", ""},
      {"My name is Anna Lee Smith", "User|name|Anna lee smith|0.90"},
      {"Call me Jo", "User|name|Jo|0.90"},
      {"I have 5 years of experience in Go", "User|experience|5 years of experience in go|0.80"},
      {"I have . 10 years experience", "User|experience||0.80"},  // empty object allowed
      {"I have two kids", "User|has_children|two kids|0.85"},
      {"I have a dog and a child", "User|has_children|a dog|0.85"},
      {"I have an old cat.", "User|has_pet|old cat|0.85"},
      {"I have a category list", "User|has_pet|category list|0.85"},
      {"I have a car", ""},
      {"My timezone is UTC+8", "User|timezone|utc+8|0.90"},
      {"My time zone is", ""},
      {"I studied at MIT", "User|studied_at|MIT|0.85; User|degree_in|at MIT|0.85"},
      {"I studied Physics and Math", "User|degree_in|Physics|0.85"},
      {"I graduated from ETH Zürich.", "User|studied_at|ETH Zürich|0.85"},
      {"I have a degree in physics", "User|degree_in|physics|0.85"},
      {"I majored in CS", "User|degree_in|CS|0.85"},
      {"My hobby is chess", "User|hobby|chess|0.80"},
      {"My hobbies are chess, go", "User|hobby|chess|0.80"},
      {"In my free time I paint.", "User|hobby|paint|0.80"},
      {"I'm married", "User|marital_status|married|0.90"},
      {"I am married to Bob", "User|marital_status|married|0.90"},
      {"My native language is español", "User|native_language|Español|0.90"},
      {"My mother tongue is Chinese", "User|native_language|Chinese|0.90"},
      // Capitalising uses the full upper-case mapping.
      {"I'm from ßtadt", "User|from|SStadt|0.85"},
      {"I live in \xC7\x86ungla", "User|lives_in|\xC7\x84ungla|0.85"},  // ǆ -> Ǆ
      // Mixed scripts, emoji, combining marks.
      {"I live in 北京", "User|lives_in|北京|0.85"},
      {"I live in São Paulo 🌴", "User|lives_in|São paulo 🌴|0.85"},
      {"I live in e\xCC\x81vora", "User|lives_in|E\xCC\x81vora|0.85"},
      {"I live in \xCC\x81x", "User|lives_in|\xCC\x81x|0.85"},  // a leading combining mark stays
      {"I LIVE IN İZMIR", "User|lives_in|I\xCC\x87zmir|0.85"},  // İ lowers to i + dot above
      // A cue alone, or at the very end.
      {"I live in ", ""},
      {"I live in", ""},
      {"Well, I live in", ""},
      {"I live in .", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(facts_of(c.text), c.expected) << c.text;
}

TEST(ExtractFactsTest, EnglishFactLengthLimits) {
  // The place limit is 79 bytes: "P" plus 78 x is accepted, and one more x is rejected.
  std::string at79 = "P" + repeat("x", 78);
  EXPECT_EQ(facts_of("I live in " + at79), "User|lives_in|" + at79 + "|0.85");
  EXPECT_EQ(facts_of("I live in " + at79 + "x"), "");
  // The limit counts bytes of the object as stored: 39 bytes of name.
  std::string name39 = "A" + repeat("b", 38);
  EXPECT_EQ(facts_of("My name is " + name39), "User|name|" + name39 + "|0.90");
  EXPECT_EQ(facts_of("My name is " + name39 + "b"), "");
  // 39 two-byte é plus one a is 79 bytes, the is_a ceiling; 40 é makes 80 bytes and nothing is
  // extracted.
  EXPECT_EQ(facts_of("I'm a " + repeat("é", 39) + "a"), "User|is_a|" + repeat("é", 39) + "a|0.80");
  EXPECT_EQ(facts_of("I'm a " + repeat("é", 40)), "");
  // "at " + 79 bytes is too long for the degree row.
  EXPECT_EQ(facts_of("I studied at " + repeat("M", 79)),
            "User|studied_at|" + repeat("M", 79) + "|0.85");
  // A 50-byte native language is rejected, so that row's ceiling lies below 50 bytes.
  EXPECT_EQ(facts_of("My native language is " + repeat("a", 50)), "");
}

TEST(ExtractFactsTest, ThirdPerson) {
  const Case cases[] = {
      {"Alice works at Acme", "Alice|works_at|Acme|0.70"},
      {"Alice now works at Acme", "Alice|works_at|Acme|0.70"},
      {"Alice currently works at Acme Labs.", "Alice|works_at|Acme Labs|0.70"},
      {"Yesterday Alice Smith joined \"Initech\"!", "Yesterday Alice Smith|works_at|Initech|0.70"},
      {"so Ann works at Xco and then Bob works for Yco and then Cy joined Zco",
       "Ann|works_at|Xco|0.70; Bob|works_at|Yco|0.70"},  // at most two
      {"The team works at Acme", ""},                      // "The" is no name
      {"Alice works at Alice", ""},
      {"User works at Acme", ""},
      {"alice works at acme", ""},
      {"Alice works at", ""},
      {"Alice WORKS AT Acme", "Alice|works_at|Acme|0.70"},
      {"Jürgen works at Ölwerk", "Jürgen|works_at|Ölwerk|0.70"},
      {"Alice 🙂 works at Acme", "Alice|works_at|Acme|0.70"},  // the emoji word ends the run
      {"Bob, Alice works at Acme", "Bob Alice|works_at|Acme|0.70"},
      {"I live in Rome and Anna works at Eni", "User|lives_in|Rome|0.85; Anna|works_at|Eni|0.70"},
      {"I live in Rome. Anna works at Eni", "User|lives_in|Rome|0.85; Rome Anna|works_at|Eni|0.70"},
      // Names of 60 bytes or more are dropped.
      {"Ab" + repeat(" Abcdefghij", 5) + " Qr works at X", ""},
      {"Ab" + repeat(" Abcdefghij", 5) + " Q works at X",
       "Ab" + repeat(" Abcdefghij", 5) + " Q|works_at|X|0.70"},
  };
  for (const auto& c : cases) EXPECT_EQ(facts_of(c.text), c.expected) << c.text;
}

TEST(ExtractFactsTest, ThirdPersonCutsRawTextAcrossLengthChanges) {
  // Lower-casing "İ" adds a byte and the Kelvin sign loses two; names on
  // both sides of the verb still come out whole.
  EXPECT_EQ(facts_of("İlse Kİm works at Acme"), "İlse Kİm|works_at|Acme|0.70");
  // The expected name is the raw run, neither lowered nor cut short, even though lowering shifts
  // every later byte by two.
  EXPECT_EQ(facts_of("\xE2\x84\xAA" "elvin works at Acme"),
            "\xE2\x84\xAA" "elvin|works_at|Acme|0.70");
  EXPECT_EQ(facts_of("ẞTRASSE works at İİİ Corp"), "ẞTRASSE|works_at|İİİ Corp|0.70");
  // Greek capital sigma lowers to a form that depends on its position, so both names must come
  // back in their original capitals.
  EXPECT_EQ(facts_of("ΟΔΟΣ works at ΣΟΦΟΣ"), "ΟΔΟΣ|works_at|ΣΟΦΟΣ|0.70");
}

// Chinese values end at full-width punctuation or a trailing particle, as the rows with 的 and 吧
// show. In 我在X plus a verb, the verb picks the predicate: 工作 and 上班 give works_at, 生活 lives_in, 做
// works_on, 上学 studied_at.
TEST(ExtractFactsTest, ChineseFacts) {
  const Case cases[] = {
      {"我住在北京。", "User|lives_in|北京|0.85"},
      {"我居住在上海的", "User|lives_in|上海|0.85"},
      {"你好，我来自广州，很高兴认识你", "User|from|广州|0.85"},
      {"我老家是四川", "User|from|四川|0.85"},
      {"我老家在湖南吧", "User|from|湖南|0.85"},
      {"我在北京工作", "User|works_at|北京|0.85"},
      {"我在深圳上班", "User|works_at|深圳|0.85"},
      {"我在杭州生活", "User|lives_in|杭州|0.85"},
      {"我在公司做项目", "User|works_on|公司|0.85"},
      {"我在清华上学", "User|studied_at|清华|0.85"},
      {"我是一名医生", "User|is_a|医生|0.80"},
      {"我是个学生，在北京", "User|is_a|学生|0.80"},
      {"我是在学校", ""},
      {"我叫小明", "User|name|小明|0.90"},
      {"大家好，叫我阿杰就行", "User|name|阿杰就行|0.90"},
      {"我今年28岁", "User|age|28岁|0.85"},
      {"我有五年经验", "User|experience|五年|0.80"},
      {"我毕业于清华大学", "User|studied_at|清华大学|0.85"},
      {"我学的是计算机", "User|degree_in|计算机|0.85"},
      {"我的爱好是爬山", "User|hobby|爬山|0.80"},
      {"我平时喜欢看书", "User|hobby|看书|0.80"},
      {"我养了一只猫", "User|has_pet|一只猫|0.85"},
      {"我的母语是中文", "User|native_language|中文|0.90"},
      // Several rows can match one message.
      {"我叫小红，我住在成都", "User|lives_in|成都|0.85; User|name|小红|0.90"},
      // Cues alone or at the end, and mixed scripts.
      {"我住在", ""},
      {"我住在。", ""},
      {"我叫", ""},
      {"I live in Rome 我住在罗马 🍕", "User|lives_in|Rome 我住在罗马 🍕|0.85; User|lives_in|罗马 🍕|0.85"},
  };
  // In the mixed-script row the English rule takes everything after its cue, Chinese and emoji
  // included, while the Chinese rule adds a second lives_in.
  for (const auto& c : cases) EXPECT_EQ(facts_of(c.text), c.expected) << c.text;
}

TEST(ExtractFactsTest, ChineseLimitsAndFirstOfRows) {
  // A name is 1 to 10 characters, whatever their bytes.
  EXPECT_EQ(facts_of("我叫一二三四五六七八九十"), "User|name|一二三四五六七八九十|0.90");
  EXPECT_EQ(facts_of("我叫一二三四五六七八九十一"), "");
  // is_a: 1 to 79 bytes.
  std::string role79 = repeat("医", 26) + "a";
  EXPECT_EQ(facts_of("我是" + role79), "User|is_a|" + role79 + "|0.80");
  EXPECT_EQ(facts_of("我是" + role79 + "a"), "");
  // A prefix whose value is unusable lets the next one try.
  EXPECT_EQ(facts_of("我是一名。我是老师"), "User|is_a|一名|0.80");
  EXPECT_EQ(facts_of("我叫。叫我老王"), "User|name|老王|0.90");
  EXPECT_EQ(preferences_of("我会说。我说中文"), "language=中文|0.85");
  // 33 × 3 = 99 bytes is the likes ceiling; 34 × 3 = 102 bytes is rejected.
  EXPECT_EQ(preferences_of("我喜欢" + repeat("茶", 33)), "likes=" + repeat("茶", 33) + "|0.75");
  EXPECT_EQ(preferences_of("我喜欢" + repeat("茶", 34)), "");
}

// 用 after 喜欢 or 爱 turns likes at 0.75 into preference at 0.85, and 我最喜欢的X是Y makes X itself the
// key.
TEST(ExtractFactsTest, ChinesePreferences) {
  const Case cases[] = {
      {"我喜欢喝茶", "likes=喝茶|0.75"},
      {"我喜欢用Python写代码", "preference=Python写代码|0.85"},
      {"我爱用苹果电脑", "preference=苹果电脑|0.85"},
      {"我爱猫", "likes=猫|0.75"},
      {"我偏好安静的环境", "preference=安静的环境|0.85"},
      {"我习惯用键盘", "preference=键盘|0.80"},
      {"我常用微信", "preference=微信|0.80"},
      {"我最喜欢的颜色是蓝色。", "颜色=蓝色|0.90"},
      {"我最喜欢的是", ""},
      {"我用VSCode写代码", "programming_tool=VSCode|0.80"},
      {"我用写代码开发", "programming_tool=写代码|0.80"},  // empty before 写代码: 开发 tries next
      {"我觉得Rust很好", "likes=Rust|0.70"},
      {"我觉得很好", ""},
      {"我擅长数学", "skill=数学|0.80"},
      {"我熟悉Linux", "familiar_with=Linux|0.80"},
      {"我精通C++。", "skill=C++|0.80"},
      {"我主要用Mac", "preference=Mac|0.80"},
      {"我经常用Excel", "preference=Excel|0.80"},
      {"我会说英语和法语", "language=英语和法语|0.85"},
      {"我会讲粤语", "language=粤语|0.85"},
  };
  for (const auto& c : cases) EXPECT_EQ(preferences_of(c.text), c.expected) << c.text;
}

// The rows cover contractions, a lower-case i and the Chinese negators 不 and 没. A negated message
// yields neither facts nor preferences, yet "never" still counts toward durability.
TEST(ExtractFactsTest, NegationSuppressesFactsButNotDurability) {
  for (const char* text : {"I don't like coffee", "i do not live in Paris", "I'm not from here",
                           "I never use vim for anything", "I can't speak French",
                           "I haven't a dog", "我不喜欢咖啡", "我没有养了猫", "我不是学生"}) {
    ExtractionResult r = extract_facts(text);
    EXPECT_TRUE(r.facts.empty()) << text;
    EXPECT_TRUE(r.preferences.empty()) << text;
  }
  EXPECT_EQ(extract_facts("I never drink coffee").durability, Durability::Permanent);
  // Only at the start.
  EXPECT_EQ(preferences_of("Sure. I don't know, 我喜欢茶"), "likes=茶|0.75");
}

// The rows expect a single temporary or permanent cue to decide on its own, and an opposing cue to
// cancel it back to Normal. Repeating a cue adds nothing, so three spellings of today weigh the
// same as one always.
TEST(ExtractFactsTest, Durability) {
  struct {
    const char* text;
    Durability expected;
  } cases[] = {
      {"I'm working on a bug right now", Durability::Temporary},
      {"I always drink tea", Durability::Permanent},
      {"I am a nurse, currently on leave", Durability::Normal},
      {"", Durability::Normal},
      {"hello there", Durability::Normal},
      {"Today today TODAY, always", Durability::Normal},  // each cue counts once
      {"Since today, for now", Durability::Temporary},
      {"今天我在调试", Durability::Temporary},
      {"我一直住在北京", Durability::Permanent},
      {"我现在在上海工作", Durability::Normal},  // 现在 against 工作
  };
  for (const auto& c : cases) EXPECT_EQ(extract_facts(c.text).durability, c.expected) << c.text;
}

TEST(ExtractFactsTest, OddBytesNeverFail) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL and every byte after it; a plain char pointer would stop
  // at the NUL.
  const std::string texts[] = {
      "I live in \xC3"s, "I live in \xFF\xFE."s,
      "\0I like x"s, "I like \xE6\x88"s,
      "我住在\xE5\x8C"s, "Al\xC3 works at B\xE2\x82"s,
  };
  for (const auto& t : texts) {
    ExtractionResult r = extract_facts(t);
    (void)r;
  }
  // A lone lead byte is expected to pass into the object unchanged rather than be dropped.
  EXPECT_EQ(facts_of("I live in \xC3"s), "User|lives_in|\xC3|0.85");
}

}  // namespace
}  // namespace nerivo
