#include "core/retrieval/ranking.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace nerivo {

RetrievalWeights adjust_weights(RetrievalWeights w, TemporalCue cue, QueryIntent intent) {
  switch (cue) {
    case TemporalCue::Recent:
    case TemporalCue::Sequence:
      w.relevance *= 0.6f;
      w.recency *= 2.5f;
      w.salience *= 0.8f;
      break;
    case TemporalCue::Earliest:
      w.relevance *= 0.6f;
      w.recency *= 2.5f;
      w.salience *= 0.8f;
      w.access = 0;
      break;
    case TemporalCue::None:
      break;
  }
  switch (intent) {
    case QueryIntent::Person:
      w.person *= 3.0f;
      w.recency *= 0.5f;
      break;
    case QueryIntent::Factual:
      w.relevance *= 1.3f;
      w.recency *= 0.7f;
      w.fts *= 1.2f;
      break;
    case QueryIntent::Preference:
      w.salience *= 1.5f;
      w.person *= 0.5f;
      break;
    case QueryIntent::Temporal:
    case QueryIntent::General:
      break;
  }
  return w;
}

int64_t whole_hours_since(Timestamp from, Timestamp to) {
  // Timestamps span about 583 years of nanoseconds, so their difference may
  // not fit 64 bits.
  __int128 diff = static_cast<__int128>(to.time_since_epoch().count()) -
                  static_cast<__int128>(from.time_since_epoch().count());
  __int128 hours = diff / static_cast<__int128>(3'600'000'000'000LL);
  return hours > 0 ? static_cast<int64_t>(hours) : 0;
}

namespace {

float recency_signal(const MemoryRecord& r, const CandidateContext& c) {
  auto h = static_cast<float>(whole_hours_since(r.temporal.ingestion_time, c.now));
  switch (c.cue) {
    case TemporalCue::None:
      return std::exp(-h / 168.0f);
    case TemporalCue::Recent:
      return std::exp(-h / 48.0f);
    case TemporalCue::Earliest:
      return std::min(h / 8760.0f, 1.0f);
    case TemporalCue::Sequence:
      return r.temporal.event_time ? 0.7f : 0.4f;
  }
  return 0;
}

bool mentions_person(const MemoryRecord& r, const Uuid& person) {
  if (r.source.identity_id == person) return true;
  if (const auto* rel = std::get_if<content::Relationship>(&r.content))
    return rel->person_a == person || rel->person_b == person;
  return false;
}

}  // namespace

ScoredMemory score_candidate(SharedRecord record, float relevance, float fts,
                             const RetrievalWeights& w, const CandidateContext& c) {
  const MemoryRecord& r = *record;
  ScoredMemory s;
  s.relevance = relevance;
  s.recency = recency_signal(r, c);
  s.salience = r.salience.effective_score;
  s.person = c.person_id && mentions_person(r, *c.person_id) ? 1.0f : 0.0f;
  s.channel = c.channel && *c.channel == r.source.channel ? 1.0f : 0.0f;
  s.fts = fts;
  auto count = static_cast<float>(r.temporal.access_count);
  auto a = static_cast<float>(whole_hours_since(r.temporal.last_accessed, c.now));
  s.access = 0.5f * (1.0f - std::exp(-count / 5.0f)) + 0.5f * std::exp(-a / 168.0f);

  float score = s.relevance * w.relevance;
  score = score + s.recency * w.recency;
  score = score + s.salience * w.salience;
  score = score + s.person * w.person;
  score = score + s.channel * w.channel;
  score = score + s.fts * w.fts;
  score = score + s.access * w.access;
  s.score = score;
  s.record = std::move(record);
  return s;
}

namespace {

// Whether `a` goes strictly before `b`.
bool goes_before(const ScoredMemory& a, const ScoredMemory& b) {
  if (std::isnan(a.score) || std::isnan(b.score)) return a.record->id > b.record->id;
  return a.score > b.score;
}

}  // namespace

void sort_by_score(std::vector<ScoredMemory>& list) {
  // Bottom-up merge sort. A right-hand element passes a left-hand one only
  // when it goes strictly before it, which keeps equal scores in order.
  const size_t n = list.size();
  if (n < 2) return;
  std::vector<ScoredMemory> buffer(n);
  std::vector<ScoredMemory>* from = &list;
  std::vector<ScoredMemory>* to = &buffer;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n);
      size_t hi = std::min(mid + width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (goes_before((*from)[j], (*from)[i]))
          (*to)[k++] = std::move((*from)[j++]);
        else
          (*to)[k++] = std::move((*from)[i++]);
      }
      while (i < mid) (*to)[k++] = std::move((*from)[i++]);
      while (j < hi) (*to)[k++] = std::move((*from)[j++]);
    }
    std::swap(from, to);
  }
  if (from != &list) list = std::move(*from);
}

}  // namespace nerivo
