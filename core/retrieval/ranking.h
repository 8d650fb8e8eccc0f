// Ranking: the weight adjustments, the seven signals of one candidate and the
// final order. All arithmetic is in 32-bit floats, in the order written, so
// scores are reproducible bit for bit.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/model/memory_record.h"
#include "core/retrieval/query_analysis.h"
#include "core/retrieval/retrieval.h"

namespace nerivo {

// The weights bent first by the temporal cue, then by the intent.
RetrievalWeights adjust_weights(RetrievalWeights weights, TemporalCue cue, QueryIntent intent);

// Whole hours from `from` to `to`, truncated toward zero, never negative.
int64_t whole_hours_since(Timestamp from, Timestamp to);

struct CandidateContext {
  TemporalCue cue = TemporalCue::None;
  Timestamp now{};
  std::optional<std::string_view> channel;
  std::optional<Uuid> person_id;
};

// The signals and score of one record proposed with `relevance` and a
// full-text score `fts` (0 when full-text search did not find it).
ScoredMemory score_candidate(SharedRecord record, float relevance, float fts,
                             const RetrievalWeights& weights, const CandidateContext& context);

// Highest score first; equal scores keep their order; when two scores do not
// compare (not a number), the greater id comes first. That rule is not a
// consistent order once NaN meets numbers, so this is a merge sort of our own
// that stays within bounds whatever the comparisons answer.
void sort_by_score(std::vector<ScoredMemory>& list);

}  // namespace nerivo
