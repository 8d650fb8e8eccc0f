/*
 * Reads fixed English phrasings that the user writes at the very start of a message, turning them
 * into preferences and into facts about "User". It also reads third-person "works at" statements
 * between two capitalised names. Each rule calls after_cue on the lower-cased text on its own, so
 * one message can match several rules. Preferences and UserFacts hold the shared rule shape: cut
 * the rest, check its size, append. Education values and third-person names are cut from the raw
 * text so that the user's letter case is kept.
 */
#include "core/extraction/english_rules.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/extraction/name_runs.h"
#include "core/extraction/value_text.h"
#include "core/util/needle_set.h"
#include "core/util/text.h"

namespace nerivo {
namespace {

constexpr size_t npos = std::string_view::npos;

// The rest of `lower` after the first of `cues` it starts with. Cues of one
// row are alternatives: only one of them is taken.
std::optional<std::string_view> after_cue(std::string_view lower,
                                          std::initializer_list<std::string_view> cues) {
  // Only a prefix of the whole message counts, and the first cue in list order that matches wins.
  for (std::string_view cue : cues)
    if (lower.starts_with(cue)) return lower.substr(cue.size());
  return std::nullopt;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != npos; }

// Counts maximal runs of non-white-space decoded characters: "Mary Jane Smith" gives 3.
size_t word_count(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  for (size_t pos = 0; pos < text.size();) {
    DecodedChar d = decode_utf8(text, pos);
    bool blank = is_white_space(d.cp);
    if (!blank && !in_word) ++words;
    in_word = !blank;
    pos += d.len;
  }
  return words;
}

// These words are matched as substrings anywhere in the object, not as whole words.
constexpr std::array<std::string_view, 18> kPetWords = {
    "dog",    "cat",    "pet",        "bird",   "fish",   "hamster",
    "rabbit", "parrot", "turtle",     "snake",  "guinea pig", "ferret",
    "lizard", "iguana", "gerbil",     "chinchilla", "kitten", "puppy"};

bool mentions_pet(std::string_view lower_object) {
  return std::ranges::any_of(kPetWords, [&](std::string_view w) { return contains(lower_object, w); });
}

class Preferences {
 public:
  explicit Preferences(std::vector<ExtractedPreference>& out) : out_(out) {}
  void add(std::string_view key, std::string_view value, float confidence) {
    out_.push_back({std::string(key), std::string(value), confidence});
  }
  // The common row shape: the value is the cut rest, limited to 1..max bytes.
  void add_cut(std::optional<std::string_view> rest, std::string_view key, float confidence,
               size_t max) {
    // A row whose cue did not match adds nothing.
    if (!rest) return;
    std::string_view value = latin_value(*rest);
    if (fits(value, max)) add(key, value, confidence);
  }

 private:
  std::vector<ExtractedPreference>& out_;
};

class UserFacts {
 public:
  explicit UserFacts(std::vector<ExtractedFact>& out) : out_(out) {}
  void add(std::string_view predicate, std::string object, float confidence) {
    out_.push_back({"User", std::string(predicate), std::move(object), confidence});
  }
  // The common row shape: the object is the cut rest, capitalised or not,
  // limited to 1..max bytes (checked on the object as stored).
  void add_cut(std::optional<std::string_view> rest, std::string_view predicate, float confidence,
               size_t max, bool capitalised) {
    if (!rest) return;
    std::string_view value = latin_value(*rest);
    std::string object = capitalised ? capitalise(value) : std::string(value);
    // The limit is checked after capitalise, on the string that will actually be stored.
    if (fits(object, max)) add(predicate, std::move(object), confidence);
  }
  // Education rows keep the letter case the user wrote: the value is cut
  // from the raw text, from where the cue ends.
  void add_raw_cut(const LoweredText& text, std::optional<std::string_view> rest,
                   std::string_view predicate, float confidence) {
    if (!rest) return;
    // rest is a suffix of lower, so the difference is where the cue ends in it: for "i studied at
    // mit" (16 bytes) and rest "mit" (3), cue_end is 13, and raw_after takes the raw text from
    // that point.
    size_t cue_end = text.lower().size() - rest->size();
    std::string_view value = latin_value(text.raw_after(cue_end));
    // Education values are limited to 79 bytes.
    if (fits(value, 79)) add(predicate, std::string(value), confidence);
  }

 private:
  std::vector<ExtractedFact>& out_;
};

}  // namespace

void add_english_preferences(const LoweredText& text, std::vector<ExtractedPreference>& out) {
  std::string_view lower = text.lower();
  Preferences prefs(out);

  // A comparison keeps the part before " over " at 0.85. Otherwise the rest is cut as usual at
  // 0.8, up to 99 bytes.
  if (auto rest = after_cue(lower, {"i prefer ", "i always use ", "i usually use "})) {
    // "I prefer tea over coffee": a comparison is kept whole up to " over ".
    if (size_t over = rest->find(" over "); over != npos)
      prefs.add("preference", latin_clean(rest->substr(0, over)), 0.85f);
    else
      prefs.add_cut(rest, "preference", 0.8f, 99);
  }
  prefs.add_cut(after_cue(lower, {"i like ", "i love ", "i enjoy "}), "likes", 0.75f, 99);
  if (auto rest = after_cue(lower, {"my favorite ", "my preferred "})) {
    // "my favorite color is blue" gives rest "color is blue", " is " at 5, key "color" and value
    // "blue"; the 4 skips " is ".
    if (size_t is = rest->find(" is "); is != npos) {
      std::string_view key = latin_clean(rest->substr(0, is));
      std::string_view value = latin_value(rest->substr(is + 4));
      if (!key.empty() && !value.empty()) prefs.add(key, value, 0.9f);
    }
  }
  if (auto rest = after_cue(lower, {"i use "})) {
    // "i use vim for editing" gives value "vim" and key "tool_for_editing"; the 5 skips " for ".
    if (size_t f = rest->find(" for "); f != npos) {
      std::string_view value = latin_clean(rest->substr(0, f));
      if (fits(value, 49)) {
        std::string key = "tool_for_";
        key.append(latin_value(rest->substr(f + 5)));
        prefs.add(key, value, 0.8f);
      }
    }
  }
  prefs.add_cut(after_cue(lower, {"i'm into ", "i am into "}), "interest", 0.75f, 99);
  prefs.add_cut(after_cue(lower, {"i'm passionate about ", "i am passionate about "}), "passion",
                0.8f, 99);
  prefs.add_cut(after_cue(lower, {"i mainly use "}), "preference", 0.8f, 99);
  prefs.add_cut(after_cue(lower, {"i speak "}), "language", 0.85f, 49);
  prefs.add_cut(after_cue(lower, {"i code in ", "i program in ", "i write "}),
                "programming_language", 0.85f, 49);
}

void add_english_facts(const LoweredText& text, std::vector<ExtractedFact>& out) {
  std::string_view lower = text.lower();
  UserFacts facts(out);
  // Names the capitalisation flag passed to each add_cut row.
  constexpr bool kCap = true;

  facts.add_cut(after_cue(lower, {"i live in "}), "lives_in", 0.85f, 79, kCap);
  facts.add_cut(after_cue(lower, {"i'm based in ", "i am based in "}), "based_in", 0.85f, 79, kCap);
  facts.add_cut(after_cue(lower, {"i'm from ", "i am from "}), "from", 0.85f, 79, kCap);
  facts.add_cut(after_cue(lower, {"i moved to "}), "lives_in", 0.85f, 79, kCap);
  facts.add_cut(after_cue(lower, {"i work at ", "i work for "}), "works_at", 0.85f, 79, kCap);
  facts.add_cut(after_cue(lower, {"i work on "}), "works_on", 0.85f, 79, kCap);
  facts.add_cut(after_cue(lower, {"i am a ", "i'm a ", "i am an ", "i'm an "}), "is_a", 0.8f, 79,
                !kCap);
  if (auto rest = after_cue(lower, {"my name is ", "call me "})) {
    std::string name = capitalise(latin_value(*rest));
    // A name is capitalised and accepted only at 1..39 bytes and at most three words.
    if (fits(name, 39) && word_count(name) <= 3) facts.add("name", std::move(name), 0.9f);
  }
  if (auto rest = after_cue(lower, {"i have "})) {
    std::string_view value = latin_value(*rest);
    // The tests run in order, so one "i have " message gives at most one of experience, children
    // or pet. They look at the uncut rest, while the stored value is the cut one.
    if (contains(*rest, "years of experience") || contains(*rest, "years experience")) {
      facts.add("experience", std::string(value), 0.8f);
    } else if (contains(*rest, "kid") || contains(*rest, "child") || contains(*rest, "children")) {
      if (!value.empty()) facts.add("has_children", std::string(value), 0.85f);
    } else {
      // A leading article is dropped before the pet test: "i have a dog" tests and stores "dog".
      std::string_view animal = *rest;
      if (animal.starts_with("a "))
        animal.remove_prefix(2);
      else if (animal.starts_with("an "))
        animal.remove_prefix(3);
      std::string_view object = latin_value(animal);
      if (mentions_pet(object)) facts.add("has_pet", std::string(object), 0.85f);
    }
  }
  // With npos as the limit, only an empty timezone is rejected.
  facts.add_cut(after_cue(lower, {"my timezone is ", "my time zone is "}), "timezone", 0.9f,
                npos, !kCap);
  facts.add_raw_cut(text, after_cue(lower, {"i studied at "}), "studied_at", 0.85f);
  facts.add_raw_cut(text, after_cue(lower, {"i studied "}), "degree_in", 0.85f);
  facts.add_raw_cut(text, after_cue(lower, {"i graduated from "}), "studied_at", 0.85f);
  facts.add_raw_cut(text, after_cue(lower, {"i have a degree in "}), "degree_in", 0.85f);
  facts.add_raw_cut(text, after_cue(lower, {"i majored in "}), "degree_in", 0.85f);
  facts.add_cut(after_cue(lower, {"my hobby is ", "my hobbies are ", "i enjoy doing ",
                                  "in my free time i "}),
                "hobby", 0.8f, 79, !kCap);
  // after_cue is used only as a test here; the object is always "married".
  if (after_cue(lower, {"i'm married", "i am married"}))
    facts.add("marital_status", "married", 0.9f);
  facts.add_cut(after_cue(lower, {"my native language is ", "my mother tongue is "}),
                "native_language", 0.9f, 49, kCap);
}

// Finds the listed verbs in the lower-cased text. The subject is the last capitalised run just
// before the verb, and the object is the first run just after it, both taken from the raw text at
// the same offsets.
void add_third_person_facts(const LoweredText& text, std::vector<ExtractedFact>& out) {
  // Longer verbs first, so "now works at" is read before its tail "works at"
  // (which then finds the same pair and adds nothing).
  static constexpr std::array<std::string_view, 6> kVerbs = {
      " now works at ", " now works for ", " currently works at ",
      " works at ",     " works for ",     " joined "};
  static const NeedleSet kVerbSet(kVerbs);
  std::array<size_t, kVerbs.size()> first;
  kVerbSet.first_positions(text.lower(), first);
  int added = 0;
  // Verbs are handled in table order, and the loop stops after two facts are added.
  for (size_t v = 0; v < kVerbs.size() && added < 2; ++v) {
    size_t at = first[v];
    if (at == npos) continue;
    std::vector<std::string> before = capitalised_name_runs(text.raw_before(at));
    if (before.empty()) continue;
    std::vector<std::string> after = capitalised_name_runs(text.raw_after(at + kVerbs[v].size()));
    if (after.empty()) continue;
    const std::string& subject = before.back();
    const std::string& object = after.front();
    // A person working at themself, or a name equal to "User", is skipped.
    if (subject == object || subject == "User" || object == "User") continue;
    // The check covers every fact already in out, whether it came from earlier rules or from this
    // loop.
    bool known = std::ranges::any_of(out, [&](const ExtractedFact& f) {
      return f.subject == subject && f.predicate == "works_at" && f.object == object;
    });
    if (known) continue;
    out.push_back({subject, "works_at", object, 0.7f});
    ++added;
  }
}

}  // namespace nerivo
