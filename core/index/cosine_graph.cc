// The graph library's only user: the index's cosine graph and the
// consolidation's unit-vector graph (declared in memory_index.h).
#include "core/index/cosine_graph.h"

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
#include <limits>

#include "core/index/distance_kernel.h"
#include "core/index/memory_index.h"

namespace nerivo {

namespace {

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

}  // namespace

struct CosineGraph::Impl {
  Impl(size_t dimension, size_t capacity, size_t construction, size_t seed)
      : space(dimension), hnsw(&space, capacity, kLinksPerNode, construction, seed) {
    hnsw.setEf(1);  // the breadth is asked of each search
  }
  Impl(size_t dimension, const std::string& path, size_t capacity, size_t seed)
      : space(dimension), hnsw(&space, path, false, capacity) {
    // Older releases of the library leave these unset when loading. Nothing
    // here is ever marked deleted, so the count is 0.
    hnsw.num_deleted_ = 0;
    hnsw.metric_distance_computations = 0;
    hnsw.metric_hops = 0;
    hnsw.level_generator_.seed(seed);
    hnsw.setEf(1);  // the breadth is asked of each search
  }
  CosineSpace space;  // before hnsw: the graph keeps a pointer to it
  hnswlib::HierarchicalNSW<float> hnsw;
};

CosineGraph::CosineGraph(size_t dimension, size_t capacity, size_t construction_breadth, size_t seed)
    : impl_(std::make_unique<Impl>(dimension, capacity, construction_breadth, seed)) {}

CosineGraph::CosineGraph(size_t dimension, const std::string& path, size_t capacity, size_t seed)
    : impl_(std::make_unique<Impl>(dimension, path, capacity, seed)) {}

CosineGraph::~CosineGraph() = default;

size_t CosineGraph::node_count() const { return static_cast<size_t>(impl_->hnsw.cur_element_count); }

const float* CosineGraph::slots(uint32_t node) const {
  return reinterpret_cast<const float*>(impl_->hnsw.getDataByInternalId(node));
}

size_t CosineGraph::label_of(uint32_t node) const {
  return impl_->hnsw.getExternalLabel(static_cast<hnswlib::tableint>(node));
}

bool CosineGraph::insert(const std::vector<const float*>& points, std::span<const Uuid> new_ids,
                         const std::atomic<bool>& cancelled) {
  hnswlib::HierarchicalNSW<float>& hnsw = impl_->hnsw;
  const size_t first_label = ids.size();
  const size_t first_node = node_count();
  const size_t n = points.size();
  ids.insert(ids.end(), new_ids.begin(), new_ids.end());
  size_t start = 0;
  if (n > 0 && first_node == 0) {
    // The first node alone, so the parallel inserts all find an entry point.
    hnsw.addPoint(points[0], first_label);
    start = 1;
  }
  if (start < n) {
    tbb::parallel_for(tbb::blocked_range<size_t>(start, n),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i != r.end(); ++i) {
                          if (cancelled.load(std::memory_order_relaxed)) return;
                          hnsw.addPoint(points[i], first_label + i);
                        }
                      });
  }
  if (cancelled.load(std::memory_order_relaxed)) return false;
  // Parallel inserts number the nodes in arrival order, not label order.
  nodes.resize(ids.size());
  for (size_t node = first_node; node < node_count(); ++node) {
    nodes[hnsw.getExternalLabel(static_cast<hnswlib::tableint>(node))] =
        static_cast<uint32_t>(node);
  }
  return true;
}

std::vector<std::pair<float, size_t>> CosineGraph::farthest_first(const float* point,
                                                                  size_t wanted) const {
  auto nearest = impl_->hnsw.searchKnn(point, wanted);
  std::vector<std::pair<float, size_t>> ordered;
  ordered.reserve(nearest.size());
  // The queue pops farthest first.
  for (; !nearest.empty(); nearest.pop()) ordered.emplace_back(nearest.top());
  return ordered;
}

void CosineGraph::save(const std::string& path) const {
  // The library's save only reads the graph but is not declared const.
  const_cast<hnswlib::HierarchicalNSW<float>&>(impl_->hnsw).saveIndex(path);
}

uint32_t CosineGraph::library_layout() { return sizeof(hnswlib::HierarchicalNSW<float>); }

// ---- UnitVectorGraph ----

namespace {

// 1 - dot product, with the index's own vectorised dot product (the
// library's inner-product space picks its SIMD width when compiled, which
// for a portable build is the narrowest).
class UnitDotSpace final : public hnswlib::SpaceInterface<float> {
 public:
  explicit UnitDotSpace(size_t dimension) : dimension_(dimension) {}

  size_t get_data_size() override { return dimension_ * sizeof(float); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return &distance; }
  void* get_dist_func_param() override { return &dimension_; }

 private:
  static float distance(const void* a, const void* b, const void* param) {
    return 1 - dot_product(static_cast<const float*>(a), static_cast<const float*>(b),
                           *static_cast<const size_t*>(param));
  }

  size_t dimension_;
};

}  // namespace

struct UnitVectorGraph::Impl {
  Impl(size_t dimension, size_t capacity, size_t links, size_t construction)
      : space(dimension), hnsw(&space, std::max<size_t>(capacity, 1), links, construction) {}
  UnitDotSpace space;
  hnswlib::HierarchicalNSW<float> hnsw;
};

UnitVectorGraph::UnitVectorGraph(size_t dimension, size_t capacity, size_t links,
                                 size_t construction_breadth, size_t search_breadth)
    : impl_(std::make_unique<Impl>(dimension, capacity, links, construction_breadth)) {
  impl_->hnsw.setEf(search_breadth);
}

UnitVectorGraph::~UnitVectorGraph() = default;

size_t UnitVectorGraph::size() const { return static_cast<size_t>(impl_->hnsw.cur_element_count); }

size_t UnitVectorGraph::capacity() const { return impl_->hnsw.max_elements_; }

void UnitVectorGraph::reserve(size_t capacity) {
  if (capacity > this->capacity()) impl_->hnsw.resizeIndex(capacity);
}

void UnitVectorGraph::add(const float* unit) { impl_->hnsw.addPoint(unit, size()); }

const float* UnitVectorGraph::point(size_t number) const {
  return reinterpret_cast<const float*>(
      impl_->hnsw.getDataByInternalId(static_cast<hnswlib::tableint>(number)));
}

std::vector<size_t> UnitVectorGraph::nearest(const float* unit, size_t k) const {
  std::vector<size_t> out;
  if (k == 0 || size() == 0) return out;
  auto found = impl_->hnsw.searchKnn(unit, std::min(k, size()));
  out.reserve(found.size());
  for (; !found.empty(); found.pop()) out.push_back(static_cast<size_t>(found.top().second));
  return out;
}

}  // namespace nerivo
