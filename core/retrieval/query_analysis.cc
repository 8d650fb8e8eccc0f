#include "core/retrieval/query_analysis.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "core/storage/full_text.h"  // is_cjk
#include "core/util/text.h"

namespace nerivo {
namespace {

bool contains(std::string_view text, std::string_view cue) {
  return text.find(cue) != std::string_view::npos;
}

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& cues) {
  return std::ranges::any_of(cues, [&](std::string_view cue) { return contains(text, cue); });
}

// `cue` in `text` with neither a letter nor a digit right before or after it.
bool contains_word(std::string_view text, std::string_view cue) {
  for (size_t at = text.find(cue); at != std::string_view::npos; at = text.find(cue, at + 1)) {
    const bool starts = at == 0 || !is_alphanumeric(decode_utf8(text, last_char_start(text.substr(0, at))).cp);
    const size_t end = at + cue.size();
    const bool ends = end >= text.size() || !is_alphanumeric(decode_utf8(text, end).cp);
    if (starts && ends) return true;
  }
  return false;
}

template <size_t N>
bool contains_any_word(std::string_view text, const std::array<std::string_view, N>& cues) {
  return std::ranges::any_of(cues, [&](std::string_view cue) { return contains_word(text, cue); });
}

template <size_t N>
bool equals_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::ranges::find(words, text) != words.end();
}

// ---- Temporal cues. ----

constexpr std::array<std::string_view, 12> kRecentEn = {
    "last time", "recently",  "latest",     "most recent", "just now",   "yesterday",
    "today",     "this week", "last week",  "this month",  "last month", "the other day"};
constexpr std::array<std::string_view, 11> kRecentZh = {
    "最近", "上次", "昨天", "今天", "刚才", "这周", "上周", "这个月", "上个月", "前几天", "最新"};
// Whole words only: as substrings they hide inside others ("know", "snow").
constexpr std::array<std::string_view, 5> kCurrentEn = {"now", "currently", "these days",
                                                        "nowadays", "still"};
constexpr std::array<std::string_view, 7> kCurrentZh = {"现在", "目前", "如今", "这些天",
                                                        "仍然", "依然", "还在"};
// "when did" asks for a date, not for the first time: it is a sequence cue.
constexpr std::array<std::string_view, 8> kEarliestEn = {
    "first time", "the first", "originally", "initially", "at first",
    "earliest",   "began",     "started"};
constexpr std::array<std::string_view, 6> kEarliestZh = {"第一次", "最初", "一开始",
                                                         "起初",   "最早", "什么时候开始"};
constexpr std::array<std::string_view, 13> kSequenceEn = {
    "before",   "after",     "then",     "followed by",   "in order",       "timeline", "sequence",
    "chronolog", "when was", "when did", "what happened", "how many times", "how often"};
constexpr std::array<std::string_view, 8> kSequenceZh = {"之前", "之后",   "然后",   "顺序",
                                                         "时间线", "多少次", "什么时候", "先后"};

// ---- Intent cues. ----

constexpr std::array<std::string_view, 5> kPreferenceEn = {
    "what do i like", "my preference", "do i prefer", "my favorite", "my favourite"};
constexpr std::array<std::string_view, 4> kPreferenceZh = {"我喜欢什么", "我的偏好", "我偏好",
                                                           "我喜欢的"};
constexpr std::array<std::string_view, 6> kPersonEn = {"who is",    "who was",   "who are",
                                                       "about him", "about her", "about them"};
constexpr std::array<std::string_view, 12> kVagueSubjectZh = {
    "这个", "那个", "什么", "哪个", "一些", "所有", "我们", "他们", "项目", "问题", "情况", "事情"};
constexpr std::array<std::string_view, 5> kFactualEn = {"what is", "what are", "where does",
                                                        "where is", "what does"};
constexpr std::array<std::string_view, 4> kFactualZh = {"是什么", "哪里", "在哪", "做什么"};

// ---- Entity terms. ----

constexpr std::array<std::string_view, 26> kNotNames = {
    "A",    "I",    "An",   "Do",    "Is",    "My",    "The",   "Who",  "How",
    "Are",  "Was",  "Can",  "His",   "Her",   "What",  "When",  "Tell", "Does",
    "Were", "Will", "Your", "Where", "Could", "Would", "Their", "Should"};
constexpr std::array<std::string_view, 8> kStopWords = {"where", "about", "what", "when",
                                                        "know",  "tell",  "does", "have"};

constexpr std::string_view kAboutZh = "关于";
constexpr std::string_view kAboutEn = "about ";

bool is_particle(char32_t cp) {
  switch (cp) {
    case U'的': case U'了': case U'吗': case U'呢': case U'吧':
    case U'？': case U'！': case U'，': case U'。':
      return true;
    default:
      return false;
  }
}

struct Subject {
  std::string_view text;
  size_t chars = 0;
};

// The characters from `pos` up to the first white space or particle.
Subject subject_from(std::string_view raw, size_t pos) {
  size_t end = pos;
  size_t chars = 0;
  while (end < raw.size()) {
    DecodedChar d = decode_utf8(raw, end);
    if (is_white_space(d.cp) || is_particle(d.cp)) break;
    end += d.len;
    ++chars;
  }
  return {raw.substr(pos, end - pos), chars};
}

// The subject after the first occurrence of `cue` in raw, if the cue occurs.
std::optional<Subject> subject_after(std::string_view raw, std::string_view cue) {
  size_t at = raw.find(cue);
  if (at == std::string_view::npos) return std::nullopt;
  return subject_from(raw, at + cue.size());
}

bool starts_upper(std::string_view text) {
  return !text.empty() && is_uppercase(decode_utf8(text, 0).cp);
}

// Where "about " ends in raw, for the first "about " of the lower-cased text.
// Only ASCII letters lower-case to a, b, o, u or t, and no lower-case mapping
// produces one of them from anything else, so the first ASCII
// case-insensitive "about " in raw is the one lower-casing turned into the
// first "about " of lower. Finding it in raw keeps the position on a
// character boundary of raw even where lower-casing changed the byte length
// of the text before it.
std::optional<size_t> end_of_about_in_raw(std::string_view raw) {
  if (raw.size() < kAboutEn.size()) return std::nullopt;
  for (size_t i = 0; i + kAboutEn.size() <= raw.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < kAboutEn.size() && match; ++k) {
      char c = raw[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      match = c == kAboutEn[k];
    }
    if (match) return i + kAboutEn.size();
  }
  return std::nullopt;
}

bool is_person_query(std::string_view raw, std::string_view lower) {
  if (contains_any(lower, kPersonEn)) return true;
  if (lower.starts_with("who ")) return true;
  if (contains(lower, kAboutEn)) {
    std::optional<size_t> at = end_of_about_in_raw(raw);
    if (at && *at < raw.size() && is_uppercase(decode_utf8(raw, *at).cp)) return true;
  }
  if (contains(raw, "谁是") || contains(raw, "谁")) return true;
  if (std::optional<Subject> subject = subject_after(raw, kAboutZh)) {
    if (!contains_any(subject->text, kVagueSubjectZh) && subject->chars >= 2 &&
        subject->chars <= 4)
      return true;
  }
  return false;
}

}  // namespace

TemporalCue classify_temporal(std::string_view raw, std::string_view lower) {
  if (contains_any(lower, kRecentEn) || contains_any(raw, kRecentZh) ||
      contains_any_word(lower, kCurrentEn) || contains_any(raw, kCurrentZh))
    return TemporalCue::Recent;
  if (contains_any(lower, kEarliestEn) || contains_any(raw, kEarliestZh))
    return TemporalCue::Earliest;
  if (contains_any(lower, kSequenceEn) || contains_any(raw, kSequenceZh))
    return TemporalCue::Sequence;
  return TemporalCue::None;
}

QueryIntent classify_intent(std::string_view raw, std::string_view lower, TemporalCue cue) {
  if (cue != TemporalCue::None) return QueryIntent::Temporal;
  if (contains_any(lower, kPreferenceEn) || contains_any(raw, kPreferenceZh))
    return QueryIntent::Preference;
  if (is_person_query(raw, lower)) return QueryIntent::Person;
  if (contains_any(lower, kFactualEn) || contains_any(raw, kFactualZh))
    return QueryIntent::Factual;
  return QueryIntent::General;
}

std::vector<std::string> extract_entity_terms(std::string_view raw, std::string_view lower) {
  std::vector<std::string> terms;

  // Capitalised names: runs of words that begin with an upper-case letter.
  std::vector<std::string_view> words;
  for_each_word(raw, [&](std::string_view w) { words.push_back(trim_to_alphanumeric(w)); });
  for (size_t i = 0; i < words.size();) {
    if (!starts_upper(words[i])) {
      ++i;
      continue;
    }
    std::string name(words[i]);
    size_t j = i + 1;
    for (; j < words.size() && starts_upper(words[j]); ++j) {
      name += ' ';
      name += words[j];
    }
    if (!equals_any(name, kNotNames)) terms.push_back(std::move(name));
    i = j;
  }

  // Objects of "关于" and "about ", repeats allowed.
  for (std::string_view cue : {kAboutZh, kAboutEn}) {
    if (std::optional<Subject> subject = subject_after(raw, cue)) {
      if (subject->chars >= 2 && subject->chars <= 6) terms.emplace_back(subject->text);
    }
  }

  // Content words of the lower-cased text, unless already present in any case.
  std::unordered_set<std::string> present;
  for (const std::string& t : terms) present.insert(to_lower(t));
  for_each_word(lower, [&](std::string_view w) {
    std::string kept;
    size_t pos = 0;
    while (pos < w.size()) {
      DecodedChar d = decode_utf8(w, pos);
      if (is_alphanumeric(d.cp)) kept.append(w.substr(pos, d.len));
      pos += d.len;
    }
    if (kept.size() < 4 || equals_any(kept, kStopWords) || present.contains(kept)) return;
    present.insert(to_lower(kept));
    terms.push_back(std::move(kept));
  });
  return terms;
}

TemporalCue classify_temporal(std::string_view text) {
  return classify_temporal(text, to_lower(text));
}

QueryIntent classify_intent(std::string_view text) {
  std::string lower = to_lower(text);
  return classify_intent(text, lower, classify_temporal(text, lower));
}

std::vector<std::string> extract_entity_terms(std::string_view text) {
  return extract_entity_terms(text, to_lower(text));
}

std::vector<size_t> mentioned_names(std::string_view lower, std::span<const std::string> lower_names) {
  std::vector<size_t> out;
  for (size_t i = 0; i < lower_names.size(); ++i) {
    const std::string& name = lower_names[i];
    if (name.empty() || char_count(name) < 2) continue;
    // A name in a script without spaces may sit inside a longer run.
    const bool spaced = !is_cjk(decode_utf8(name, 0).cp);
    if (spaced ? contains_word(lower, name) : contains(lower, name)) out.push_back(i);
  }
  return out;
}

}  // namespace nerivo
