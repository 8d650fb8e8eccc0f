// Multi-signal retrieval: gathers candidate memories from several sources
// (vector similarity, full-text search, keyword expansion through stored
// facts and preferences, temporal recency, a one-hop fact graph, and the
// newest memories when nothing else proposes any), reads their records,
// scores each (see ranking.h) and returns the best.
//
// Every memory is a candidate whatever its tier (archived ones included) or
// privacy. Reads only: no stored field (access counts included) is changed.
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
#include "core/storage/freshness.h"
#include "core/storage/storage.h"
#include "core/util/error.h"
#include "core/util/time.h"
#include "core/util/uuid.h"

namespace nerivo {

class TextIndex;         // text_index.h
struct RetrievalReads;   // read_caches.h

// One name by which the store knows a person: a display name, an account id
// or a user name, lower-cased.
struct PersonName {
  Uuid person;
  std::string lower_name;
};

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
  // The people a query may name; those it names (see mentioned_names) are
  // asked about. Viewed, not owned: it must outlive the call.
  std::span<const PersonName> known_names;
  // When set, the full-text source is answered from this copy of the index
  // (the store's search when the copy cannot answer). Viewed, not owned.
  TextIndex* text_index = nullptr;
  // With person_id: every memory the person may see, when the caller listed
  // them (a person among many). The copy of the index then ranks those rows
  // alone, so that the person's matches are not crowded out by others'.
  // Viewed, not owned.
  std::optional<std::span<const Uuid>> person_visible;
  // When set, what the call reads from the store is served from and kept in
  // these caches under `stamp` (taken before the call; see
  // core/storage/freshness.h). Viewed, not owned. When not, the call reads
  // everything afresh.
  RetrievalReads* reads = nullptr;
  ChangeStamp stamp{};
};

// Summing to 1, so that a score stays in [0, 1].
struct RetrievalWeights {
  float relevance = 0.75f;
  float person = 0.10f;
  float channel = 0.05f;
  float recency = 0.04f;
  float salience = 0.03f;
  float access = 0.03f;
};

struct ScoredMemory {
  SharedRecord record;
  float score = 0;
  // The signals, each in [0, 1] (cosine in [-1, 1]): relevance fuses the
  // cosine to the query embedding and the full-text share.
  float relevance = 0, cosine = 0, fts = 0, recency = 0, salience = 0, person = 0, channel = 0,
        access = 0;
  bool superseded = false;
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
