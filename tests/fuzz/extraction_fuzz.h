// Random messages for the fact and relationship extractors, and the checks
// every output must pass. Shared by the short run in the unit tests and the
// long run of tests/fuzz.
//
// Messages are mostly valid UTF-8 built from atoms that tend to break text
// code: characters whose lower-casing changes their byte length, combining
// marks, emoji sequences, Unicode blanks, CJK punctuation, and the cue phrases
// of the rules glued in at random places and in random letter case. A few
// messages are raw random bytes; for those only "no crash" is checked
// (the sanitizer build makes that meaningful).
#pragma once

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/extraction/extract_facts.h"
#include "core/extraction/relationship_rules.h"
#include "core/util/text.h"

namespace nerivo::fuzz {

inline constexpr std::array<std::string_view, 60> kCharAtoms = {
    "a", "e", "i", "s", "t", "o", "n", "A", "B", "I", "M", "T", "Z", "0", "7", " ", " ", " ",
    ".", ",", "!", "?", ";", "'", "\"", "-", "(", "\n", "\t",
    // Lower-casing changes the byte length or depends on context.
    "İ", "ẞ", "\u212A", "\u2126", "\u212B", "Σ", "ς", "ß", "ǅ", "Ǆ", "ŉ", "Ⱥ", "Ȿ", "ﬀ",
    // Combining marks, emoji, blanks.
    "\u0301", "\u0307", "\u0345", "😀", "👩\u200D💻", "🇫🇷", "\u3000", "\u00A0",
    // CJK.
    "我", "是", "的", "在", "和", "，", "。", "“", "’"};

inline constexpr std::array<std::string_view, 66> kCueAtoms = {
    "i live in ", "i'm from ", "i am a ", "my name is ", "call me ", "i have ", "i have a ",
    "years of experience", "kids", "dog", "i studied at ", "i studied ", "i graduated from ",
    "i have a degree in ", "my hobby is ", "i'm married", "my native language is ",
    "i prefer ", " over ", "i like ", "my favorite ", " is ", "i use ", " for ", "i speak ",
    "i code in ", " and ", " works at ", " now works at ", " joined ", "'s ", "'s friend",
    "'s brother", "'s co-worker", " works for ", " married to ", " lives with ", "are friends",
    "i don't ", "right now", "always",
    "我住在", "我在", "工作", "住", "我是", "我是一名", "我叫", "我今年", "岁", "我有", "年经验",
    "我养了", "我喜欢", "我喜欢用", "我最喜欢的", "我用", "写代码", "我觉得", "很好", "我会说",
    "的老板", "的妈妈", "是同事", "跟", "我不"};

// A message of up to `max_atoms` atoms; about one in fifty is random bytes.
inline std::string random_message(std::mt19937_64& rng, size_t max_atoms = 40) {
  std::string out;
  if (rng() % 50 == 0) {
    size_t n = rng() % 64;
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(rng()));
    return out;
  }
  size_t n = rng() % (max_atoms + 1);
  for (size_t i = 0; i < n; ++i) {
    if (rng() % 4 == 0) {
      std::string cue(kCueAtoms[rng() % kCueAtoms.size()]);
      switch (rng() % 4) {  // letter case as typed varies; the rules must not care
        case 0: cue = to_upper(cue); break;
        case 1: if (!cue.empty() && cue[0] >= 'a' && cue[0] <= 'z') cue[0] -= 'a' - 'A'; break;
        default: break;
      }
      out += cue;
    } else {
      out += kCharAtoms[rng() % kCharAtoms.size()];
    }
  }
  return out;
}

// ---- Checks. ----

inline bool occurs(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// `value` is some slice of lower with its first character upper-cased.
inline bool capitalised_slice(std::string_view value, std::string_view lower) {
  for (size_t pos = 0; pos < lower.size();) {
    size_t len = decode_utf8(lower, pos).len;
    std::string upper = to_upper(lower.substr(pos, len));
    if (value.starts_with(upper) &&
        lower.substr(pos + len).starts_with(value.substr(upper.size())))
      return true;
    pos += len;
  }
  return false;
}

inline bool is_fragment(std::string_view value, std::string_view raw, std::string_view lower) {
  return value.empty() || occurs(raw, value) || occurs(lower, value) ||
         capitalised_slice(value, lower);
}

// Names of third persons are runs of words joined by one blank.
inline bool words_occur(std::string_view value, std::string_view raw) {
  if (value.empty()) return false;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(' ', start);
    if (end == std::string_view::npos) end = value.size();
    if (end == start || !occurs(raw, value.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

inline void expect(bool ok, std::string_view what, std::vector<std::string>& problems) {
  if (!ok) problems.emplace_back(what);
}

// Problems found in extract_facts(raw); empty when all is well.
inline std::vector<std::string> check_extraction(std::string_view raw) {
  ExtractionResult r = extract_facts(raw);
  std::vector<std::string> problems;
  if (!is_valid_utf8(raw)) return problems;  // only "no crash" for ill-formed input
  std::string lower = to_lower(raw);
  for (const ExtractedFact& f : r.facts) {
    std::string label = "fact " + f.subject + "|" + f.predicate + "|" + f.object;
    expect(is_valid_utf8(f.subject) && is_valid_utf8(f.object), label + ": bad UTF-8", problems);
    if (f.subject != "User") {
      expect(f.predicate == "works_at" && words_occur(f.subject, raw) &&
                 words_occur(f.object, raw),
             label + ": third-person names not from the text", problems);
      continue;
    }
    std::string_view object = f.object;
    if (f.predicate == "age" && object.ends_with("岁")) object.remove_suffix(3);
    if (f.predicate == "experience" && object.ends_with("年") && !is_fragment(object, raw, lower))
      object.remove_suffix(3);
    if (f.predicate == "marital_status") {
      expect(object == "married", label, problems);
      continue;
    }
    expect(is_fragment(object, raw, lower), label + ": object not from the text", problems);
  }
  for (const ExtractedPreference& p : r.preferences) {
    std::string label = "preference " + p.key + "=" + p.value;
    expect(is_valid_utf8(p.key) && is_valid_utf8(p.value), label + ": bad UTF-8", problems);
    expect(is_fragment(p.value, raw, lower), label + ": value not from the text", problems);
    std::string_view key = p.key;
    if (key.starts_with("tool_for_")) key.remove_prefix(9);
    static constexpr std::array<std::string_view, 9> kFixedKeys = {
        "preference", "likes",    "interest",         "passion",      "language",
        "skill",      "familiar_with", "programming_language", "programming_tool"};
    bool fixed = std::find(kFixedKeys.begin(), kFixedKeys.end(), key) != kFixedKeys.end();
    expect(fixed || is_fragment(key, raw, lower), label + ": key not from the text", problems);
  }
  return problems;
}

// Problems found in relationship_entries(raw); empty when all is well.
inline std::vector<std::string> check_relationships(std::string_view raw) {
  std::vector<RelationshipEntry> entries = relationship_entries(raw);
  std::vector<std::string> problems;
  expect(entries.size() % 2 == 0, "entries not in pairs", problems);
  if (!is_valid_utf8(raw)) return problems;
  for (size_t i = 0; i < entries.size(); ++i) {
    const RelationshipEntry& e = entries[i];
    std::string label = "entry " + e.subject + "|" + e.predicate + "|" + e.object;
    expect(is_valid_utf8(e.subject) && is_valid_utf8(e.object), label + ": bad UTF-8", problems);
    expect(!e.subject.empty() && !e.object.empty() && occurs(raw, e.subject) &&
               occurs(raw, e.object),
           label + ": names not slices of the text", problems);
    if (i % 2 == 1) {
      const RelationshipEntry& forward = entries[i - 1];
      expect(e.subject == forward.object && e.object == forward.subject &&
                 e.predicate == inverse_relation(forward.predicate),
             label + ": not the inverse of the entry before", problems);
    }
  }
  return problems;
}

// The input as C escapes, for reports.
inline std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace nerivo::fuzz
