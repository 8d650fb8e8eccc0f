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
#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>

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
  // An empty graph with room for `capacity` nodes.
  Graph(size_t dimension, size_t capacity, size_t seed)
      : space(dimension), hnsw(&space, capacity, kLinksPerNode, kEfConstruction, seed) {
    hnsw.setEf(1);  // the breadth is asked of each search
  }

  // The graph saved at `path`, with room for `capacity` nodes; throws when
  // the file cannot be read back whole.
  Graph(size_t dimension, const std::string& path, size_t capacity, size_t seed)
      : space(dimension), hnsw(&space, path, false, capacity) {
    // Older releases of the library leave these unset when loading. Nothing
    // here is ever marked deleted, so the count is 0.
    hnsw.num_deleted_ = 0;
    hnsw.metric_distance_computations = 0;
    hnsw.metric_hops = 0;
    hnsw.level_generator_.seed(seed);
    hnsw.setEf(1);  // the breadth is asked of each search
  }

  size_t node_count() const { return static_cast<size_t>(hnsw.cur_element_count); }

  const float* slots(uint32_t node) const {
    return reinterpret_cast<const float*>(hnsw.getDataByInternalId(node));
  }

  // Inserts points[i] for new_ids[i], in parallel on the TBB pool. Returns
  // false when cancelled part way; the graph is then incomplete.
  bool insert(const std::vector<const float*>& points, std::span<const Uuid> new_ids,
              const std::atomic<bool>& cancelled) {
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

  CosineSpace space;  // before hnsw: the graph keeps a pointer to it
  hnswlib::HierarchicalNSW<float> hnsw;
  std::vector<Uuid> ids;         // label -> memory id
  std::vector<uint32_t> nodes;   // label -> node
};

// What a build starts from, taken under the shared lock.
struct MemoryIndex::Snapshot {
  Work work = Work::None;
  size_t dimension = 0;
  std::shared_ptr<const Graph> graph;
  std::vector<std::pair<Uuid, uint32_t>> indexed;  // node in `graph`
  std::vector<Uuid> pending_ids;
  std::vector<Entry> pending;
  uint64_t deleted_since_build = 0;
  uint64_t erasures = 0;
};

namespace {

size_t random_seed() {
  uint64_t seed;
  const Uuid random = Uuid::new_v4();
  std::memcpy(&seed, random.bytes.data(), sizeof seed);
  return static_cast<size_t>(seed);
}

// A file in the temporary directory, removed when this goes out of scope.
class TemporaryFile {
 public:
  TemporaryFile()
      : path_(std::filesystem::temp_directory_path() /
              ("nerivo-graph-" + Uuid::new_v4().to_string())) {}
  ~TemporaryFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// ---- The saved graph ----
//
// `path` holds the graph in the library's own format; `path`.ids says what
// it holds: a header, then per label the memory id and whether that node
// held the id's current vector when saved, then a hash of all of it. The
// header pins the graph file by size and hash, so a graph file that is
// truncated, replaced or half written by another process fails the check
// before the library parses a byte of it.

constexpr char kSavedMagic[8] = {'n', 'r', 'v', 'g', 'r', 'a', 'p', 'h'};
constexpr uint32_t kSavedFormat = 1;

struct SavedHeader {
  char magic[8];
  uint32_t format;
  // The library's object size: a cheap stand-in for its version, whose file
  // layout might differ.
  uint32_t layout;
  uint64_t dimension;
  uint64_t labels;
  uint64_t graph_bytes;
  uint64_t graph_hash;
};
constexpr size_t kSavedEntryBytes = 17;  // id, live flag

// Size and XXH3 hash of a whole file; nullopt when it cannot be read.
std::optional<std::pair<uint64_t, uint64_t>> hash_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                 &XXH3_freeState);
  if (!state || XXH3_64bits_reset(state.get()) != XXH_OK) return std::nullopt;
  std::vector<char> buffer(1 << 20);
  uint64_t size = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    XXH3_64bits_update(state.get(), buffer.data(), got);
    size += got;
  }
  if (in.bad()) return std::nullopt;
  return std::pair{size, XXH3_64bits_digest(state.get())};
}

bool write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

std::optional<std::string> read_small_file(const std::string& path, size_t max_bytes) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > max_bytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  if (!in || static_cast<size_t>(in.gcount()) != size) return std::nullopt;
  return bytes;
}

// Whether a graph node holds the vector the store gave back for its id. The
// store keeps vectors quantised to 8 bits, so a vector that went into the
// graph as the caller gave it (before it was stored) lies within one step of
// what reads back; one that was read back matches exactly.
bool holds_stored_vector(const float* slots, std::span<const float> stored) {
  const auto [lo, hi] = std::minmax_element(stored.begin(), stored.end());
  const float step = (*hi - *lo) / 255.0f * 1.01f + 1e-6f;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (!(std::fabs(slots[i + 1] - stored[i]) <= step)) return false;  // NaN fails too
  }
  return true;
}

}  // namespace

MemoryIndex::MemoryIndex() : MemoryIndex(&std::chrono::steady_clock::now) {}

MemoryIndex::MemoryIndex(MonotonicClock clock, BuildGate gate)
    : clock_(std::move(clock)), gate_(std::move(gate)) {}

MemoryIndex::~MemoryIndex() {
  cancelled_.store(true, std::memory_order_release);
  std::lock_guard guard(thread_mutex_);
  if (worker_.joinable()) worker_.join();
}

void MemoryIndex::add_locked(const Uuid& id, std::span<const float> vector, Entry entry) {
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
  // skipped by searches like a removed one, but does not count towards
  // staleness.
  indexed_.erase(id);
  pending_.insert_or_assign(id, std::move(entry));
  if (tracking_.load(std::memory_order_relaxed)) touched_.insert(id);
}

void MemoryIndex::add(const Uuid& id, std::span<const float> vector) {
  if (vector.empty()) return;
  auto entry = std::make_shared<const IndexEntry>(vector);
  std::unique_lock lock(mutex_);
  add_locked(id, vector, std::move(entry));
}

void MemoryIndex::add_many(std::span<const NewVector> vectors) {
  // Norms and copies outside the lock, in parallel: searches go on
  // meanwhile, and for a warm-up this is most of the work.
  std::vector<Entry> entries(vectors.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, vectors.size(), 256),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t i = r.begin(); i != r.end(); ++i) {
                        if (!vectors[i].vector.empty()) {
                          entries[i] = std::make_shared<const IndexEntry>(vectors[i].vector);
                        }
                      }
                    });
  std::unique_lock lock(mutex_);
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (entries[i]) add_locked(vectors[i].id, vectors[i].vector, std::move(entries[i]));
  }
}

void MemoryIndex::remove(const Uuid& id) {
  std::unique_lock lock(mutex_);
  if (pending_.erase(id) > 0) {
    // Not a removal from the graph unless a running build is putting it there.
  } else if (indexed_.erase(id) > 0) {
    ++deleted_since_build_;
  } else {
    return;
  }
  if (tracking_.load(std::memory_order_relaxed)) touched_.insert(id);
}

void MemoryIndex::erase(const Uuid& id) {
  remove(id);
  std::string path;
  {
    std::unique_lock lock(mutex_);
    ++erasures_;
    path = graph_file_;
  }
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  std::filesystem::remove(path + ".ids", ignored);
}

const float* MemoryIndex::held_slots(const Uuid& id) const {
  if (const auto pending = pending_.find(id); pending != pending_.end()) return pending->second->slots();
  if (const auto indexed = indexed_.find(id); indexed != indexed_.end() && graph_)
    return graph_->slots(indexed->second);
  return nullptr;
}

void MemoryIndex::follow_locked(const NewVector& change) {
  if (change.vector.empty()) {
    if (pending_.erase(change.id) > 0) {
    } else if (indexed_.erase(change.id) > 0) {
      ++deleted_since_build_;
    } else {
      return;
    }
    if (tracking_.load(std::memory_order_relaxed)) touched_.insert(change.id);
    return;
  }
  // Our own writes come back through the store too: a vector held already
  // (as given, or as the store gave it back) stays where it is, so that
  // following another process never turns graph nodes stale for nothing.
  if (dimension_ && *dimension_ == change.vector.size()) {
    if (const float* held = held_slots(change.id); held && holds_stored_vector(held, change.vector))
      return;
  }
  add_locked(change.id, change.vector, std::make_shared<const IndexEntry>(change.vector));
}

void MemoryIndex::follow(std::span<const NewVector> changes) {
  std::unique_lock lock(mutex_);
  for (const NewVector& change : changes) follow_locked(change);
}

void MemoryIndex::follow_all(std::span<const NewVector> stored) {
  std::unique_lock lock(mutex_);
  std::unordered_set<Uuid, UuidHash> kept;
  kept.reserve(stored.size());
  for (const NewVector& vector : stored) {
    if (vector.vector.empty()) continue;
    kept.insert(vector.id);
    follow_locked(vector);
  }
  std::vector<Uuid> gone;
  for (const auto& [id, entry] : pending_) {
    if (!kept.contains(id)) gone.push_back(id);
  }
  for (const auto& [id, node] : indexed_) {
    if (!kept.contains(id)) gone.push_back(id);
  }
  for (const Uuid& id : gone) follow_locked(NewVector{id, {}});
}

bool MemoryIndex::query_fits(size_t query_length) const {
  if (dimension_ && query_length != 0 && query_length != *dimension_) {
    write_line_to_stderr("nerivo: query embedding has dimension " + std::to_string(query_length) +
                         " but the index holds " + std::to_string(*dimension_) +
                         "-dim vectors — skipping vector search (keyword/FTS only). Use the same "
                         "embedding model for queries and storage.\n");
    return false;
  }
  return true;
}

MemoryIndex::Work MemoryIndex::due_work() const {
  const size_t total = indexed_.size() + pending_.size();
  if (total < kMinGraphSize) return Work::None;
  bool soon_enough = !attempted_;
  if (!soon_enough) {
    const auto elapsed = clock_() - last_build_;
    const auto whole_seconds = elapsed.count() < 0
                                   ? std::chrono::seconds(0)
                                   : std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    soon_enough = whole_seconds >= kMinRebuildInterval;
  }
  if (!graph_) return soon_enough ? Work::Rebuild : Work::None;

  // Small graphs tolerate more pending vectors: growing them often costs
  // more than scanning what is pending.
  const float pending_ratio = total < 5000 ? std::max(kPendingRatio, 0.5f) : kPendingRatio;
  const float built = static_cast<float>(size_at_build_);
  if (static_cast<float>(deleted_since_build_) > kDeletedRatio * built) {
    return soon_enough ? Work::Rebuild : Work::None;
  }
  if (static_cast<float>(pending_.size()) > pending_ratio * built) {
    return soon_enough ? Work::Grow : Work::None;
  }
  return Work::None;
}

std::vector<MemoryIndex::Hit> MemoryIndex::search(std::span<const float> query, size_t k) {
  const float query_norm = euclidean_norm(query);
  std::vector<Hit> hits;
  bool start = false;
  {
    std::shared_lock lock(mutex_);
    const size_t total = indexed_.size() + pending_.size();
    if (total == 0 || !query_fits(query.size())) return {};
    // Until there is a graph, everything is scanned exactly: slower than the
    // graph, never less accurate.
    hits = total < kMinGraphSize || !graph_ ? exact_scan(query, query_norm, k)
                                            : graph_search(query, query_norm, k);
    start = !building_.load(std::memory_order_acquire) && due_work() != Work::None;
  }
  if (start) start_build();
  return hits;
}

std::vector<MemoryIndex::Hit> MemoryIndex::search_among(std::span<const float> query, size_t k,
                                                        std::span<const Uuid> ids) {
  const float query_norm = euclidean_norm(query);
  std::shared_lock lock(mutex_);
  if (ids.empty() || query_norm == 0 || !dimension_ || !query_fits(query.size())) return {};
  const size_t n = std::min(query.size(), *dimension_);
  std::vector<Hit> hits;
  hits.reserve(ids.size());
  for (const Uuid& id : ids) {
    const float* slots = nullptr;
    if (auto p = pending_.find(id); p != pending_.end()) {
      slots = p->second->slots();
    } else if (auto i = indexed_.find(id); i != indexed_.end() && graph_) {
      slots = graph_->slots(i->second);
    }
    if (slots == nullptr || slots[0] == 0) continue;
    const float similarity = 1 - cosine_distance(query.data(), query_norm, slots + 1, slots[0], n);
    if (std::isfinite(similarity)) hits.push_back({id, similarity});
  }
  keep_most_similar(hits, k);
  return hits;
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
  for (const auto& [id, entry] : pending_) consider(id, entry->slots());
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
  // The graph explores as many candidates as it is asked for (its own ef is
  // 1), so asking for the whole breadth sets it. Nodes of removed or
  // replaced vectors stay in the graph until the next rebuild; the breadth
  // beyond k keeps them from crowding out live neighbours.
  const size_t breadth = search_breadth_.load(std::memory_order_relaxed);
  const size_t wanted = std::min(std::max(k, breadth), graph_->ids.size());
  if (k > 0 && wanted > 0) {
    auto nearest = graph_->hnsw.searchKnn(point.data(), wanted);
    std::vector<std::pair<float, size_t>> ordered;
    ordered.reserve(nearest.size());
    for (; !nearest.empty(); nearest.pop()) ordered.emplace_back(nearest.top());
    // The queue pops farthest first.
    hits.reserve(std::min(k, ordered.size()));
    for (auto it = ordered.rbegin(); it != ordered.rend() && hits.size() < k; ++it) {
      const auto [distance, label] = *it;
      const Uuid& id = graph_->ids[label];
      const auto live = indexed_.find(id);
      // Only the node holding the id's current vector counts.
      if (live == indexed_.end() || live->second != graph_->nodes[label]) continue;
      const float similarity = 1 - distance;
      if (std::isfinite(similarity)) hits.push_back({id, similarity});
    }
  }

  if (!pending_.empty() && query_norm != 0) {
    std::vector<Hit> recent;
    recent.reserve(pending_.size());
    for (const auto& [id, entry] : pending_) {
      if (entry->norm() == 0) continue;
      const float similarity = 1 - cosine_distance(point.data() + 1, query_norm,
                                                   entry->slots() + 1, entry->norm(), dimension);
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

void MemoryIndex::start_build() {
  bool idle = false;
  if (!building_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return;
  std::lock_guard guard(thread_mutex_);
  if (cancelled_.load(std::memory_order_acquire)) {
    building_.store(false, std::memory_order_release);
    return;
  }
  // The previous build cleared building_ as its last act: this join is brief.
  if (worker_.joinable()) worker_.join();
  try {
    worker_ = std::thread(&MemoryIndex::run_build, this);
  } catch (const std::system_error&) {
    // No thread to be had: searches go on with what there is and a later
    // one tries again.
    building_.store(false, std::memory_order_release);
  }
}

void MemoryIndex::wait_for_build() {
  // Polls rather than joins: a search starting the next build must never
  // wait behind this.
  while (building_.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void MemoryIndex::run_build() {
  bool failed = false;
  try {
    failed = !build_next();
  } catch (...) {
    // Out of memory, or a copy of the graph that did not read back: the
    // searches keep the graph they have.
    failed = true;
  }
  if (failed) {
    std::unique_lock lock(mutex_);
    touched_.clear();
    tracking_.store(false, std::memory_order_relaxed);
    // A failed or cancelled build waits out the rate limit like a finished one.
    attempted_ = true;
    last_build_ = clock_();
  }
  building_.store(false, std::memory_order_release);
}

bool MemoryIndex::build_next() {
  Snapshot snap;
  {
    std::shared_lock lock(mutex_);
    snap.work = due_work();
    if (snap.work == Work::None) return true;  // done meanwhile, or no longer needed
    snap.dimension = *dimension_;
    snap.graph = graph_;
    snap.deleted_since_build = deleted_since_build_;
    snap.erasures = erasures_;
    snap.indexed.assign(indexed_.begin(), indexed_.end());
    snap.pending_ids.reserve(pending_.size());
    snap.pending.reserve(pending_.size());
    for (const auto& [id, entry] : pending_) {
      snap.pending_ids.push_back(id);
      snap.pending.push_back(entry);
    }
    // Every add and remove from here on is reconciled at the swap.
    tracking_.store(true, std::memory_order_relaxed);
  }

  std::vector<const float*> points;
  std::shared_ptr<Graph> next;
  std::unordered_map<Uuid, uint32_t, UuidHash> indexed;
  const size_t n = snap.indexed.size() + snap.pending.size();
  indexed.reserve(n);

  if (snap.work == Work::Grow) {
    // A private copy of the current graph takes the new vectors; the
    // published one stays untouched for the searches running meanwhile.
    try {
      TemporaryFile copy;
      // The library's save only reads the graph but is not declared const.
      const_cast<Graph&>(*snap.graph).hnsw.saveIndex(copy.path());
      next = std::make_shared<Graph>(snap.dimension, copy.path(),
                                     snap.graph->node_count() + snap.pending.size(),
                                     random_seed());
      if (next->node_count() != snap.graph->node_count()) next.reset();
    } catch (const std::exception&) {
      next.reset();
    }
    if (next) {
      next->ids = snap.graph->ids;
      next->nodes = snap.graph->nodes;
      for (const auto& [id, node] : snap.indexed) indexed.emplace(id, node);
    } else {
      snap.work = Work::Rebuild;  // no copy to be had: build from scratch
    }
  }
  if (snap.work == Work::Rebuild) {
    next = std::make_shared<Graph>(snap.dimension, n, random_seed());
    // Vectors of the current graph are read in place: the builder holds the
    // graph, and a published graph is never modified.
    points.reserve(n);
    std::vector<Uuid> ids;
    ids.reserve(snap.indexed.size());
    for (const auto& [id, node] : snap.indexed) {
      ids.push_back(id);
      points.push_back(snap.graph->slots(node));
    }
    if (!next->insert(points, ids, cancelled_)) return false;
    for (size_t label = 0; label < ids.size(); ++label) indexed.emplace(ids[label], next->nodes[label]);
    points.clear();
  }

  const size_t first_label = next->ids.size();
  for (const Entry& entry : snap.pending) points.push_back(entry->slots());
  if (!next->insert(points, snap.pending_ids, cancelled_)) return false;
  for (size_t i = 0; i < snap.pending_ids.size(); ++i) {
    indexed.insert_or_assign(snap.pending_ids[i], next->nodes[first_label + i]);
  }
  std::unordered_map<Uuid, const IndexEntry*, UuidHash> built_from_pending;
  built_from_pending.reserve(snap.pending.size());
  for (size_t i = 0; i < snap.pending.size(); ++i) {
    built_from_pending.emplace(snap.pending_ids[i], snap.pending[i].get());
  }

  if (gate_) gate_(cancelled_);
  if (cancelled_.load(std::memory_order_acquire)) return false;

  // Declared before the lock so that the old graph and maps are freed after
  // it is released.
  std::shared_ptr<const Graph> old_graph;
  std::unordered_map<Uuid, Entry, UuidHash> still_pending;
  std::unique_lock lock(mutex_);
  // Only the ids touched since the snapshot can differ from what the new
  // graph holds; everything else in it is current.
  for (const Uuid& id : touched_) {
    const auto p = pending_.find(id);
    if (p != pending_.end()) {
      const auto built = built_from_pending.find(id);
      if (built != built_from_pending.end() && built->second == p->second.get()) continue;
      indexed.erase(id);
      still_pending.emplace(id, p->second);
    } else if (!indexed_.contains(id)) {
      indexed.erase(id);  // removed since the snapshot
    }
  }
  indexed_.swap(indexed);
  pending_.swap(still_pending);
  old_graph = std::move(graph_);
  graph_ = std::move(next);
  if (snap.work == Work::Rebuild) {
    deleted_since_build_ -= snap.deleted_since_build;
    erasures_clean_ = snap.erasures;
    ++builds_;
  } else {
    ++growths_;
  }
  size_at_build_ = indexed_.size();
  attempted_ = true;
  last_build_ = clock_();
  touched_.clear();
  tracking_.store(false, std::memory_order_relaxed);
  const bool persist = !graph_file_.empty();
  lock.unlock();
  if (persist) save_graph();
  return true;
}

void MemoryIndex::persist_to(std::string path) {
  std::unique_lock lock(mutex_);
  graph_file_ = std::move(path);
}

void MemoryIndex::save_graph() {
  // Only the build thread replaces graph_, so the graph read here stays the
  // published one; searches read it at the same time, which is safe.
  std::string path;
  std::shared_ptr<const Graph> graph;
  std::string ids;
  SavedHeader header{};
  uint64_t erasures_seen = 0;
  {
    std::shared_lock lock(mutex_);
    path = graph_file_;
    graph = graph_;
    if (!graph || path.empty() || erasures_clean_ != erasures_) return;
    erasures_seen = erasures_;
    header.dimension = *dimension_;
    header.labels = graph->ids.size();
    ids.reserve(header.labels * kSavedEntryBytes);
    for (size_t label = 0; label < graph->ids.size(); ++label) {
      const Uuid& id = graph->ids[label];
      const auto live = indexed_.find(id);
      ids.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
      ids.push_back(live != indexed_.end() && live->second == graph->nodes[label] ? 1 : 0);
    }
  }
  if (cancelled_.load(std::memory_order_acquire)) return;

  // Both files are written aside and renamed into place, graph first; a
  // reader that meets a new graph with old ids (or the reverse) rejects the
  // pair by the graph's size and hash.
  const std::string suffix = ".tmp-" + Uuid::new_v4().to_string();
  const std::string graph_tmp = path + suffix;
  const std::string ids_tmp = path + ".ids" + suffix;
  std::error_code ignored;
  try {
    const_cast<Graph&>(*graph).hnsw.saveIndex(graph_tmp);
    const auto hashed = hash_file(graph_tmp);
    if (hashed) {
      std::memcpy(header.magic, kSavedMagic, sizeof header.magic);
      header.format = kSavedFormat;
      header.layout = sizeof(hnswlib::HierarchicalNSW<float>);
      header.graph_bytes = hashed->first;
      header.graph_hash = hashed->second;
      std::string meta(reinterpret_cast<const char*>(&header), sizeof header);
      meta += ids;
      const uint64_t meta_hash = XXH3_64bits(meta.data(), meta.size());
      meta.append(reinterpret_cast<const char*>(&meta_hash), sizeof meta_hash);
      if (write_file(ids_tmp, meta)) {
        std::error_code error;
        std::filesystem::rename(graph_tmp, path, error);
        if (!error) std::filesystem::rename(ids_tmp, path + ".ids", error);
      }
    }
  } catch (const std::exception&) {
    // A cache that cannot be written is simply not there next time.
  }
  std::filesystem::remove(graph_tmp, ignored);
  std::filesystem::remove(ids_tmp, ignored);
  // An erase() while the files were written may have missed them.
  bool erased_meanwhile;
  {
    std::shared_lock lock(mutex_);
    erased_meanwhile = erasures_ != erasures_seen;
  }
  if (erased_meanwhile) {
    std::filesystem::remove(path, ignored);
    std::filesystem::remove(path + ".ids", ignored);
  }
}

bool MemoryIndex::add_stored(std::span<const NewVector> stored) {
  std::string path;
  {
    std::shared_lock lock(mutex_);
    path = graph_file_;
    if (graph_ || (dimension_ && !stored.empty() && stored[0].vector.size() != *dimension_)) {
      path.clear();
    }
  }
  const size_t dimension = stored.empty() ? 0 : stored[0].vector.size();
  if (path.empty() || dimension == 0) {
    add_many(stored);
    return false;
  }

  // The ids file first: it is small, and it says what to expect of the graph.
  SavedHeader header{};
  std::shared_ptr<Graph> graph;
  std::vector<uint8_t> live;
  try {
    const auto meta = read_small_file(path + ".ids", sizeof header + 8 + stored.size() * 4 *
                                                                            kSavedEntryBytes);
    bool usable = meta && meta->size() >= sizeof header + sizeof(uint64_t);
    if (usable) {
      std::memcpy(&header, meta->data(), sizeof header);
      uint64_t meta_hash;
      const size_t body = meta->size() - sizeof meta_hash;
      std::memcpy(&meta_hash, meta->data() + body, sizeof meta_hash);
      usable = XXH3_64bits(meta->data(), body) == meta_hash &&
               std::memcmp(header.magic, kSavedMagic, sizeof header.magic) == 0 &&
               header.format == kSavedFormat &&
               header.layout == sizeof(hnswlib::HierarchicalNSW<float>) &&
               header.dimension == dimension && header.labels > 0 &&
               body == sizeof header + header.labels * kSavedEntryBytes;
    }
    if (usable) {
      const auto hashed = hash_file(path);
      usable = hashed && hashed->first == header.graph_bytes && hashed->second == header.graph_hash;
    }
    if (usable) {
      graph = std::make_shared<Graph>(dimension, path, header.labels, random_seed());
      usable = graph->node_count() == header.labels;
    }
    if (usable) {
      graph->ids.resize(header.labels);
      live.resize(header.labels);
      const char* entry = meta->data() + sizeof header;
      for (size_t label = 0; label < header.labels; ++label, entry += kSavedEntryBytes) {
        std::memcpy(graph->ids[label].bytes.data(), entry, 16);
        live[label] = static_cast<uint8_t>(entry[16]);
      }
      // Every label on exactly one node.
      graph->nodes.assign(header.labels, UINT32_MAX);
      for (size_t node = 0; usable && node < header.labels; ++node) {
        const size_t label = graph->hnsw.getExternalLabel(static_cast<hnswlib::tableint>(node));
        usable = label < header.labels && graph->nodes[label] == UINT32_MAX;
        if (usable) graph->nodes[label] = static_cast<uint32_t>(node);
      }
    }
    if (!usable) graph.reset();
  } catch (const std::exception&) {
    graph.reset();
  }
  if (!graph) {
    add_many(stored);
    return false;
  }

  // Each node the graph held live must still hold its id's vector as the
  // store has it now; the others are left as stale nodes.
  std::unordered_map<Uuid, size_t, UuidHash> row_of;
  row_of.reserve(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) row_of.insert_or_assign(stored[i].id, i);
  // The row each live label verifies against, or SIZE_MAX; compared in
  // parallel, as this is most of the cost of adopting a large graph.
  std::vector<size_t> verified(header.labels, SIZE_MAX);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, header.labels),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t label = r.begin(); label != r.end(); ++label) {
                        if (!live[label]) continue;
                        const auto row = row_of.find(graph->ids[label]);
                        if (row == row_of.end()) continue;
                        const auto vector = stored[row->second].vector;
                        if (vector.size() == dimension &&
                            holds_stored_vector(graph->slots(graph->nodes[label]), vector)) {
                          verified[label] = row->second;
                        }
                      }
                    });
  std::vector<bool> in_graph(stored.size(), false);
  std::unordered_map<Uuid, uint32_t, UuidHash> indexed;
  indexed.reserve(stored.size());
  size_t live_labels = 0;
  for (size_t label = 0; label < header.labels; ++label) {
    if (!live[label]) continue;
    ++live_labels;
    const size_t row = verified[label];
    if (row == SIZE_MAX || in_graph[row]) continue;
    in_graph[row] = true;
    indexed.emplace(graph->ids[label], graph->nodes[label]);
  }
  // Mostly stale (or another store's): a fresh build serves better.
  if (static_cast<float>(indexed.size()) <
      (1 - kDeletedRatio) * static_cast<float>(live_labels)) {
    add_many(stored);
    return false;
  }

  std::vector<NewVector> rest;
  std::vector<Entry> entries;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (in_graph[i] || stored[i].vector.empty()) continue;
    rest.push_back(stored[i]);
    entries.push_back(std::make_shared<const IndexEntry>(stored[i].vector));
  }
  std::unique_lock lock(mutex_);
  // A build that took its snapshot before this would swap its own graph in
  // over the adopted one, and its reconciling knows nothing of the adopted
  // vectors.
  if (graph_ || tracking_.load(std::memory_order_relaxed) ||
      (dimension_ && *dimension_ != dimension)) {
    lock.unlock();
    add_many(stored);
    return false;
  }
  dimension_ = dimension;
  for (const auto& [id, node] : indexed) {
    pending_.erase(id);  // as add() would replace it
    indexed_.insert_or_assign(id, node);
  }
  graph_ = std::move(graph);
  size_at_build_ = indexed_.size();
  deleted_since_build_ = live_labels - indexed_.size();
  attempted_ = true;
  last_build_ = clock_();
  for (size_t i = 0; i < rest.size(); ++i) add_locked(rest[i].id, rest[i].vector, std::move(entries[i]));
  return true;
}

MemoryIndex::Stats MemoryIndex::stats() const {
  std::shared_lock lock(mutex_);
  Stats s;
  s.dimension = dimension_;
  s.indexed = indexed_.size();
  s.pending = pending_.size();
  s.has_graph = graph_ != nullptr;
  s.graph_nodes = graph_ ? graph_->ids.size() : 0;
  s.building = building_.load(std::memory_order_acquire);
  s.builds = builds_;
  s.growths = growths_;
  s.deleted_since_build = deleted_since_build_;
  s.size_at_build = size_at_build_;
  return s;
}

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
    return 1 - dot(static_cast<const float*>(a), static_cast<const float*>(b),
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
