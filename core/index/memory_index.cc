#include "core/index/memory_index.h"

// The graph's prefetch hints read one link past the end of a node's list:
// harmless in practice, but AddressSanitizer rightly reports it. Sanitized
// builds go without the hints.
#if defined(__SANITIZE_ADDRESS__) && !defined(NO_MANUAL_VECTORIZATION)
#define NO_MANUAL_VECTORIZATION
#endif
// The library defines non-inline functions in its headers: include it from
// this file only.
#include <hnswlib/hnswlib.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

namespace nerivo {

namespace {

// Eight lanes, two accumulators: enough independent work for the compiler to
// keep SIMD units busy without -ffast-math (which it would need to reorder a
// plain scalar sum). The AVX2 clone, picked at load time where the CPU has
// it, adds in the same order, so both give bit-identical results.
typedef float Lanes __attribute__((vector_size(32)));

__attribute__((target_clones("avx2", "default"))) float dot(const float* a, const float* b, size_t n) {
  Lanes acc0 = {}, acc1 = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Lanes x0, y0, x1, y1;
    std::memcpy(&x0, a + i, sizeof x0);
    std::memcpy(&y0, b + i, sizeof y0);
    std::memcpy(&x1, a + i + 8, sizeof x1);
    std::memcpy(&y1, b + i + 8, sizeof y1);
    acc0 += x0 * y0;
    acc1 += x1 * y1;
  }
  const Lanes acc = acc0 + acc1;
  float sum = 0;
  for (int lane = 0; lane < 8; ++lane) sum += acc[lane];
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// The graph's view of the cosine distance. Each point is [norm, v0..vn-1].
// A NaN distance (from NaN or overflowing components) would break the
// ordering of the graph's candidate heaps, so it becomes +infinity: such a
// node is never preferred, and its result is dropped as not finite.
class CosineSpace final : public hnswlib::SpaceInterface<float> {
 public:
  explicit CosineSpace(size_t dimension) : dimension_(dimension) {}

  size_t get_data_size() override { return (dimension_ + 1) * sizeof(float); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return &distance; }
  void* get_dist_func_param() override { return &dimension_; }

 private:
  static float distance(const void* a, const void* b, const void* param) {
    const auto* x = static_cast<const float*>(a);
    const auto* y = static_cast<const float*>(b);
    const size_t n = *static_cast<const size_t*>(param);
    const float d = cosine_distance(x + 1, x[0], y + 1, y[0], n);
    return std::isnan(d) ? std::numeric_limits<float>::infinity() : d;
  }

  size_t dimension_;
};

// Connections per node; the library's customary default, which keeps links
// small next to 384 or more floats per vector.
constexpr size_t kLinksPerNode = 16;
constexpr size_t kMinGraphSearchBreadth = 400;

void write_line_to_stderr(const std::string& line) {
  // One write per line, so concurrent warnings do not interleave mid-line.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool more_similar(const MemoryIndex::Hit& a, const MemoryIndex::Hit& b) {
  return a.similarity > b.similarity;
}

void keep_most_similar(std::vector<MemoryIndex::Hit>& hits, size_t k) {
  if (hits.size() > k) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(k), hits.end(),
                      more_similar);
    hits.resize(k);
  } else {
    std::sort(hits.begin(), hits.end(), more_similar);
  }
}

}  // namespace

float cosine_distance(const float* a, float norm_a, const float* b, float norm_b, size_t n) {
  const float norms = norm_a * norm_b;
  if (norms == 0) return 1;
  return 1 - dot(a, b, n) / norms;
}

float euclidean_norm(std::span<const float> v) { return std::sqrt(dot(v.data(), v.data(), v.size())); }

float dot_product(const float* a, const float* b, size_t n) { return dot(a, b, n); }

IndexEntry::IndexEntry(std::span<const float> vector) : slots_(vector.size() + 1) {
  slots_[0] = euclidean_norm(vector);
  std::copy(vector.begin(), vector.end(), slots_.begin() + 1);
}

struct MemoryIndex::Graph {
  Graph(size_t dimension, size_t capacity, size_t seed)
      : space(dimension), hnsw(&space, capacity, kLinksPerNode, kEfConstruction, seed) {}

  const float* slots(uint32_t node) const {
    return reinterpret_cast<const float*>(hnsw.getDataByInternalId(node));
  }

  CosineSpace space;  // before hnsw: the graph keeps a pointer to it
  hnswlib::HierarchicalNSW<float> hnsw;
  std::vector<Uuid> ids;  // label -> memory id
};

MemoryIndex::MemoryIndex() : MemoryIndex(&std::chrono::steady_clock::now) {}

MemoryIndex::MemoryIndex(MonotonicClock clock) : clock_(std::move(clock)) {}

MemoryIndex::~MemoryIndex() = default;

void MemoryIndex::add(const Uuid& id, std::span<const float> vector) {
  if (vector.empty()) return;
  IndexEntry entry(vector);

  std::unique_lock lock(mutex_);
  if (!dimension_) {
    dimension_ = vector.size();
  } else if (vector.size() != *dimension_) {
    write_line_to_stderr("nerivo: rejected an embedding of dimension " +
                         std::to_string(vector.size()) + " for memory " + id.to_string() +
                         " — this index holds " + std::to_string(*dimension_) +
                         "-dim vectors. Mixing embedding models destroys recall; re-embed the "
                         "store with one model, or open a separate index.\n");
    return;
  }
  // A replaced vector is not a removal: the graph node it leaves behind is
  // filtered out of results like a removed one, but does not count towards
  // staleness.
  indexed_.erase(id);
  pending_.insert_or_assign(id, std::move(entry));
}

void MemoryIndex::remove(const Uuid& id) {
  std::unique_lock lock(mutex_);
  if (pending_.erase(id) > 0) return;
  if (indexed_.erase(id) > 0) ++deleted_since_build_;
}

MemoryIndex::Plan MemoryIndex::plan_search(size_t query_length) const {
  const size_t total = indexed_.size() + pending_.size();
  if (total == 0) return Plan::Nothing;
  if (dimension_ && query_length != 0 && query_length != *dimension_) {
    write_line_to_stderr("nerivo: query embedding has dimension " + std::to_string(query_length) +
                         " but the index holds " + std::to_string(*dimension_) +
                         "-dim vectors — skipping vector search (keyword/FTS only). Use the same "
                         "embedding model for queries and storage.\n");
    return Plan::Nothing;
  }
  if (total < kMinGraphSize) return Plan::Exact;
  if (!graph_) return Plan::Rebuild;

  // Small graphs tolerate more pending vectors: rebuilding them often costs
  // more than scanning what is pending.
  const float pending_ratio = total < 5000 ? std::max(kPendingRatio, 0.5f) : kPendingRatio;
  const float built = static_cast<float>(size_at_build_);
  const bool stale = static_cast<float>(deleted_since_build_) > kDeletedRatio * built ||
                     static_cast<float>(pending_.size()) > pending_ratio * built;
  if (stale) {
    const auto elapsed = clock_() - last_build_;
    const auto whole_seconds = elapsed.count() < 0
                                   ? std::chrono::seconds(0)
                                   : std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    if (whole_seconds >= kMinRebuildInterval) return Plan::Rebuild;
  }
  return Plan::Graph;
}

std::vector<MemoryIndex::Hit> MemoryIndex::search(std::span<const float> query, size_t k) {
  const float query_norm = euclidean_norm(query);
  auto run = [&](Plan plan) -> std::vector<Hit> {
    switch (plan) {
      case Plan::Exact:
        return exact_scan(query, query_norm, k);
      case Plan::Graph:
        return graph_search(query, query_norm, k);
      case Plan::Nothing:
      case Plan::Rebuild:
        break;
    }
    return {};
  };

  {
    std::shared_lock lock(mutex_);
    const Plan plan = plan_search(query.size());
    if (plan != Plan::Rebuild) return run(plan);
  }
  std::unique_lock lock(mutex_);
  // Decide again: while no lock was held another search may have rebuilt,
  // and two back-to-back rebuilds of a large graph would waste seconds.
  Plan plan = plan_search(query.size());
  if (plan == Plan::Rebuild) {
    rebuild();
    plan = Plan::Graph;
  }
  return run(plan);
}

std::vector<MemoryIndex::Hit> MemoryIndex::exact_scan(std::span<const float> query,
                                                      float query_norm, size_t k) const {
  if (query_norm == 0) return {};
  const size_t n = std::min(query.size(), *dimension_);
  std::vector<Hit> hits;
  hits.reserve(indexed_.size() + pending_.size());
  auto consider = [&](const Uuid& id, const float* slots) {
    if (slots[0] == 0) return;
    const float similarity = 1 - cosine_distance(query.data(), query_norm, slots + 1, slots[0], n);
    if (std::isfinite(similarity)) hits.push_back({id, similarity});
  };
  for (const auto& [id, node] : indexed_) consider(id, graph_->slots(node));
  for (const auto& [id, entry] : pending_) consider(id, entry.slots());
  keep_most_similar(hits, k);
  return hits;
}

std::vector<MemoryIndex::Hit> MemoryIndex::graph_search(std::span<const float> query,
                                                        float query_norm, size_t k) const {
  const size_t dimension = *dimension_;
  // The query in the graph's point layout. An empty query stays all zeros,
  // so its distance to every node is 1.
  std::vector<float> point(dimension + 1, 0.0f);
  point[0] = query_norm;
  std::copy_n(query.begin(), std::min(query.size(), dimension), point.begin() + 1);

  std::vector<Hit> hits;
  // Asking for more than the graph holds only widens the search.
  const size_t wanted = std::min(k, graph_->ids.size());
  if (wanted > 0) {
    auto nearest = graph_->hnsw.searchKnn(point.data(), wanted);
    hits.reserve(nearest.size());
    for (; !nearest.empty(); nearest.pop()) {
      const auto [distance, label] = nearest.top();
      const Uuid& id = graph_->ids[label];
      const float similarity = 1 - distance;
      // Ids removed or replaced since the build are dropped, not replaced.
      if (std::isfinite(similarity) && indexed_.contains(id)) hits.push_back({id, similarity});
    }
  }

  if (!pending_.empty() && query_norm != 0) {
    std::vector<Hit> recent;
    recent.reserve(pending_.size());
    for (const auto& [id, entry] : pending_) {
      if (entry.norm() == 0) continue;
      const float similarity =
          1 - cosine_distance(point.data() + 1, query_norm, entry.slots() + 1, entry.norm(), dimension);
      if (std::isfinite(similarity)) recent.push_back({id, similarity});
    }
    keep_most_similar(recent, k);
    hits.insert(hits.end(), recent.begin(), recent.end());
  }

  std::sort(hits.begin(), hits.end(), more_similar);
  hits.erase(std::unique(hits.begin(), hits.end(),
                         [](const Hit& a, const Hit& b) { return a.id == b.id; }),
             hits.end());
  if (hits.size() > k) hits.resize(k);
  return hits;
}

void MemoryIndex::rebuild() {
  const size_t dimension = *dimension_;
  const size_t n = indexed_.size() + pending_.size();

  // Every vector, whether it lives in the old graph or in pending, is copied
  // into the new graph; the old one is freed only once the new one is ready.
  std::vector<Uuid> ids;
  std::vector<const float*> points;
  ids.reserve(n);
  points.reserve(n);
  for (const auto& [id, node] : indexed_) {
    ids.push_back(id);
    points.push_back(graph_->slots(node));
  }
  for (const auto& [id, entry] : pending_) {
    ids.push_back(id);
    points.push_back(entry.slots());
  }

  uint64_t seed;
  const Uuid random = Uuid::new_v4();
  std::memcpy(&seed, random.bytes.data(), sizeof seed);
  auto graph = std::make_unique<Graph>(dimension, n, static_cast<size_t>(seed));
  graph->hnsw.setEf(std::max(kEfSearch, kMinGraphSearchBreadth));
  if (n > 0) {
    // The first node alone, so the parallel inserts all find an entry point.
    graph->hnsw.addPoint(points[0], 0);
    tbb::parallel_for(tbb::blocked_range<size_t>(1, n), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t label = r.begin(); label != r.end(); ++label) {
        graph->hnsw.addPoint(points[label], label);
      }
    });
  }

  // Parallel inserts number the nodes in arrival order, not label order.
  std::unordered_map<Uuid, uint32_t, UuidHash> indexed;
  indexed.reserve(n);
  for (uint32_t node = 0; node < n; ++node) {
    indexed.emplace(ids[graph->hnsw.getExternalLabel(node)], node);
  }
  graph->ids = std::move(ids);

  indexed_.swap(indexed);
  pending_.clear();
  graph_ = std::move(graph);
  deleted_since_build_ = 0;
  size_at_build_ = n;
  last_build_ = clock_();
  ++builds_;
}

MemoryIndex::Stats MemoryIndex::stats() const {
  std::shared_lock lock(mutex_);
  return {dimension_, indexed_.size(), pending_.size(), graph_ != nullptr,
          builds_,    deleted_since_build_, size_at_build_};
}

}  // namespace nerivo
