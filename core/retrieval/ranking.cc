#include "core/retrieval/ranking.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "core/util/text.h"

namespace nerivo {

RetrievalWeights adjust_weights(RetrievalWeights w, TemporalCue cue) {
  switch (cue) {
    case TemporalCue::Recent:
      // Asked about time: which memory is the latest (or the first) now
      // weighs as much as a large part of relevance.
      w.relevance -= 0.25f;
      w.recency += 0.25f;
      break;
    case TemporalCue::Earliest:
      // Freshness of access would pull the other way.
      w.relevance -= 0.25f;
      w.recency += 0.25f + w.access;
      w.access = 0;
      break;
    case TemporalCue::Sequence:
    case TemporalCue::None:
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

Timestamp said_at(const MemoryRecord& r) {
  return r.temporal.event_time.value_or(r.temporal.ingestion_time);
}

float cosine(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0;
  float dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (!(na > 0) || !(nb > 0)) return 0;
  const float c = dot / (std::sqrt(na) * std::sqrt(nb));
  return std::isnan(c) ? 0.0f : std::clamp(c, -1.0f, 1.0f);
}

namespace {
float finish_cosine(float dot, float na, float nb) {
  if (!(na > 0) || !(nb > 0)) return 0;
  const float c = dot / (std::sqrt(na) * std::sqrt(nb));
  return std::isnan(c) ? 0.0f : std::clamp(c, -1.0f, 1.0f);
}
}  // namespace

void cosines(std::span<const float> query, std::span<const std::span<const float>> rows, std::span<float> out) {
  const size_t n = query.size();
  float na = 0;
  for (size_t i = 0; i < n; ++i) na += query[i] * query[i];
  constexpr size_t kLanes = 4;
  size_t r = 0;
  // Four rows of the query's length at a time; any other row alone.
  std::array<size_t, kLanes> lane{};
  size_t filled = 0;
  auto run_lanes = [&] {
    std::array<const float*, kLanes> b{};
    for (size_t k = 0; k < kLanes; ++k) b[k] = rows[lane[k]].data();
    float d0 = 0, d1 = 0, d2 = 0, d3 = 0, n0 = 0, n1 = 0, n2 = 0, n3 = 0;
    for (size_t i = 0; i < n; ++i) {
      const float q = query[i];
      d0 += q * b[0][i];
      n0 += b[0][i] * b[0][i];
      d1 += q * b[1][i];
      n1 += b[1][i] * b[1][i];
      d2 += q * b[2][i];
      n2 += b[2][i] * b[2][i];
      d3 += q * b[3][i];
      n3 += b[3][i] * b[3][i];
    }
    out[lane[0]] = finish_cosine(d0, na, n0);
    out[lane[1]] = finish_cosine(d1, na, n1);
    out[lane[2]] = finish_cosine(d2, na, n2);
    out[lane[3]] = finish_cosine(d3, na, n3);
    filled = 0;
  };
  for (r = 0; r < rows.size(); ++r) {
    if (n == 0 || rows[r].size() != n) {
      out[r] = cosine(query, rows[r]);
      continue;
    }
    lane[filled++] = r;
    if (filled == kLanes) run_lanes();
  }
  for (size_t k = 0; k < filled; ++k) out[lane[k]] = cosine(query, rows[lane[k]]);
}

float fused_relevance(float cosine, float text) {
  const float c = std::clamp(cosine, 0.0f, 1.0f);
  const float t = std::clamp(text, 0.0f, 1.0f);
  return 1.0f - (1.0f - c) * (1.0f - t);
}

namespace {

// Where the memory lies between the oldest and the newest candidate (1: the
// newest), or how fresh it is when no cue asks: a week-long half-life.
float recency_signal(const MemoryRecord& r, const CandidateContext& c) {
  const Timestamp said = said_at(r);
  if (c.cue == TemporalCue::Recent || c.cue == TemporalCue::Earliest) {
    const auto span = static_cast<float>(whole_hours_since(c.oldest, c.newest));
    float place = span > 0 ? static_cast<float>(whole_hours_since(c.oldest, said)) / span : 1.0f;
    place = std::clamp(place, 0.0f, 1.0f);
    return c.cue == TemporalCue::Recent ? place : 1.0f - place;
  }
  const auto h = static_cast<float>(whole_hours_since(said, c.now));
  return std::exp(-h / 168.0f);
}

bool names_in(std::string_view text, std::span<const std::string> lower_names) {
  if (lower_names.empty()) return false;
  const std::string lower = to_lower(text);
  return std::ranges::any_of(lower_names, [&](const std::string& n) {
    return !n.empty() && lower.find(n) != std::string::npos;
  });
}

// Said by a person asked about, or a fact or relationship about them.
bool about_people(const MemoryRecord& r, const CandidateContext& c) {
  if (r.source.identity_id && std::ranges::find(c.people, *r.source.identity_id) != c.people.end())
    return true;
  if (const auto* rel = std::get_if<content::Relationship>(&r.content)) {
    return std::ranges::find(c.people, rel->person_a) != c.people.end() ||
           std::ranges::find(c.people, rel->person_b) != c.people.end();
  }
  if (const auto* fact = std::get_if<content::Fact>(&r.content))
    return names_in(fact->subject, c.lower_names) || names_in(fact->object, c.lower_names);
  return false;
}

}  // namespace

ScoredMemory score_candidate(SharedRecord record, float cos, float text, bool superseded,
                             const RetrievalWeights& w, const CandidateContext& c, float inherited) {
  const MemoryRecord& r = *record;
  ScoredMemory s;
  s.cosine = cos;
  s.fts = std::clamp(text, 0.0f, 1.0f);
  s.relevance = std::max(fused_relevance(cos, text), std::clamp(inherited, 0.0f, 1.0f));
  s.recency = recency_signal(r, c);
  s.salience = std::clamp(r.salience.effective_score, 0.0f, 1.0f);
  if (std::isnan(s.salience)) s.salience = 0;
  s.person = about_people(r, c) ? 1.0f : 0.0f;
  s.channel = c.channel && *c.channel == r.source.channel ? 1.0f : 0.0f;
  auto count = static_cast<float>(r.temporal.access_count);
  auto a = static_cast<float>(whole_hours_since(r.temporal.last_accessed, c.now));
  s.access = 0.5f * (1.0f - std::exp(-count / 5.0f)) + 0.5f * std::exp(-a / 168.0f);

  float score = s.relevance * w.relevance;
  score = score + s.person * w.person;
  score = score + s.channel * w.channel;
  score = score + s.recency * w.recency;
  score = score + s.salience * w.salience;
  score = score + s.access * w.access;
  // A statement a newer one replaced stays findable, below what replaced it.
  if (superseded) score = score * 0.5f;
  s.superseded = superseded;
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
