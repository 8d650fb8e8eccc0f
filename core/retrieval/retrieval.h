// Multi-signal retrieval: gathers candidate memories from several sources
// (vector similarity, a recency fallback, keyword expansion through stored
// facts and preferences, temporal recency, a one-hop fact graph, full-text
// search), reads their records, scores each as a weighted sum of seven
// signals bent by the query's intent and temporal cue, and returns the best.
//
// Reads only: no stored field (access counts included) is changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/model/memory_record.h"
#include "core/storage/storage.h"
#include "core/util/error.h"
#include "core/util/time.h"
#include "core/util/uuid.h"

namespace nerivo {

struct RetrievalQuery {
  std::string text;
  std::optional<Embedding> embedding;
  std::optional<std::string> channel;
  std::optional<Uuid> person_id;
  uint64_t limit = 0;  // any value; every product of it saturates
  uint64_t max_candidates = 10000;
  std::chrono::nanoseconds time_budget = std::chrono::milliseconds(250);
  Timestamp now{};  // all ages are measured from here
  // When set, the only memories that may be candidates (a metadata filter's
  // matches, newest first): every source's proposals outside it are dropped,
  // and the newest 3 x limit of them join with relevance 0 when no source
  // proposed them, so the result is filled from the filter's matches.
  std::shared_ptr<const std::vector<Uuid>> allowed;
};

struct RetrievalWeights {
  float relevance = 0.30f;
  float recency = 0.18f;
  float salience = 0.22f;
  float person = 0.08f;
  float channel = 0.07f;
  float fts = 0.15f;
  float access = 0.10f;
};

struct ScoredMemory {
  SharedRecord record;
  float score = 0;
  // The seven signals, in weight order.
  float relevance = 0, recency = 0, salience = 0, person = 0, channel = 0, fts = 0, access = 0;
};

// (memory id, similarity) pairs, most similar first, at most k of them.
using VectorSearch =
    std::function<std::vector<std::pair<Uuid, float>>(std::span<const float> query, uint64_t k)>;

// Where one call spent its time, per stage. Filled only when the caller asks
// for it; without it no clock is read beyond the budget's.
struct RetrievalTimings {
  using Duration = std::chrono::nanoseconds;
  Duration analysis{}, expansion{}, vector{}, fallback{}, keyword{}, temporal{}, graph{},
      full_text{}, fetch{}, scoring{};
  uint64_t candidates = 0;
};

// Runs one retrieval. At most query.limit results, best first. Any storage
// error ends the call with that error (no partial list). `vector_search` is
// called only when the query has an embedding.
Result<std::vector<ScoredMemory>> run_retrieval(Storage& store, const VectorSearch& vector_search,
                                                const RetrievalQuery& query,
                                                const RetrievalWeights& weights,
                                                RetrievalTimings* timings = nullptr);

// a × b, or UINT64_MAX when the product does not fit.
constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace nerivo
