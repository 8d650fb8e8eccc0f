#include "core/retrieval/ranking.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "core/util/text.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Sums of `rows` (each of the query's length n) against the query: dot[r] of
// query[i] * row[i] and norm[r] of row[i] * row[i], each in index order from
// 0, as cosine() adds them.
using RowSums = void (*)(const float* query, size_t n, std::span<const float* const> rows, float* dot,
                         float* norm);

// Four rows side by side, one scalar sum each.
void row_sums_generic(const float* query, size_t n, std::span<const float* const> rows, float* dot,
                      float* norm) {
  size_t r = 0;
  for (; r + 4 <= rows.size(); r += 4) {
    const float *b0 = rows[r], *b1 = rows[r + 1], *b2 = rows[r + 2], *b3 = rows[r + 3];
    float d0 = 0, d1 = 0, d2 = 0, d3 = 0, n0 = 0, n1 = 0, n2 = 0, n3 = 0;
    for (size_t i = 0; i < n; ++i) {
      const float q = query[i];
      d0 += q * b0[i];
      n0 += b0[i] * b0[i];
      d1 += q * b1[i];
      n1 += b1[i] * b1[i];
      d2 += q * b2[i];
      n2 += b2[i] * b2[i];
      d3 += q * b3[i];
      n3 += b3[i] * b3[i];
    }
    dot[r] = d0, dot[r + 1] = d1, dot[r + 2] = d2, dot[r + 3] = d3;
    norm[r] = n0, norm[r + 1] = n1, norm[r + 2] = n2, norm[r + 3] = n3;
  }
  for (; r < rows.size(); ++r) {
    float d = 0, m = 0;
    for (size_t i = 0; i < n; ++i) {
      d += query[i] * rows[r][i];
      m += rows[r][i] * rows[r][i];
    }
    dot[r] = d, norm[r] = m;
  }
}

#if defined(__x86_64__)
// Sixteen rows at a time, one per lane of two eight-lane registers: each
// lane still adds its own row's products one index after the other, so the
// sums are cosine()'s to the bit (a product is a product; only the order of
// additions could change a sum, and it does not). Four components of eight
// rows are loaded at once and turned so that each register holds one
// component of every row. Multiplies and adds stay separate instructions
// (no fused multiply-add, which would round once instead of twice).
struct Columns {
  __m256 c[4];
};

// Components i..i+3 of rows p[a] (low half) and p[a + 4] (high half).
__attribute__((target("avx2"), always_inline)) inline __m256 halves_of(const float* const* p, int a, size_t i) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p[a] + i)), _mm_loadu_ps(p[a + 4] + i), 1);
}

// Components i..i+3 of rows p[0..7]: c[j] holds component i+j of each row,
// rows 0..3 in the low half and 4..7 in the high half.
__attribute__((target("avx2"), always_inline)) inline void columns_of(const float* const* p, size_t i,
                                                                      Columns& out) {
  const __m256 a = halves_of(p, 0, i), b = halves_of(p, 1, i), c = halves_of(p, 2, i), d = halves_of(p, 3, i);
  const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
  const __m256 t2 = _mm256_unpacklo_ps(c, d), t3 = _mm256_unpackhi_ps(c, d);
  out.c[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  out.c[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  out.c[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  out.c[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// Component i of rows p[0..7], one per lane.
__attribute__((target("avx2"), always_inline)) inline __m256 column_of(const float* const* p, size_t i) {
  return _mm256_setr_ps(p[0][i], p[1][i], p[2][i], p[3][i], p[4][i], p[5][i], p[6][i], p[7][i]);
}

// Eight rows (kGroups == 1) or sixteen (2) from p[0..8 * kGroups).
template <int kGroups>
__attribute__((target("avx2"), always_inline)) inline void group_sums_avx2(const float* query, size_t n,
                                                            const float* const* p, float* ds, float* ms) {
  __m256 d[kGroups], m[kGroups];
  for (int g = 0; g < kGroups; ++g) d[g] = m[g] = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    Columns x[kGroups];
    for (int g = 0; g < kGroups; ++g) columns_of(p + 8 * g, i, x[g]);
    for (int j = 0; j < 4; ++j) {
      const __m256 q = _mm256_set1_ps(query[i + static_cast<size_t>(j)]);
      for (int g = 0; g < kGroups; ++g) {
        d[g] = _mm256_add_ps(d[g], _mm256_mul_ps(q, x[g].c[j]));
        m[g] = _mm256_add_ps(m[g], _mm256_mul_ps(x[g].c[j], x[g].c[j]));
      }
    }
  }
  for (; i < n; ++i) {
    const __m256 q = _mm256_set1_ps(query[i]);
    for (int g = 0; g < kGroups; ++g) {
      const __m256 x = column_of(p + 8 * g, i);
      d[g] = _mm256_add_ps(d[g], _mm256_mul_ps(q, x));
      m[g] = _mm256_add_ps(m[g], _mm256_mul_ps(x, x));
    }
  }
  for (int g = 0; g < kGroups; ++g) {
    _mm256_storeu_ps(ds + 8 * g, d[g]);
    _mm256_storeu_ps(ms + 8 * g, m[g]);
  }
}

__attribute__((target("avx2"))) void row_sums_avx2(const float* query, size_t n,
                                                   std::span<const float* const> rows, float* dot,
                                                   float* norm) {
  // Two registers' worth of rows at a time keeps four chains of additions
  // in flight, enough to hide each addition's latency.
  constexpr size_t kRows = 16;
  for (size_t r = 0; r < rows.size(); r += kRows) {
    // A last batch of fewer rows repeats its last row in the spare lanes.
    const size_t real = std::min(kRows, rows.size() - r);
    const float* p[kRows];
    for (size_t k = 0; k < kRows; ++k) p[k] = rows[r + std::min(k, real - 1)];
    float ds[kRows], ms[kRows];
    if (real > 8)
      group_sums_avx2<2>(query, n, p, ds, ms);
    else
      group_sums_avx2<1>(query, n, p, ds, ms);
    for (size_t k = 0; k < real; ++k) dot[r + k] = ds[k], norm[r + k] = ms[k];
  }
}
#endif

RowSums pick_row_sums() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return &row_sums_avx2;
#endif
  return &row_sums_generic;
}

}  // namespace

void cosines(std::span<const float> query, std::span<const std::span<const float>> rows, std::span<float> out) {
  static const RowSums row_sums = pick_row_sums();
  const size_t n = query.size();
  float na = 0;
  for (size_t i = 0; i < n; ++i) na += query[i] * query[i];
  // Rows of the query's length go through the kernel; any other row alone.
  // Small fixed buffers: no allocation for the usual few hundred rows.
  constexpr size_t kBatch = 64;
  const float* batch[kBatch];
  size_t where[kBatch];
  float dot[kBatch], norm[kBatch];
  size_t filled = 0;
  auto flush = [&] {
    row_sums(query.data(), n, std::span<const float* const>(batch, filled), dot, norm);
    for (size_t k = 0; k < filled; ++k) out[where[k]] = finish_cosine(dot[k], na, norm[k]);
    filled = 0;
  };
  for (size_t r = 0; r < rows.size(); ++r) {
    if (n == 0 || rows[r].size() != n) {
      out[r] = cosine(query, rows[r]);
      continue;
    }
    batch[filled] = rows[r].data();
    where[filled++] = r;
    if (filled == kBatch) flush();
  }
  if (filled > 0) flush();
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

void keep_best(std::vector<ScoredMemory>& list, uint64_t limit) {
  const auto keep = static_cast<size_t>(std::min<uint64_t>(limit, list.size()));
  if (std::ranges::any_of(list, [](const ScoredMemory& s) { return std::isnan(s.score); })) {
    sort_by_score(list);
    list.resize(keep);
    return;
  }
  // Without NaN the merge sort is a stable sort, best score first: its
  // first entries are those of the order (score descending, then place).
  std::vector<std::pair<float, uint32_t>> order(list.size());
  for (size_t i = 0; i < list.size(); ++i) order[i] = {list[i].score, static_cast<uint32_t>(i)};
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  std::vector<ScoredMemory> best;
  best.reserve(keep);
  for (size_t k = 0; k < keep; ++k) best.push_back(std::move(list[order[k].second]));
  list = std::move(best);
}

}  // namespace nerivo
