/*
 * Keeps an in-memory inverted index of the store's full-text rows and ranks matches by a BM25
 * share, so searches need not go to the store. On first use, or after an error, sync loads every
 * row; after that it follows the store's change log from the saved position. A missing tokenizer
 * or a tokenizer failure leaves the index unloaded, and searches then answer nullopt so that the
 * caller asks the store. Removed rows stay in place, marked dead, until compact rebuilds the slots
 * and term ids. sync, the searches and the row counters all take mu_.
 */
#include "core/retrieval/text_index.h"

#include <algorithm>
#include <cmath>

#include "core/storage/full_text.h"
#include "core/util/try.h"

namespace nerivo {

namespace {
// Removed rows are dropped from the postings once they are this many and
// outnumber the live ones.
constexpr uint64_t kCompactAfter = 1024;
}  // namespace

// Unloads as well as empties: searches answer nullopt until a sync loads the index again.
void TextIndex::clear() {
  loaded_ = false;
  rows_.clear();
  row_of_.clear();
  term_ids_.clear();
  terms_.clear();
  live_ = dead_ = total_length_ = 0;
}

// Sorts the tokens so that equal ones sit together, then records one posting (slot, count) per
// distinct term and the same pairs in the row; e.g. "a b a" gives a×2, b×1 and length 3. A
// tokenizer failure returns false before anything is added. Rows without an id are counted and
// ranked but never reported.
bool TextIndex::add_row(const std::optional<Uuid>& id, std::string_view text, int64_t order) {
  if (!tokenizer_->tokens(text, false, false, scratch_)) return false;
  const auto slot = static_cast<uint32_t>(rows_.size());
  Row row;
  row.id = id.value_or(Uuid{});
  row.named = id.has_value();
  row.order = order;
  row.length = static_cast<uint32_t>(scratch_.size());
  std::sort(scratch_.begin(), scratch_.end());
  for (size_t i = 0; i < scratch_.size();) {
    size_t j = i;
    while (j < scratch_.size() && scratch_[j] == scratch_[i]) ++j;
    auto [it, inserted] = term_ids_.try_emplace(scratch_[i], static_cast<uint32_t>(terms_.size()));
    if (inserted) terms_.emplace_back();
    Term& term = terms_[it->second];
    term.postings.emplace_back(slot, static_cast<uint32_t>(j - i));
    ++term.rows;
    row.terms.emplace_back(it->second, static_cast<uint32_t>(j - i));
    i = j;
  }
  total_length_ += row.length;
  ++live_;
  // Only a named row can later be found by remove_row or by search_among.
  if (id) row_of_[*id] = slot;
  rows_.push_back(std::move(row));
  return true;
}

// Leaves the postings untouched and marks the row dead, so searches skip it. Its terms' row counts
// and the length total drop at once, so the statistics cover live rows only. An unknown id is
// ignored.
void TextIndex::remove_row(const Uuid& id) {
  auto it = row_of_.find(id);
  if (it == row_of_.end()) return;
  Row& row = rows_[it->second];
  row.live = false;
  for (const auto& [term, count] : row.terms) --terms_[term].rows;
  total_length_ -= row.length;
  --live_;
  ++dead_;
  row_of_.erase(it);
}

void TextIndex::compact() {
  // Rebuilds only when at least 1024 rows are dead and they outnumber the live ones, e.g. 1500
  // dead against 1400 live.
  if (dead_ < kCompactAfter || dead_ <= live_) return;
  std::vector<Row> kept;
  kept.reserve(static_cast<size_t>(live_));
  std::vector<std::string> names(terms_.size());
  // Term ids are renumbered densely, so their names are recovered first; a term held only by dead
  // rows disappears.
  for (auto& [name, id] : term_ids_) names[id] = name;
  for (Row& row : rows_)
    if (row.live) kept.push_back(std::move(row));
  rows_.clear();
  row_of_.clear();
  term_ids_.clear();
  std::vector<Term> old_terms = std::move(terms_);
  terms_.clear();
  for (Row& row : kept) {
    const auto slot = static_cast<uint32_t>(rows_.size());
    for (auto& [term, count] : row.terms) {
      auto [it, inserted] = term_ids_.try_emplace(names[term], static_cast<uint32_t>(terms_.size()));
      if (inserted) terms_.emplace_back();
      terms_[it->second].postings.emplace_back(slot, count);
      ++terms_[it->second].rows;
      term = it->second;
    }
    if (row.named) row_of_[row.id] = slot;
    rows_.push_back(std::move(row));
  }
  dead_ = 0;
}

Status TextIndex::sync(SearchReads& store) {
  std::lock_guard lock(mu_);
  if (loaded_) {
    NERIVO_ASSIGN_OR_RETURN(auto position, store.full_text_log_position());
    // The log position is unchanged, so the loaded index is current.
    if (position == position_) return {};
  }
  if (!tokenizer_) {
    tokenizer_ = store.full_text_tokenizer();
    if (!tokenizer_) return {};  // searches go to the store
  }
  // A store error unloads the index and returns that error.
  auto fail_whole = [&](const CoreError& error) {
    clear();
    return fail(error);
  };
  bool followed = false;
  if (loaded_) {
    auto changes = store.full_text_changes_since(position_);
    if (!changes) return fail_whole(changes.error());
    // A change list that is not complete cannot be followed, so the index is reloaded from all
    // rows below.
    if (changes->complete) {
      for (const SearchReads::TextRow& row : changes->rows) {
        // Each changed row is removed first; a change without text is a deletion and stays
        // removed.
        remove_row(*row.id);
        if (row.text && !add_row(row.id, *row.text, row.order)) {
          clear();  // the tokenizer failed: the store answers until the next sync
          return {};
        }
      }
      position_ = changes->position;
      compact();
      followed = true;
    }
  }
  if (!followed) {
    clear();
    auto all = store.full_text_rows();
    if (!all) return fail_whole(all.error());
    for (const SearchReads::TextRow& row : all->rows) {
      if (!add_row(row.id, row.text.value_or(std::string()), row.order)) {
        clear();
        return {};
      }
    }
    position_ = all->position;
  }
  loaded_ = true;
  return {};
}

// Each phrase must tokenise to exactly one token, or the index cannot answer. An exact phrase
// matches its term if the index knows it. A prefix walks the ordered term map from its token while
// the terms still start with it, e.g. "ru" matches "run" and "rust".
bool TextIndex::match_terms(std::span<const FtsTerm> phrases, std::vector<std::vector<uint32_t>>& matched) {
  matched.assign(phrases.size(), {});
  for (size_t i = 0; i < phrases.size(); ++i) {
    if (!tokenizer_->tokens(phrases[i].text, true, phrases[i].prefix, scratch_) || scratch_.size() != 1)
      return false;
    const std::string& token = scratch_[0];
    if (!phrases[i].prefix) {
      if (auto it = term_ids_.find(token); it != term_ids_.end()) matched[i].push_back(it->second);
      continue;
    }
    for (auto it = term_ids_.lower_bound(token);
         it != term_ids_.end() && std::string_view(it->first).starts_with(token); ++it)
      matched[i].push_back(it->second);
  }
  return true;
}

std::vector<std::pair<Uuid, double>> TextIndex::rank(std::span<const uint32_t> rows,
                                                     std::span<const double> frequency,
                                                     std::span<const int64_t> hits, uint64_t limit) const {
  std::vector<std::pair<Uuid, double>> out;
  if (rows.empty()) return out;
  const size_t count = hits.size();
  // Statistics count live rows only; an empty index, or one with a zero total length, uses an
  // average length of 1.
  const auto total_rows = static_cast<int64_t>(live_);
  const double average_length = total_rows > 0 && total_length_ > 0
                                    ? static_cast<double>(total_length_) / static_cast<double>(total_rows)
                                    : 1;
  std::vector<double> idf(count);
  double idf_sum = 0;
  for (size_t i = 0; i < count; ++i) {
    idf[i] = fts_idf(total_rows, hits[i]);
    idf_sum += idf[i];
  }
  std::vector<std::pair<double, uint32_t>> ranked;
  ranked.reserve(rows.size());
  for (size_t m = 0; m < rows.size(); ++m) {
    double score = bm25_share(idf, idf_sum, frequency.subspan(m * count, count),
                              static_cast<double>(rows_[rows[m]].length), average_length);
    ranked.emplace_back(std::isnan(score) ? 0.0 : score, rows[m]);
  }
  // Best first; equal scores: the larger order first, as the store's search.
  auto better = [this](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    const int64_t oa = rows_[a.second].order, ob = rows_[b.second].order;
    return oa != ob ? oa > ob : a.second > b.second;
  };
  // Only the first min(limit, candidates) entries are sorted. Unnamed rows among them are dropped,
  // so fewer than that may be returned.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(limit, ranked.size()));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(), better);
  out.reserve(keep);
  for (size_t k = 0; k < keep; ++k) {
    const Row& row = rows_[ranked[k].second];
    if (row.named) out.emplace_back(row.id, ranked[k].first);
  }
  return out;
}

std::optional<std::vector<std::pair<Uuid, double>>> TextIndex::search(
    std::string_view query, uint64_t limit, std::span<const std::string> left_out) {
  return search_in(query, limit, left_out, std::nullopt);
}

std::optional<std::vector<std::pair<Uuid, double>>> TextIndex::search_among(
    std::string_view query, uint64_t limit, std::span<const std::string> left_out, std::span<const Uuid> ids) {
  return search_in(query, limit, left_out, ids);
}

std::optional<std::vector<std::pair<Uuid, double>>> TextIndex::search_in(
    std::string_view query, uint64_t limit, std::span<const std::string> left_out,
    std::optional<std::span<const Uuid>> among) {
  const std::vector<FtsTerm> phrases = fts_query_terms(query, left_out);
  std::lock_guard lock(mu_);
  // An unloaded index answers nullopt. An empty query or a zero limit gives an empty list, not a
  // failure.
  if (!loaded_) return std::nullopt;
  if (phrases.empty() || limit == 0) return std::vector<std::pair<Uuid, double>>{};

  // The terms each phrase matches: its token, or every token it begins.
  const size_t count = phrases.size();
  std::vector<std::vector<uint32_t>> matched;
  if (!match_terms(phrases, matched)) return std::nullopt;

  // Per matching row, the instances of each phrase, and per phrase the live
  // rows holding it.
  if (place_of_.size() < rows_.size()) place_of_.resize(rows_.size(), kNoPlace);
  // place_of_ outlives a search and must read kNoPlace for every slot between searches. It maps a
  // slot to its index in rows, and frequency holds count values per collected row.
  std::vector<uint32_t> rows;
  std::vector<double> frequency;  // count per matching row
  std::vector<int64_t> hits(count, 0);
  if (!among) {
    for (size_t i = 0; i < count; ++i) {
      for (uint32_t term : matched[i]) {
        for (const auto& [slot, instances] : terms_[term].postings) {
          if (!rows_[slot].live) continue;
          uint32_t& place = place_of_[slot];
          if (place == kNoPlace) {
            place = static_cast<uint32_t>(rows.size());
            rows.push_back(slot);
            frequency.resize(frequency.size() + count, 0.0);
          }
          double& f = frequency[static_cast<size_t>(place) * count + i];
          // hits[i] counts each row once per phrase, at its first instance of any of the phrase's
          // terms.
          if (f == 0) ++hits[i];
          f += static_cast<double>(instances);
        }
      }
    }
  } else {
    // A prefix's rows are those holding any of its terms, which only a walk
    // of their postings tells: the whole search answers that.
    for (size_t i = 0; i < count; ++i)
      if (phrases[i].prefix) return std::nullopt;
    // The statistics stay the whole index's, so that every row scores as in
    // the whole search: a term's rows are the live rows holding it.
    for (size_t i = 0; i < count; ++i)
      if (!matched[i].empty()) hits[i] = terms_[matched[i][0]].rows;
    // Ids the index does not hold are skipped. A repeated id is also skipped, because its slot
    // already holds a place.
    for (const Uuid& id : *among) {
      auto it = row_of_.find(id);
      if (it == row_of_.end() || place_of_[it->second] != kNoPlace) continue;
      const uint32_t slot = it->second;
      const size_t first = frequency.size();
      bool any = false;
      frequency.resize(first + count, 0.0);
      for (const auto& [term, instances] : rows_[slot].terms) {
        for (size_t i = 0; i < count; ++i) {
          if (!matched[i].empty() && matched[i][0] == term) {
            frequency[first + i] += static_cast<double>(instances);
            any = true;
          }
        }
      }
      if (!any) {
        frequency.resize(first);
        continue;
      }
      place_of_[slot] = static_cast<uint32_t>(rows.size());
      rows.push_back(slot);
    }
  }
  // Resets the places so that the next search starts with every slot unseen.
  for (uint32_t slot : rows) place_of_[slot] = kNoPlace;
  return rank(rows, frequency, hits, limit);
}

uint64_t TextIndex::live_rows() {
  std::lock_guard lock(mu_);
  return live_;
}

uint64_t TextIndex::dead_rows() {
  std::lock_guard lock(mu_);
  return dead_;
}

}  // namespace nerivo
