#include "core/retrieval/text_index.h"

#include <algorithm>
#include <cmath>

#include "core/storage/full_text.h"

namespace nerivo {

namespace {
// Removed rows are dropped from the postings once they are this many and
// outnumber the live ones.
constexpr uint64_t kCompactAfter = 1024;
}  // namespace

void TextIndex::clear() {
  loaded_ = false;
  rows_.clear();
  row_of_.clear();
  term_ids_.clear();
  terms_.clear();
  live_ = dead_ = total_length_ = 0;
}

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
    add_posting(it->second, slot, static_cast<uint32_t>(j - i), row.length);
    row.terms.emplace_back(it->second, static_cast<uint32_t>(j - i));
    i = j;
  }
  total_length_ += row.length;
  ++live_;
  if (id) row_of_[*id] = slot;
  rows_.push_back(std::move(row));
  return true;
}

void TextIndex::add_posting(uint32_t term, uint32_t slot, uint32_t instances, uint32_t length) {
  Term& t = terms_[term];
  t.postings.emplace_back(slot, instances);
  ++t.rows;
  t.max_instances = std::max(t.max_instances, instances);
  t.min_length = std::min(t.min_length, length);
}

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
  if (dead_ < kCompactAfter || dead_ <= live_) return;
  std::vector<Row> kept;
  kept.reserve(static_cast<size_t>(live_));
  std::vector<std::string> names(terms_.size());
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
      add_posting(it->second, slot, count, row.length);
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
    auto position = store.full_text_log_position();
    if (!position) return fail(position.error());
    if (*position == position_) return {};
  }
  if (!tokenizer_) {
    tokenizer_ = store.full_text_tokenizer();
    if (!tokenizer_) return {};  // searches go to the store
  }
  auto fail_whole = [&](const CoreError& error) {
    clear();
    return fail(error);
  };
  bool followed = false;
  if (loaded_) {
    auto changes = store.full_text_changes_since(position_);
    if (!changes) return fail_whole(changes.error());
    if (changes->complete) {
      for (const SearchReads::TextRow& row : changes->rows) {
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

std::optional<std::vector<std::pair<Uuid, double>>> TextIndex::search(
    std::string_view query, uint64_t limit, std::span<const std::string> left_out) {
  std::vector<std::pair<Uuid, double>> out;
  const std::vector<FtsTerm> phrases = fts_query_terms(query, left_out);
  std::lock_guard lock(mu_);
  if (!loaded_) return std::nullopt;
  if (phrases.empty() || limit == 0) return out;

  // The terms each phrase matches: its token, or every token it begins.
  const size_t count = phrases.size();
  std::vector<std::vector<uint32_t>> matched(count);
  for (size_t i = 0; i < count; ++i) {
    if (!tokenizer_->tokens(phrases[i].text, true, phrases[i].prefix, scratch_) || scratch_.size() != 1)
      return std::nullopt;
    const std::string& token = scratch_[0];
    if (!phrases[i].prefix) {
      if (auto it = term_ids_.find(token); it != term_ids_.end()) matched[i].push_back(it->second);
      continue;
    }
    for (auto it = term_ids_.lower_bound(token);
         it != term_ids_.end() && std::string_view(it->first).starts_with(token); ++it)
      matched[i].push_back(it->second);
  }

  const auto total_rows = static_cast<int64_t>(live_);
  const double average_length = total_rows > 0 && total_length_ > 0
                                    ? static_cast<double>(total_length_) / static_cast<double>(total_rows)
                                    : 1;
  if (std::ranges::all_of(matched, [](const auto& m) { return m.size() <= 1; })) {
    // Each phrase one term: its live rows are the term's, counted as they
    // change, and the rows that cannot rank need not be scored.
    std::vector<uint32_t> terms(count, kNoTerm);
    std::vector<double> idf(count);
    double idf_sum = 0;
    for (size_t i = 0; i < count; ++i) {
      if (!matched[i].empty()) terms[i] = matched[i][0];
      idf[i] = fts_idf(total_rows, matched[i].empty() ? 0 : terms_[terms[i]].rows);
      idf_sum += idf[i];
    }
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(limit, rows_.size()));
    for (const auto& [score, slot] : best_rows(terms, idf, idf_sum, average_length, keep)) {
      const Row& row = rows_[slot];
      if (row.named) out.emplace_back(row.id, score);
    }
    return out;
  }

  // Per matching row, the instances of each phrase.
  if (place_of_.size() < rows_.size()) place_of_.resize(rows_.size(), kNoPlace);
  std::vector<uint32_t> rows;
  std::vector<double> frequency;  // count per matching row
  std::vector<int64_t> hits(count, 0);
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
        if (f == 0) ++hits[i];
        f += static_cast<double>(instances);
      }
    }
  }
  for (uint32_t slot : rows) place_of_[slot] = kNoPlace;
  if (rows.empty()) return out;

  std::vector<double> idf(count);
  double idf_sum = 0;
  for (size_t i = 0; i < count; ++i) {
    idf[i] = fts_idf(total_rows, hits[i]);
    idf_sum += idf[i];
  }
  std::vector<std::pair<double, uint32_t>> ranked;
  ranked.reserve(rows.size());
  for (size_t m = 0; m < rows.size(); ++m) {
    double score = bm25_share(idf, idf_sum, std::span<const double>(frequency).subspan(m * count, count),
                              static_cast<double>(rows_[rows[m]].length), average_length);
    ranked.emplace_back(std::isnan(score) ? 0.0 : score, rows[m]);
  }
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(limit, ranked.size()));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(),
                    [this](const Ranked& a, const Ranked& b) { return better(a, b); });
  out.reserve(keep);
  for (size_t k = 0; k < keep; ++k) {
    const Row& row = rows_[ranked[k].second];
    if (row.named) out.emplace_back(row.id, ranked[k].first);
  }
  return out;
}

// Document at a time over the phrases' postings, in row order, keeping the
// best `keep` rows seen in a heap. Once it is full, a phrase whose bound,
// with the bounds of every weaker phrase, cannot reach the weakest kept
// score only adds to the rows the others bring: rows holding nothing but
// such phrases are never visited, and a visited row whose bound cannot
// reach that score is not scored. Every row that could enter the best (a
// row with an equal score can, by its order) is scored as the full scan
// scores it, so the answer is the full scan's.
std::vector<TextIndex::Ranked> TextIndex::best_rows(std::span<const uint32_t> terms,
                                                    std::span<const double> idf, double idf_sum,
                                                    double average_length, size_t keep) {
  std::vector<Ranked> heap;  // the weakest kept on top
  if (keep == 0) return heap;
  const size_t count = terms.size();
  struct List {
    const std::vector<std::pair<uint32_t, uint32_t>>* postings;
    size_t phrase;
    double bound;
    size_t next = 0;
  };
  std::vector<List> lists;
  for (size_t i = 0; i < count; ++i) {
    if (terms[i] == kNoTerm) continue;
    const Term& t = terms_[terms[i]];
    lists.push_back(List{&t.postings, i,
                         bm25_term_bound(idf[i], t.max_instances, t.min_length, average_length)});
  }
  std::ranges::sort(lists, {}, &List::bound);
  // weaker[j]: the bounds of lists 0..j-1 added, relative to idf_sum.
  std::vector<double> weaker(lists.size() + 1, 0);
  for (size_t j = 0; j < lists.size(); ++j) weaker[j + 1] = weaker[j] + lists[j].bound;
  for (double& w : weaker) w = idf_sum > 0 ? w / idf_sum : HUGE_VAL;
  // Sums in another order may round apart: a bound is trusted only by this
  // much more than the score it is compared with.
  constexpr double kSlack = 1e-9;
  const auto by_rank = [this](const Ranked& a, const Ranked& b) { return better(a, b); };
  auto floor_score = [&] { return heap.size() < keep ? -1.0 : heap.front().first; };
  size_t first_essential = 0;
  std::vector<double> frequency(count);
  for (;;) {
    uint32_t slot = UINT32_MAX;
    for (size_t j = first_essential; j < lists.size(); ++j)
      if (lists[j].next < lists[j].postings->size())
        slot = std::min(slot, (*lists[j].postings)[lists[j].next].first);
    if (slot == UINT32_MAX) break;
    std::ranges::fill(frequency, 0.0);
    double bound = weaker[first_essential];
    for (size_t j = first_essential; j < lists.size(); ++j) {
      List& l = lists[j];
      if (l.next < l.postings->size() && (*l.postings)[l.next].first == slot) {
        frequency[l.phrase] = (*l.postings)[l.next].second;
        bound += idf_sum > 0 ? l.bound / idf_sum : HUGE_VAL;
        ++l.next;
      }
    }
    const Row& row = rows_[slot];
    if (!row.live) continue;
    if (bound * (1 + kSlack) < floor_score()) continue;
    for (size_t j = 0; j < first_essential; ++j) {
      List& l = lists[j];
      auto at = std::lower_bound(l.postings->begin() + static_cast<std::ptrdiff_t>(l.next), l.postings->end(),
                                 slot, [](const auto& p, uint32_t s) { return p.first < s; });
      l.next = static_cast<size_t>(at - l.postings->begin());
      if (at != l.postings->end() && at->first == slot) frequency[l.phrase] = at->second;
    }
    const double score = bm25_share(idf, idf_sum, frequency, static_cast<double>(row.length), average_length);
    const Ranked ranked(std::isnan(score) ? 0.0 : score, slot);
    if (heap.size() < keep) {
      heap.push_back(ranked);
      std::ranges::push_heap(heap, by_rank);
    } else if (better(ranked, heap.front())) {
      std::ranges::pop_heap(heap, by_rank);
      heap.back() = ranked;
      std::ranges::push_heap(heap, by_rank);
    } else {
      continue;
    }
    while (first_essential < lists.size() && weaker[first_essential + 1] * (1 + kSlack) < floor_score())
      ++first_essential;
  }
  std::ranges::sort_heap(heap, by_rank);
  return heap;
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
