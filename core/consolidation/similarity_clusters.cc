// cluster_by_similarity: the greedy pass over similarity candidates.
//
// The pass compares every candidate with every earlier cluster opener of its
// length, and in practice nearly every candidate opens a cluster of its own
// (most episodes are unrelated), so the work is quadratic: 1.25e9 pairs for
// 50,000 candidates. What makes it affordable without changing a single
// decision:
//
// - A cheap upper bound first. On the vectors scaled to unit length, split
//   into a head (the first quarter of the components) and a tail,
//   Cauchy-Schwarz gives cos(a, b) <= dot(a_head, b_head) + |a_tail| |b_tail|.
//   For unrelated vectors the bound lands near 0.75, well below the
//   threshold, so the full comparison is skipped. A pair is skipped only when
//   its bound is below the threshold by a margin (1e-3) that dwarfs every
//   rounding error of the bound's and the comparison's float arithmetic
//   (both are within about 1e-4 of the exact real values), so a skipped pair
//   is one whose comparison could not have passed. Every other pair gets the
//   comparison exactly as the plain pass makes it.
// - The bounds of a block of candidates against all earlier openers are one
//   matrix product: the openers' heads are stored sixteen to a panel,
//   component by component, and a kernel computes a panel against eight
//   candidates at once with fused multiply-adds (AVX-512 or AVX2 where the
//   CPU has them), spread over the TBB pool. Openers from inside the block
//   are compared one by one, in order, after the earlier ones, so the first
//   match in opening order is still the one found.
// - Vectors whose norm is not a usable number (zero, infinite, NaN) can never
//   pass the comparison (its divisor is zero, infinite or NaN), so they are
//   never compared; those with a norm so small or large that scaling them
//   could lose precision take the plain comparison with no bound.
//
// From a few thousand candidates on, even that is too slow to run every
// cycle, so a candidate then looks for its cluster among the openers an HNSW
// graph of the openers' unit vectors finds nearest to it: those passing the
// comparison (at unit length) are its matches, and it joins the
// earliest-opened of them. The graph and every candidate's cluster can be
// kept for the next cycle (ClusteringState), which then places only the
// candidates it has not seen. An earlier opener that passes but is not among the nearest found is
// missed; on clustered data each candidate passes with few openers, which
// the search finds, so the clusters agree with the exact pass almost member
// for member (the consolidation tests measure it on planted clusters).
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>

#include "core/consolidation/consolidation_cycle.h"
#include "core/index/memory_index.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nerivo {

namespace {

constexpr float kPruneMargin = 1e-3f;
constexpr size_t kPanel = 16;          // openers per panel
constexpr size_t kGroup = 8;           // candidates per kernel call
constexpr size_t kBlock = 256;         // candidates whose bounds are computed together
constexpr size_t kPanelsPerTask = 64;  // panels per TBB task
// Norms in this range leave every square, product and sum of the bound and
// of the comparison far from float underflow and overflow.
constexpr float kSafeNormMin = 1e-12f;
constexpr float kSafeNormMax = 1e12f;

// The approximate pass: openers looked at per candidate, the search breadth
// and the graph's shape. Ten neighbours already hold every opener within
// the threshold on clustered data; the graph costs little beside the vectors.
constexpr size_t kNeighbours = 10;
constexpr size_t kSearchBreadth = 64;
constexpr size_t kGraphLinks = 16;
constexpr size_t kGraphConstruction = 64;

size_t round_up(size_t n, size_t m) { return (n + m - 1) / m * m; }

enum class Kind {
  Inert,  // never matches and is never matched
  Plain,  // compared without a bound
  Bound,  // compared after its bound
};

struct Member {
  size_t index;  // in the candidates
  const float* data;
  float norm;
  Kind kind;
};

// Bounds of kGroup candidates (rows of `padded` floats, tails in `tails`)
// against the kPanel openers of one panel (`padded` rows of kPanel floats,
// component by component, tails in `panel_tails`); bit j of masks[q] is set
// when opener j's bound with candidate q is not below `floor`.
using BoundKernel = void (*)(const float* panel, const float* panel_tails, const float* rows,
                             const float* tails, size_t padded, float floor, uint32_t* masks);

void bounds_generic(const float* panel, const float* panel_tails, const float* rows,
                    const float* tails, size_t padded, float floor, uint32_t* masks) {
  for (size_t q = 0; q < kGroup; ++q) {
    const float* row = rows + q * padded;
    float acc[kPanel] = {};
    for (size_t k = 0; k < padded; ++k) {
      for (size_t lane = 0; lane < kPanel; ++lane) acc[lane] += row[k] * panel[k * kPanel + lane];
    }
    uint32_t mask = 0;
    for (size_t lane = 0; lane < kPanel; ++lane) {
      const float bound = acc[lane] + tails[q] * panel_tails[lane];
      if (!(bound < floor)) mask |= 1u << lane;
    }
    masks[q] = mask;
  }
}

#if defined(__x86_64__)
// The sixteen bounds acc + tail * t of one candidate, as mask bits.
__attribute__((target("avx2,fma"))) inline uint32_t bound_mask(__m256 acc0, __m256 acc1, __m256 t0,
                                                              __m256 t1, float tail, __m256 floor) {
  const __m256 t = _mm256_set1_ps(tail);
  const __m256 b0 = _mm256_fmadd_ps(t, t0, acc0);
  const __m256 b1 = _mm256_fmadd_ps(t, t1, acc1);
  // "Not less than": a NaN bound is kept for the comparison.
  const auto m0 = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(b0, floor, _CMP_NLT_UQ)));
  const auto m1 = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(b1, floor, _CMP_NLT_UQ)));
  return m0 | (m1 << 8);
}

// Four candidates at a time: eight accumulators of eight lanes.
__attribute__((target("avx2,fma"))) void bounds_avx2(const float* panel, const float* panel_tails,
                                                    const float* rows, const float* tails,
                                                    size_t padded, float floor, uint32_t* masks) {
  const __m256 t0 = _mm256_loadu_ps(panel_tails);
  const __m256 t1 = _mm256_loadu_ps(panel_tails + 8);
  const __m256 f = _mm256_set1_ps(floor);
  for (size_t half = 0; half < kGroup; half += 4) {
    __m256 a00 = _mm256_setzero_ps(), a01 = _mm256_setzero_ps();
    __m256 a10 = _mm256_setzero_ps(), a11 = _mm256_setzero_ps();
    __m256 a20 = _mm256_setzero_ps(), a21 = _mm256_setzero_ps();
    __m256 a30 = _mm256_setzero_ps(), a31 = _mm256_setzero_ps();
    const float* r0 = rows + half * padded;
    const float* r1 = r0 + padded;
    const float* r2 = r1 + padded;
    const float* r3 = r2 + padded;
    for (size_t k = 0; k < padded; ++k) {
      const __m256 p0 = _mm256_loadu_ps(panel + k * kPanel);
      const __m256 p1 = _mm256_loadu_ps(panel + k * kPanel + 8);
      __m256 c = _mm256_broadcast_ss(r0 + k);
      a00 = _mm256_fmadd_ps(c, p0, a00);
      a01 = _mm256_fmadd_ps(c, p1, a01);
      c = _mm256_broadcast_ss(r1 + k);
      a10 = _mm256_fmadd_ps(c, p0, a10);
      a11 = _mm256_fmadd_ps(c, p1, a11);
      c = _mm256_broadcast_ss(r2 + k);
      a20 = _mm256_fmadd_ps(c, p0, a20);
      a21 = _mm256_fmadd_ps(c, p1, a21);
      c = _mm256_broadcast_ss(r3 + k);
      a30 = _mm256_fmadd_ps(c, p0, a30);
      a31 = _mm256_fmadd_ps(c, p1, a31);
    }
    masks[half + 0] = bound_mask(a00, a01, t0, t1, tails[half + 0], f);
    masks[half + 1] = bound_mask(a10, a11, t0, t1, tails[half + 1], f);
    masks[half + 2] = bound_mask(a20, a21, t0, t1, tails[half + 2], f);
    masks[half + 3] = bound_mask(a30, a31, t0, t1, tails[half + 3], f);
  }
}

// Eight candidates at a time: eight accumulators of sixteen lanes.
__attribute__((target("avx512f"))) void bounds_avx512(const float* panel, const float* panel_tails,
                                                     const float* rows, const float* tails,
                                                     size_t padded, float floor, uint32_t* masks) {
  // Named accumulators, so that they stay in registers.
  __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps();
  __m512 a3 = _mm512_setzero_ps(), a4 = _mm512_setzero_ps(), a5 = _mm512_setzero_ps();
  __m512 a6 = _mm512_setzero_ps(), a7 = _mm512_setzero_ps();
  const float* r0 = rows;
  const float* r1 = r0 + padded;
  const float* r2 = r1 + padded;
  const float* r3 = r2 + padded;
  const float* r4 = r3 + padded;
  const float* r5 = r4 + padded;
  const float* r6 = r5 + padded;
  const float* r7 = r6 + padded;
  for (size_t k = 0; k < padded; ++k) {
    const __m512 p = _mm512_loadu_ps(panel + k * kPanel);
    a0 = _mm512_fmadd_ps(_mm512_set1_ps(r0[k]), p, a0);
    a1 = _mm512_fmadd_ps(_mm512_set1_ps(r1[k]), p, a1);
    a2 = _mm512_fmadd_ps(_mm512_set1_ps(r2[k]), p, a2);
    a3 = _mm512_fmadd_ps(_mm512_set1_ps(r3[k]), p, a3);
    a4 = _mm512_fmadd_ps(_mm512_set1_ps(r4[k]), p, a4);
    a5 = _mm512_fmadd_ps(_mm512_set1_ps(r5[k]), p, a5);
    a6 = _mm512_fmadd_ps(_mm512_set1_ps(r6[k]), p, a6);
    a7 = _mm512_fmadd_ps(_mm512_set1_ps(r7[k]), p, a7);
  }
  const __m512 acc[kGroup] = {a0, a1, a2, a3, a4, a5, a6, a7};
  const __m512 t = _mm512_loadu_ps(panel_tails);
  const __m512 f = _mm512_set1_ps(floor);
  for (size_t q = 0; q < kGroup; ++q) {
    const __m512 bound = _mm512_fmadd_ps(_mm512_set1_ps(tails[q]), t, acc[q]);
    // "Not less than": a NaN bound is kept for the comparison.
    masks[q] = _mm512_cmp_ps_mask(bound, f, _CMP_NLT_UQ);
  }
}
#endif

std::atomic<BoundKernelChoice> kernel_choice{BoundKernelChoice::Best};

BoundKernel pick_kernel() {
  const BoundKernelChoice choice = kernel_choice.load(std::memory_order_relaxed);
#if defined(__x86_64__)
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (choice == BoundKernelChoice::Best && __builtin_cpu_supports("avx512f")) return &bounds_avx512;
  if (choice != BoundKernelChoice::Portable && avx2) return &bounds_avx2;
#endif
  return &bounds_generic;
}

// The greedy pass over the candidates of one vector length, in order.
class SameLengthPass {
 public:
  SameLengthPass(size_t length, float threshold)
      : length_(length),
        head_(length >= 64 ? std::min(length, round_up(length / 4, 8)) : length),
        padded_(round_up(head_, 8)),
        threshold_(threshold),
        floor_(threshold - kPruneMargin),
        kernel_(pick_kernel()) {}

  // opener[m.index] = the candidate index of the cluster opener each member
  // joins (its own index when it opens one).
  // Stops early (leaving the rest unassigned) once `stop` is set.
  void run(std::span<const Member> members, std::vector<size_t>& opener, const std::atomic<bool>* stop) {
    for (size_t start = 0; start < members.size(); start += kBlock) {
      if (stop != nullptr && stop->load(std::memory_order_acquire)) return;
      const auto block = members.subspan(start, std::min(kBlock, members.size() - start));
      run_block(block, opener);
    }
  }

 private:
  // The comparison of the plain pass, exactly: candidate first, opener second.
  bool matches(const Member& candidate, const Member& opener) const {
    const float norms = candidate.norm * opener.norm;
    if (norms == 0) return false;
    return dot_product(candidate.data, opener.data, length_) / norms >= threshold_;
  }

  // The unit-length head of `m` into `head` (padded_ floats) and its tail norm.
  float scaled_head(const Member& m, float* head) const {
    const float inverse = 1.0f / m.norm;
    for (size_t k = 0; k < head_; ++k) head[k] = m.data[k] * inverse;
    std::fill(head + head_, head + padded_, 0.0f);
    if (head_ == length_) return 0.0f;
    const float* tail = m.data + head_;
    return std::sqrt(dot_product(tail, tail, length_ - head_)) * inverse;
  }

  void add_bounded_opener(const Member& m) {
    const size_t slot = bounded_.size();
    if (slot % kPanel == 0) {  // a new panel, zero-filled
      panels_.resize(panels_.size() + padded_ * kPanel, 0.0f);
      panel_tails_.resize(panel_tails_.size() + kPanel, 0.0f);
    }
    std::vector<float> head(padded_);
    const float tail = scaled_head(m, head.data());
    float* panel = panels_.data() + (slot / kPanel) * padded_ * kPanel;
    for (size_t k = 0; k < padded_; ++k) panel[k * kPanel + slot % kPanel] = head[k];
    panel_tails_[slot] = tail;
    bounded_.push_back(m);
  }

  // The unit heads and tail norms of a block's Bound members, compact and
  // padded to whole kernel groups; row[j] is member j's row (or npos).
  struct BlockRows {
    std::vector<size_t> row;
    std::vector<size_t> member;  // by row
    std::vector<float> heads;
    std::vector<float> tails;
    size_t groups = 0;
  };

  BlockRows block_rows(std::span<const Member> block) const {
    BlockRows r;
    r.row.assign(block.size(), SIZE_MAX);
    for (size_t j = 0; j < block.size(); ++j) {
      if (block[j].kind != Kind::Bound) continue;
      r.row[j] = r.member.size();
      r.member.push_back(j);
    }
    r.groups = (r.member.size() + kGroup - 1) / kGroup;
    r.heads.assign(r.groups * kGroup * padded_, 0.0f);
    r.tails.assign(r.groups * kGroup, 0.0f);
    for (size_t i = 0; i < r.member.size(); ++i) {
      r.tails[i] = scaled_head(block[r.member[i]], r.heads.data() + i * padded_);
    }
    return r;
  }

  // For each Bound member of the block, the openers among bounded_ whose
  // bound it does not fall below, in opening order.
  std::vector<std::vector<uint32_t>> survivors(std::span<const Member> block, const BlockRows& rows) {
    std::vector<std::vector<uint32_t>> out(block.size());
    if (bounded_.empty() || rows.member.empty()) return out;
    const size_t panels = panels_.size() / (padded_ * kPanel);
    const size_t tasks = (panels + kPanelsPerTask - 1) / kPanelsPerTask;
    // (row, opener) per task, each task in opening order.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> found(tasks);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, tasks, 1), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t task = range.begin(); task < range.end(); ++task) {
        const size_t end = std::min(panels, (task + 1) * kPanelsPerTask);
        for (size_t p = task * kPanelsPerTask; p < end; ++p) {
          const float* panel = panels_.data() + p * padded_ * kPanel;
          const float* panel_tails = panel_tails_.data() + p * kPanel;
          for (size_t g = 0; g < rows.groups; ++g) {
            uint32_t masks[kGroup];
            kernel_(panel, panel_tails, rows.heads.data() + g * kGroup * padded_,
                    rows.tails.data() + g * kGroup, padded_, floor_, masks);
            for (size_t q = 0; q < kGroup; ++q) {
              for (uint32_t m = masks[q]; m != 0; m &= m - 1) {
                const size_t opener = p * kPanel + static_cast<size_t>(__builtin_ctz(m));
                const size_t row = g * kGroup + q;
                if (opener < bounded_.size() && row < rows.member.size()) {
                  found[task].emplace_back(static_cast<uint32_t>(row), static_cast<uint32_t>(opener));
                }
              }
            }
          }
        }
      }
    });
    for (const auto& task : found) {
      for (auto [row, opener] : task) out[rows.member[row]].push_back(opener);
    }
    return out;
  }

  void run_block(std::span<const Member> block, std::vector<size_t>& opener) {
    const BlockRows rows = block_rows(block);
    const std::vector<std::vector<uint32_t>> passed = survivors(block, rows);
    std::vector<size_t> opened_here;  // block positions of this block's openers, in order
    for (size_t j = 0; j < block.size(); ++j) {
      const Member& c = block[j];
      const Member* found = nullptr;
      if (c.kind != Kind::Inert) {
        // Openers from before the block: the bounded ones that survived (or
        // all of them, for a Plain candidate) merged in opening order with
        // the plain ones.
        auto next_bounded = [&, i = size_t{0}]() mutable -> const Member* {
          if (c.kind == Kind::Bound) return i < passed[j].size() ? &bounded_[passed[j][i++]] : nullptr;
          return i < bounded_.size() ? &bounded_[i++] : nullptr;
        };
        const Member* b = next_bounded();
        size_t p = 0;
        while (!found && (b || p < plain_.size())) {
          const Member* o;
          if (b && (p == plain_.size() || b->index < plain_[p].index)) {
            o = b;
            b = next_bounded();
          } else {
            o = &plain_[p++];
          }
          if (matches(c, *o)) found = o;
        }
        // Then the block's own openers, after the same bound where both
        // sides have one.
        for (size_t i = 0; !found && i < opened_here.size(); ++i) {
          const size_t o = opened_here[i];
          if (rows.row[j] != SIZE_MAX && rows.row[o] != SIZE_MAX) {
            const float bound = dot_product(rows.heads.data() + rows.row[j] * padded_,
                                            rows.heads.data() + rows.row[o] * padded_, padded_) +
                                rows.tails[rows.row[j]] * rows.tails[rows.row[o]];
            if (bound < floor_) continue;
          }
          if (matches(c, block[o])) found = &block[o];
        }
      }
      if (found) {
        opener[c.index] = found->index;
        continue;
      }
      opener[c.index] = c.index;
      if (c.kind != Kind::Inert) opened_here.push_back(j);
    }
    for (size_t j : opened_here) {
      if (block[j].kind == Kind::Bound) {
        add_bounded_opener(block[j]);
      } else {
        plain_.push_back(block[j]);
      }
    }
  }

  size_t length_;
  size_t head_;    // components in the bound's head
  size_t padded_;  // head_ rounded up to a multiple of 8
  float threshold_;
  float floor_;  // bounds below this skip the comparison
  BoundKernel kernel_;
  std::vector<Member> bounded_;    // Bound openers, in opening order
  std::vector<float> panels_;      // their unit heads, kPanel per panel, component-major
  std::vector<float> panel_tails_;  // their unit tail norms, by slot
  std::vector<Member> plain_;      // Plain openers, in opening order
};

// The clusters of one vector length, found through an HNSW graph of their
// reference vectors (their openers' unit vectors); a cluster's number is its
// point's number in the graph, so clusters are numbered in opening order.
class ApproximatePass {
 public:
  ApproximatePass(size_t length, float threshold, size_t capacity)
      : length_(length),
        threshold_(threshold),
        graph_(length, std::max<size_t>(capacity, 1), kGraphLinks, kGraphConstruction, kSearchBreadth),
        unit_(length) {}

  // Room for `more` clusters beyond those open now, so that placing that
  // many candidates does not grow the graph one step at a time.
  void reserve(size_t more) { graph_.reserve(graph_.size() + more); }

  // The cluster `c` joins: the earliest-opened one among the nearest found
  // whose reference passes the comparison, else a new one. hnswlib reports
  // failures (memory) by throwing.
  uint32_t place(const Member& c) {
    // In double, so that the extreme norms of Plain members scale safely.
    const double inverse = 1.0 / static_cast<double>(c.norm);
    for (size_t k = 0; k < length_; ++k) unit_[k] = static_cast<float>(c.data[k] * inverse);
    size_t best = SIZE_MAX;
    if (graph_.size() > 0) {
      for (const size_t slot : graph_.nearest(unit_.data(), kNeighbours)) {
        // Both at unit length: the comparison of the plain pass, up to the
        // rounding of the scaling.
        if (slot < best && dot_product(unit_.data(), graph_.point(slot), length_) >= threshold_) best = slot;
      }
    }
    if (best != SIZE_MAX) return static_cast<uint32_t>(best);
    if (graph_.size() == graph_.capacity()) graph_.reserve(std::max<size_t>(2 * graph_.size(), 1024));
    graph_.add(unit_.data());
    return static_cast<uint32_t>(graph_.size() - 1);
  }

 private:
  size_t length_;
  float threshold_;
  UnitVectorGraph graph_;
  std::vector<float> unit_;
};

// A placed candidate whose vector could never match (Inert) is a cluster of
// its own, with no reference vector.
constexpr uint32_t kAlone = UINT32_MAX;
// Share of all placed candidates that may leave before a full pass. The
// reference of a cluster whose opener left still takes new members, as the
// first of them would in a full pass (which opens a cluster there); what a
// full pass mends is a graph mostly of such references.
constexpr uint64_t kLeftBeforeFullPass = 2;  // one in two

// Output keys: a placed candidate's (length, cluster), or the exact pass's
// opener (a candidate index) under the top bit.
constexpr uint64_t kOpenerKey = uint64_t{1} << 63;

}  // namespace

bool set_bound_kernel_for_test(BoundKernelChoice choice) {
  kernel_choice.store(choice, std::memory_order_relaxed);
#if defined(__x86_64__)
  if (choice == BoundKernelChoice::Avx2) {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }
  return true;
#else
  return choice != BoundKernelChoice::Avx2;
#endif
}

struct ClusteringState::Impl {
  struct Placement {
    uint32_t length;
    uint32_t cluster;  // kAlone for a candidate that cannot match
    uint64_t seen;     // the last cycle that listed it
  };

  void reset(float new_threshold) {
    passes.clear();
    placed.clear();
    left = ever = 0;
    threshold = new_threshold;
  }

  // NaN until the first cycle: never equal to a threshold.
  float threshold = std::numeric_limits<float>::quiet_NaN();
  std::map<size_t, std::unique_ptr<ApproximatePass>> passes;  // by vector length
  std::unordered_map<Uuid, Placement, UuidHash> placed;
  uint64_t ever = 0;  // placed since the last full pass
  uint64_t left = 0;  // of those, gone from the candidates since
  uint64_t cycle = 0;
  uint64_t full_passes = 0;
};

ClusteringState::ClusteringState() : impl_(std::make_unique<Impl>()) {}
ClusteringState::~ClusteringState() = default;

size_t ClusteringState::placed_count() const { return impl_->placed.size(); }
uint64_t ClusteringState::full_passes() const { return impl_->full_passes; }

bool ClusteringState::placed(const Uuid& id) const { return impl_->placed.contains(id); }

void ClusteringState::prepare(std::span<const Uuid> candidates, const ConsolidationParams& params) {
  Impl& s = *impl_;
  ++s.cycle;
  if (!(s.threshold == params.similarity_threshold)) {
    s.reset(params.similarity_threshold);
    return;
  }
  if (s.placed.empty()) return;
  for (const Uuid& id : candidates) {
    if (const auto it = s.placed.find(id); it != s.placed.end()) it->second.seen = s.cycle;
  }
  s.left += std::erase_if(s.placed, [&](const auto& entry) { return entry.second.seen != s.cycle; });
  if (s.left * kLeftBeforeFullPass > s.ever) s.reset(params.similarity_threshold);
}

std::vector<std::vector<Uuid>> ClusteringState::cluster(std::span<const SimilarityCandidate> candidates,
                                                        const ConsolidationParams& params) {
  Impl& s = *impl_;
  std::vector<std::vector<Uuid>> clusters;
  if (!(s.threshold == params.similarity_threshold)) s.reset(params.similarity_threshold);
  if (candidates.size() < params.min_group_size) return clusters;
  const auto stopped = [&] { return params.stop != nullptr && params.stop->load(std::memory_order_acquire); };

  // The candidates not placed before, by vector length, each length's in
  // order. Only openers of a candidate's own length can take it.
  std::map<size_t, std::vector<Member>> by_length;
  std::vector<size_t> opener(candidates.size(), SIZE_MAX);  // the exact pass's
  std::vector<size_t> without_vector;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const SimilarityCandidate& candidate = candidates[i];
    if (s.placed.contains(candidate.id)) continue;
    const size_t n = candidate.embedding ? candidate.embedding->size() : 0;
    if (n == 0) {  // opens a cluster of its own, which nothing joins
      without_vector.push_back(i);
      continue;
    }
    const float* data = candidate.embedding->data();
    const float norm = std::sqrt(dot_product(data, data, n));
    Kind kind = Kind::Plain;
    if (!(norm > 0) || !std::isfinite(norm)) {
      kind = Kind::Inert;
    } else if (norm >= kSafeNormMin && norm <= kSafeNormMax) {
      kind = Kind::Bound;
    }
    by_length[n].push_back(Member{i, data, norm, kind});
  }

  for (const auto& [length, members] : by_length) {
    auto pass = s.passes.find(length);
    const bool kept = pass != s.passes.end();
    if (!kept && members.size() < params.approximate_clustering_from) {
      SameLengthPass(length, params.similarity_threshold).run(members, opener, params.stop);
      continue;
    }
    try {
      if (!kept) {
        pass = s.passes.emplace(length, std::make_unique<ApproximatePass>(length, params.similarity_threshold,
                                                                          members.size())).first;
        ++s.full_passes;
      } else {
        pass->second->reserve(members.size());
      }
      for (size_t j = 0; j < members.size(); ++j) {
        if (j % 256 == 0 && stopped()) break;
        const Member& c = members[j];
        const uint32_t cluster = c.kind == Kind::Inert ? kAlone : pass->second->place(c);
        s.placed.insert_or_assign(candidates[c.index].id,
                                  Impl::Placement{static_cast<uint32_t>(length), cluster, s.cycle});
        ++s.ever;
      }
    } catch (const std::exception&) {
      // Out of memory for the graph. Without earlier placements of this
      // length, the exact pass (which needs less) takes them all; with them,
      // their vectors are not at hand, and the next cycle starts over.
      std::erase_if(s.placed, [&](const auto& entry) { return entry.second.length == length; });
      s.passes.erase(length);
      if (kept) {
        s.reset(params.similarity_threshold);
        return clusters;
      }
      SameLengthPass(length, params.similarity_threshold).run(members, opener, params.stop);
    }
  }
  // A stopped pass leaves members unassigned: its clusters mean nothing.
  if (stopped()) return clusters;
  // Kept alongside clustered vectors, so that a later cycle does not look
  // for their vectors again. (A vector one gains later goes unseen until
  // the state starts over.)
  if (!s.passes.empty()) {
    for (const size_t i : without_vector) {
      s.placed.insert_or_assign(candidates[i].id, Impl::Placement{0, kAlone, s.cycle});
      ++s.ever;
    }
  }

  std::unordered_map<uint64_t, size_t> cluster_of;
  for (size_t i = 0; i < candidates.size(); ++i) {
    uint64_t key = kOpenerKey | i;
    if (const auto it = s.placed.find(candidates[i].id); it != s.placed.end()) {
      if (it->second.cluster != kAlone) key = (uint64_t{it->second.length} << 32) | it->second.cluster;
    } else if (opener[i] != SIZE_MAX) {
      key = kOpenerKey | opener[i];
    }
    const auto [at, added] = cluster_of.try_emplace(key, clusters.size());
    if (added) clusters.emplace_back();
    clusters[at->second].push_back(candidates[i].id);
  }
  std::erase_if(clusters, [&](const std::vector<Uuid>& c) { return c.size() < params.min_group_size; });
  return clusters;
}

std::vector<std::vector<Uuid>> cluster_by_similarity(std::span<const SimilarityCandidate> candidates,
                                                     const ConsolidationParams& params) {
  ClusteringState state;
  return state.cluster(candidates, params);
}

}  // namespace nerivo
