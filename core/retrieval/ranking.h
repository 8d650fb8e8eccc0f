// Ranking: the signals of one candidate, its score and the final order. All
// arithmetic is in 32-bit floats, in the order written, so scores are
// reproducible bit for bit.
//
// A score is a weighted mean of signals in [0, 1] (weights summing to 1), so
// it lies in [0, 1] and means the same from one call to the next. Relevance
// (what the memory says against what was asked) carries most of the weight;
// recency, salience and access only break near-ties unless the query asks
// about time.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/model/memory_record.h"
#include "core/retrieval/query_analysis.h"
#include "core/retrieval/retrieval.h"

namespace nerivo {

// The weights for a query's temporal cue: a cue of recency or of the
// earliest moves weight from relevance to the time signal; a sequence or no
// cue leaves the defaults.
RetrievalWeights adjust_weights(RetrievalWeights weights, TemporalCue cue);

// Whole hours from `from` to `to`, truncated toward zero, never negative.
int64_t whole_hours_since(Timestamp from, Timestamp to);

// When a memory's content was said: the message's own time when it has one.
Timestamp said_at(const MemoryRecord& r);

// Cosine similarity of two vectors of the same length, 0 when either has no
// length or the lengths differ.
float cosine(std::span<const float> a, std::span<const float> b);

// cosine(query, rows[i]) for every row, into out[i], bit for bit: each
// row's sums run in the same order as cosine's, but several rows' sums run
// side by side, so the processor need not wait on one sum at a time.
void cosines(std::span<const float> query, std::span<const std::span<const float>> rows, std::span<float> out);

// Relevance fused from the cosine and the full-text share, both in [0, 1]:
// 1 - (1 - cosine)(1 - text), so a memory found by both scores above one
// found by either alone with the same share.
float fused_relevance(float cosine, float text);

struct CandidateContext {
  TemporalCue cue = TemporalCue::None;
  Timestamp now{};
  // The span of said_at over the candidates, for the relative recency of a
  // query that asks for the latest or the earliest.
  Timestamp oldest{}, newest{};
  std::optional<std::string_view> channel;
  // The people asked about (named in the query, or the caller's person), and
  // the lower-cased names by which the query named them.
  std::span<const Uuid> people;
  std::span<const std::string> lower_names;
};

// The signals and score of one record with its cosine to the query and its
// full-text share; `superseded` halves the score. `inherited` is a floor for
// its relevance: that of an older statement it replaced, which answered the
// same question.
ScoredMemory score_candidate(SharedRecord record, float cosine, float text, bool superseded,
                             const RetrievalWeights& weights, const CandidateContext& context,
                             float inherited = 0);

// Highest score first; equal scores keep their order; when two scores do not
// compare (not a number), the greater id comes first. That rule is not a
// consistent order once NaN meets numbers, so this is a merge sort of our own
// that stays within bounds whatever the comparisons answer.
void sort_by_score(std::vector<ScoredMemory>& list);

// sort_by_score, then the first `limit` kept. When no score is NaN, only the
// best `limit` are put in order (the same ones, in the same order).
void keep_best(std::vector<ScoredMemory>& list, uint64_t limit);

}  // namespace nerivo
