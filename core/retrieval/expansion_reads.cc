#include "core/retrieval/expansion_reads.h"

#include <algorithm>
#include <unordered_map>

#include "core/model/memory_json.h"
#include "core/storage/like_match.h"
#include "core/util/text.h"
#include "core/util/try.h"

namespace nerivo {

// The semantic tier as the expansion tests it. Facts share subjects and
// objects, so each distinct column text is tested once per pattern and
// leads to the rows holding it.
struct SemanticCopy {
  ChangeStamp stamp;
  bool too_large = false;  // then empty: the store walks the tier under this stamp
  uint64_t longest_key_bytes = 0;
  struct Row {
    bool content_is_text = false;
    std::string content_json;
  };
  std::vector<Row> rows;  // in the walk's order
  struct Value {
    std::string text;
    std::optional<std::string> lower_ascii;  // see ascii_lower
    std::vector<uint32_t> fact_rows;         // rows holding it as subject or object, ascending
    std::vector<uint32_t> key_rows;          // rows holding it as pref_key, ascending
  };
  std::vector<Value> values;
};

namespace {

using FoundFacts = std::vector<std::shared_ptr<std::vector<FactTexts>>>;

// What one row that passed yields: its Fact content for each term it
// matched, its Preference content when its key matched. A content that does
// not decode fails the read.
template <typename TermMatches, typename KeyMatches>
Status expand_row(bool content_is_text, std::string_view content_json, size_t term_count,
                  TermMatches term_matches, KeyMatches key_matches, FoundFacts& found,
                  std::vector<std::pair<std::string, std::string>>& preferences) {
  if (!content_is_text) return storage_error("invalid content_json: expected text");
  auto content = decode_content_json(content_json);
  if (!content) return storage_error("invalid content_json: " + content.error().detail());
  if (const auto* fact = std::get_if<content::Fact>(&*content)) {
    std::optional<FactTexts> texts;
    for (size_t k = 0; k < term_count; ++k) {
      if (!term_matches(k)) continue;
      if (!texts)
        texts = FactTexts{fact->subject, fact->predicate, fact->object, to_lower(fact->subject),
                          to_lower(fact->object)};
      found[k]->push_back(*texts);
    }
  } else if (const auto* pref = std::get_if<content::Preference>(&*content)) {
    if (key_matches()) preferences.emplace_back(pref->key, pref->value);
  }
  return {};
}

// The rows of every value `pattern` matches, ascending and once each.
std::vector<uint32_t> rows_matching(const SemanticCopy& copy, const KeywordPattern& pattern,
                                    std::vector<uint32_t> SemanticCopy::Value::* rows) {
  std::vector<uint32_t> out;
  for (const SemanticCopy::Value& v : copy.values)
    if (!(v.*rows).empty() &&
        pattern.matches(v.text, v.lower_ascii ? std::optional<std::string_view>(*v.lower_ascii) : std::nullopt))
      out.insert(out.end(), (v.*rows).begin(), (v.*rows).end());
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// `column LIKE pattern` for a walked column: NULL and blobs never match;
// the ASCII-lower-cased form is made once across patterns.
class ColumnText {
 public:
  explicit ColumnText(std::optional<std::string_view> text) : text_(text) {
    if (text_) {
      owned_.assign(*text_);  // NUL-terminated, for the slow road
      lower_ = ascii_lower(owned_, buffer_);
    }
  }
  bool like(const KeywordPattern& pattern) const { return text_ && pattern.matches(owned_, lower_); }

 private:
  std::optional<std::string_view> text_;
  std::string owned_, buffer_;
  std::optional<std::string_view> lower_;
};

}  // namespace

ExpansionReads::ExpansionReads() = default;
ExpansionReads::~ExpansionReads() = default;

Result<std::shared_ptr<const SemanticCopy>> ExpansionReads::copy_for(SearchReads& store,
                                                                     const ChangeStamp& stamp) {
  {
    std::lock_guard lock(mu_);
    if (copy_ && copy_->stamp == stamp)
      return copy_->too_large ? std::shared_ptr<const SemanticCopy>() : copy_;
    if (last_read_ != stamp) {
      last_read_ = stamp;
      return std::shared_ptr<const SemanticCopy>();
    }
  }
  auto copy = std::make_shared<SemanticCopy>();
  copy->stamp = stamp;
  std::unordered_map<std::string, uint32_t> value_index;
  auto value_of = [&](std::optional<std::string_view> text) -> SemanticCopy::Value* {
    if (!text) return nullptr;  // never matches, as in the walk
    auto [it, added] = value_index.try_emplace(std::string(*text), static_cast<uint32_t>(copy->values.size()));
    if (added) {
      SemanticCopy::Value v;
      v.text = it->first;
      std::string buffer;
      if (auto lower = ascii_lower(v.text, buffer)) v.lower_ascii = std::string(*lower);
      copy->values.push_back(std::move(v));
    }
    return &copy->values[it->second];
  };
  bool too_large = false;
  Status walked = store.walk_semantic_rows(nullptr, [&](const SearchReads::SemanticRow& row) -> Status {
    if (copy->rows.size() >= kCopyMaxRows) {
      too_large = true;
      return storage_error("semantic tier too large to copy");
    }
    const auto index = static_cast<uint32_t>(copy->rows.size());
    for (const auto& column : {row.subject, row.object})
      if (SemanticCopy::Value* v = value_of(column); v && (v->fact_rows.empty() || v->fact_rows.back() != index))
        v->fact_rows.push_back(index);
    if (SemanticCopy::Value* v = value_of(row.pref_key)) {
      v->key_rows.push_back(index);
      copy->longest_key_bytes = std::max<uint64_t>(copy->longest_key_bytes, row.pref_key->size());
    }
    SemanticCopy::Row r;
    r.content_is_text = row.content_json.has_value();
    if (r.content_is_text) r.content_json.assign(*row.content_json);
    copy->rows.push_back(std::move(r));
    return {};
  });
  if (too_large) {
    // Remembered for this stamp, so that later reads do not copy it again.
    auto refused = std::make_shared<SemanticCopy>();
    refused->stamp = stamp;
    refused->too_large = true;
    std::lock_guard lock(mu_);
    copy_ = std::move(refused);
    return std::shared_ptr<const SemanticCopy>();
  }
  if (!walked) return fail(walked.error());
  std::lock_guard lock(mu_);
  copy_ = copy;
  return std::shared_ptr<const SemanticCopy>(std::move(copy));
}

Result<ExpansionRead> ExpansionReads::read(SearchReads& store, const ChangeStamp& stamp,
                                           std::span<const std::string> terms,
                                           std::string_view preference_term) {
  ExpansionRead out;
  out.facts.resize(terms.size());

  // The terms the kept lists cannot answer, each once.
  std::vector<std::string> keys;
  std::vector<std::pair<size_t, size_t>> answered_later;  // (term, key)
  std::shared_ptr<const SemanticCopy> kept;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < terms.size(); ++i) {
      std::string key = to_lower(terms[i]);
      if (StampedFacts* hit = facts_.get(key); hit != nullptr && hit->stamp == stamp) {
        out.facts[i] = hit->facts;
        continue;
      }
      auto same = std::ranges::find(keys, key);
      if (same == keys.end()) {
        keys.push_back(std::move(key));
        same = keys.end() - 1;
      }
      answered_later.emplace_back(i, static_cast<size_t>(same - keys.begin()));
    }
    if (copy_ && copy_->stamp == stamp && !copy_->too_large) kept = copy_;
  }
  const KeywordPattern preference(like_pattern_of(preference_term));
  // A query is rarely a substring of a stored preference key: when every
  // term is answered already and no key is long enough, nothing is left to
  // look at.
  if (keys.empty() && kept) {
    const uint64_t needs = preference.min_match_bytes();
    if (needs > 0 && needs > kept->longest_key_bytes) return out;
  }
  std::vector<KeywordPattern> patterns;
  std::vector<std::string> pattern_texts;
  FoundFacts found;
  for (const std::string& key : keys) {
    pattern_texts.push_back(like_pattern_of(key));
    patterns.emplace_back(pattern_texts.back());
    found.push_back(std::make_shared<std::vector<FactTexts>>());
  }

  std::shared_ptr<const SemanticCopy> copy = kept;
  if (!copy) {
    NERIVO_ASSIGN_OR_RETURN(copy, copy_for(store, stamp));
  }
  if (copy) {
    std::vector<std::vector<uint32_t>> term_rows;
    std::vector<uint32_t> passing = rows_matching(*copy, preference, &SemanticCopy::Value::key_rows);
    const std::vector<uint32_t> key_rows = passing;
    for (const KeywordPattern& term : patterns) {
      term_rows.push_back(rows_matching(*copy, term, &SemanticCopy::Value::fact_rows));
      passing.insert(passing.end(), term_rows.back().begin(), term_rows.back().end());
    }
    std::ranges::sort(passing);
    passing.erase(std::unique(passing.begin(), passing.end()), passing.end());
    for (uint32_t r : passing) {
      const SemanticCopy::Row& row = copy->rows[r];
      NERIVO_RETURN_IF_ERROR(expand_row(
          row.content_is_text, row.content_json, keys.size(),
          [&](size_t k) { return std::ranges::binary_search(term_rows[k], r); },
          [&] { return std::ranges::binary_search(key_rows, r); }, found, out.preferences));
    }
  } else {
    // The store lets through at least the matching rows; which pattern
    // matched which row is decided here, as for the copy.
    const SearchReads::SemanticFilter filter{pattern_texts, preference.pattern()};
    Status walked = store.walk_semantic_rows(&filter, [&](const SearchReads::SemanticRow& row) -> Status {
      const ColumnText subject(row.subject), object(row.object), key(row.pref_key);
      std::vector<bool> term_hit(patterns.size());
      bool any = key.like(preference);
      for (size_t k = 0; k < patterns.size(); ++k) {
        term_hit[k] = subject.like(patterns[k]) || object.like(patterns[k]);
        any = any || term_hit[k];
      }
      if (!any) return {};
      return expand_row(
          row.content_json.has_value(), row.content_json.value_or(std::string_view()), keys.size(),
          [&](size_t k) { return static_cast<bool>(term_hit[k]); }, [&] { return key.like(preference); }, found,
          out.preferences);
    });
    if (!walked) return fail(walked.error());
  }

  for (const auto& [term, k] : answered_later) out.facts[term] = found[k];
  if (!keys.empty()) {
    std::lock_guard lock(mu_);
    for (size_t k = 0; k < keys.size(); ++k) facts_.put(std::move(keys[k]), StampedFacts{stamp, std::move(found[k])});
  }
  return out;
}

}  // namespace nerivo
