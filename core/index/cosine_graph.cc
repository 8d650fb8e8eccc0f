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
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <stdexcept>

#include "core/index/distance_kernel.h"
#include "core/index/memory_index.h"
#include "core/model/embedding_blob.h"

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
  Impl(size_t dimension, size_t capacity, size_t links, size_t construction, size_t seed)
      : space(dimension), hnsw(&space, capacity, links, construction, seed) {
    hnsw.setEf(1);  // the breadth is asked of each search
  }
  CosineSpace space;  // before hnsw: the graph keeps a pointer to it
  hnswlib::HierarchicalNSW<float> hnsw;
};

namespace {

// The saved graph: a header, then per node its label, its bottom-layer
// links, its top layer and its vector in the store's 8-bit form; then the
// upper-layer links of every node that has any, in node order. Integers are
// in this machine's byte order (the file is a local cache, checked by the
// ids file's hash before it is read).
constexpr char kGraphMagic[8] = {'n', 'r', 'v', 'l', 'i', 'n', 'k', 's'};
struct GraphFileHeader {
  char magic[8];
  uint64_t nodes;
  uint64_t dimension;
  uint64_t links;         // M
  uint64_t construction;  // ef_construction
  int64_t top_layer;
  uint64_t entry;
};
// Deeper than any graph this size grows (a node reaches layer L with
// probability 16^-L), and small enough to bound what a damaged file asks for.
constexpr uint64_t kMaxLayer = 32;
constexpr uint64_t kMaxLinks = 1024;

using LinkCount = hnswlib::linklistsizeint;
using NodeId = hnswlib::tableint;

void read_exact(std::ifstream& in, void* out, size_t bytes) {
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(bytes));
  if (!in || static_cast<size_t>(in.gcount()) != bytes) throw std::runtime_error("saved graph: short read");
}

// Whether a link list (count, then that many node numbers) fits the graph:
// at most `most` links, each to a node that reaches `layer`.
bool links_fit(const char* list, size_t most, size_t layer, const std::vector<int>& layers) {
  LinkCount count;
  std::memcpy(&count, list, sizeof count);
  if (count > most) return false;  // also catches the library's deleted mark
  for (size_t i = 0; i < count; ++i) {
    NodeId to;
    std::memcpy(&to, list + sizeof(LinkCount) + i * sizeof(NodeId), sizeof to);
    if (to >= layers.size() || static_cast<size_t>(layers[to]) < layer) return false;
  }
  return true;
}

}  // namespace

CosineGraph::CosineGraph(size_t dimension, size_t capacity, size_t construction_breadth, size_t seed)
    : impl_(std::make_unique<Impl>(dimension, capacity, kLinksPerNode, construction_breadth, seed)) {}

CosineGraph::CosineGraph(size_t dimension, const std::string& path, size_t capacity, size_t seed) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("saved graph: cannot open");
  GraphFileHeader header{};
  read_exact(in, &header, sizeof header);
  if (std::memcmp(header.magic, kGraphMagic, sizeof kGraphMagic) != 0 || header.dimension != dimension ||
      header.nodes == 0 || header.nodes >= std::numeric_limits<NodeId>::max() || header.links < 2 ||
      header.links > kMaxLinks || header.construction == 0 || header.construction > 100 * kMaxLinks ||
      header.top_layer < 0 || static_cast<uint64_t>(header.top_layer) > kMaxLayer ||
      header.entry >= header.nodes)
    throw std::runtime_error("saved graph: bad header");
  const size_t nodes = header.nodes;
  impl_ = std::make_unique<Impl>(dimension, std::max(capacity, nodes), header.links, header.construction, seed);
  auto& hnsw = impl_->hnsw;
  const size_t vector_bytes = encoded_embedding_size(dimension);
  std::string encoded(vector_bytes, '\0');
  std::vector<int> layers(nodes, 0);
  std::vector<uint8_t> seen(nodes, 0);
  for (size_t node = 0; node < nodes; ++node) {
    char* element = hnsw.data_level0_memory_ + node * hnsw.size_data_per_element_;
    hnswlib::labeltype label;
    read_exact(in, &label, sizeof label);
    if (label >= nodes || seen[label]) throw std::runtime_error("saved graph: bad label");
    seen[label] = 1;
    std::memcpy(element + hnsw.label_offset_, &label, sizeof label);
    read_exact(in, element + hnsw.offsetLevel0_, hnsw.size_links_level0_);
    uint8_t top;
    read_exact(in, &top, sizeof top);
    if (top > header.top_layer) throw std::runtime_error("saved graph: bad layer");
    layers[node] = top;
    read_exact(in, encoded.data(), vector_bytes);
    const Embedding vector = decode_embedding_blob(encoded);
    if (vector.size() != dimension) throw std::runtime_error("saved graph: bad vector");
    auto* slots = reinterpret_cast<float*>(element + hnsw.offsetData_);
    slots[0] = euclidean_norm(vector);
    std::copy(vector.begin(), vector.end(), slots + 1);
  }
  if (layers[header.entry] != header.top_layer) throw std::runtime_error("saved graph: bad entry");
  std::vector<std::string> upper(nodes);
  for (size_t node = 0; node < nodes; ++node) {
    const char* element = hnsw.data_level0_memory_ + node * hnsw.size_data_per_element_;
    if (!links_fit(element + hnsw.offsetLevel0_, hnsw.maxM0_, 0, layers))
      throw std::runtime_error("saved graph: bad links");
    if (layers[node] == 0) continue;
    upper[node].resize(hnsw.size_links_per_element_ * static_cast<size_t>(layers[node]));
    read_exact(in, upper[node].data(), upper[node].size());
    for (int layer = 1; layer <= layers[node]; ++layer) {
      const char* list = upper[node].data() + (layer - 1) * hnsw.size_links_per_element_;
      if (!links_fit(list, hnsw.maxM_, static_cast<size_t>(layer), layers))
        throw std::runtime_error("saved graph: bad links");
    }
  }
  if (in.peek() != std::ifstream::traits_type::eof()) throw std::runtime_error("saved graph: trailing bytes");

  // Committed in an order the library's destructor can always undo: a node
  // owns an upper list only once its layer says so.
  hnsw.cur_element_count = nodes;
  for (size_t node = 0; node < nodes; ++node) {
    hnsw.element_levels_[node] = 0;
    hnsw.linkLists_[node] = nullptr;
  }
  for (size_t node = 0; node < nodes; ++node) {
    if (layers[node] == 0) continue;
    char* list = static_cast<char*>(std::malloc(upper[node].size()));
    if (list == nullptr) throw std::bad_alloc();
    std::memcpy(list, upper[node].data(), upper[node].size());
    hnsw.linkLists_[node] = list;
    hnsw.element_levels_[node] = layers[node];
  }
  hnsw.label_lookup_.reserve(nodes);
  for (size_t node = 0; node < nodes; ++node) {
    hnsw.label_lookup_[hnsw.getExternalLabel(static_cast<NodeId>(node))] = static_cast<NodeId>(node);
  }
  hnsw.maxlevel_ = static_cast<int>(header.top_layer);
  hnsw.enterpoint_node_ = static_cast<NodeId>(header.entry);
}

CosineGraph::CosineGraph(const CosineGraph& from, size_t capacity, size_t seed) : ids(from.ids), nodes(from.nodes) {
  const auto& source = from.impl_->hnsw;
  const size_t count = source.cur_element_count;
  impl_ = std::make_unique<Impl>(*static_cast<const size_t*>(from.impl_->space.get_dist_func_param()),
                                 std::max(capacity, count), source.M_, source.ef_construction_, seed);
  auto& hnsw = impl_->hnsw;
  std::memcpy(hnsw.data_level0_memory_, source.data_level0_memory_, count * source.size_data_per_element_);
  hnsw.cur_element_count = count;
  for (size_t node = 0; node < count; ++node) {
    hnsw.element_levels_[node] = 0;
    hnsw.linkLists_[node] = nullptr;
  }
  for (size_t node = 0; node < count; ++node) {
    const int layers = source.element_levels_[node];
    if (layers == 0) continue;
    const size_t bytes = source.size_links_per_element_ * static_cast<size_t>(layers);
    char* list = static_cast<char*>(std::malloc(bytes));
    if (list == nullptr) throw std::bad_alloc();
    std::memcpy(list, source.linkLists_[node], bytes);
    hnsw.linkLists_[node] = list;
    hnsw.element_levels_[node] = layers;
  }
  hnsw.label_lookup_ = source.label_lookup_;
  hnsw.maxlevel_ = source.maxlevel_;
  hnsw.enterpoint_node_ = source.enterpoint_node_;
}

CosineGraph::~CosineGraph() = default;

size_t CosineGraph::node_count() const { return static_cast<size_t>(impl_->hnsw.cur_element_count); }

const float* CosineGraph::slots(uint32_t node) const {
  return reinterpret_cast<const float*>(impl_->hnsw.getDataByInternalId(node));
}

void CosineGraph::set_vector(uint32_t node, std::span<const float> vector) {
  auto* slots = reinterpret_cast<float*>(impl_->hnsw.getDataByInternalId(node));
  slots[0] = euclidean_norm(vector);
  std::copy(vector.begin(), vector.end(), slots + 1);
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
  const auto& hnsw = impl_->hnsw;
  const size_t dimension = *static_cast<const size_t*>(impl_->space.get_dist_func_param());
  GraphFileHeader header{};
  std::memcpy(header.magic, kGraphMagic, sizeof kGraphMagic);
  header.nodes = hnsw.cur_element_count;
  header.dimension = dimension;
  header.links = hnsw.M_;
  header.construction = hnsw.ef_construction_;
  header.top_layer = hnsw.maxlevel_;
  header.entry = hnsw.enterpoint_node_;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(&header), sizeof header);
  for (size_t node = 0; node < header.nodes; ++node) {
    const char* element = hnsw.data_level0_memory_ + node * hnsw.size_data_per_element_;
    out.write(element + hnsw.label_offset_, sizeof(hnswlib::labeltype));
    out.write(element + hnsw.offsetLevel0_, static_cast<std::streamsize>(hnsw.size_links_level0_));
    const auto top = static_cast<uint8_t>(hnsw.element_levels_[node]);
    out.write(reinterpret_cast<const char*>(&top), sizeof top);
    const auto* slots = reinterpret_cast<const float*>(element + hnsw.offsetData_);
    const std::string encoded = encode_embedding_blob({slots + 1, dimension});
    out.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
  }
  for (size_t node = 0; node < header.nodes; ++node) {
    const int layers = hnsw.element_levels_[node];
    if (layers > 0)
      out.write(hnsw.linkLists_[node],
                static_cast<std::streamsize>(hnsw.size_links_per_element_ * static_cast<size_t>(layers)));
  }
  out.close();
  if (out.fail()) throw std::runtime_error("saved graph: write failed");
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
