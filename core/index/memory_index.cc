// MemoryIndex's locking front: add, remove, follow, search and stats under
// the index's lock. The builder thread lives in graph_builder.cc, the saved
// graph in saved_graph.cc, the graph itself in cosine_graph.cc.
#include "core/index/memory_index.h"


#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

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

#include "core/index/memory_index_internal.h"

namespace nerivo {

using index_internal::holds_stored_vector;
using index_internal::keep_most_similar;
using index_internal::write_line_to_stderr;

namespace {

// A lambda rather than a function pointer, so that the sorts inline it; the
// order is the same.
constexpr auto more_similar = [](const MemoryIndex::Hit& a, const MemoryIndex::Hit& b) {
  return a.similarity > b.similarity;
};

void partial_sort_most_similar(std::vector<MemoryIndex::Hit>& hits, size_t k) {
  std::partial_sort(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(k), hits.end(), more_similar);
  hits.resize(k);
}

// The similarities of stored vectors (their slots: norm, then components)
// to one query, appended to `hits` in the order offered: the values one
// cosine_distance each would give, computed a batch at a time.
class ExactScan {
 public:
  ExactScan(const float* query, float query_norm, size_t n, std::vector<MemoryIndex::Hit>& hits)
      : query_(query), query_norm_(query_norm), n_(n), hits_(hits) {}
  ExactScan(const ExactScan&) = delete;
  ExactScan& operator=(const ExactScan&) = delete;
  ~ExactScan() { flush(); }

  // `id` must stay where it is until the next flush.
  void offer(const Uuid& id, const float* slots) {
    if (slots[0] == 0) return;
    ids_[filled_] = &id;
    rows_[filled_] = slots + 1;
    norms_[filled_] = slots[0];
    if (++filled_ == kBatch) flush();
  }

  void flush() {
    if (filled_ == 0) return;
    dot_products(query_, std::span<const float* const>(rows_, filled_), n_, dots_);
    for (size_t k = 0; k < filled_; ++k) {
      const float similarity = 1 - cosine_distance_of(dots_[k], query_norm_, norms_[k]);
      if (std::isfinite(similarity)) hits_.push_back({*ids_[k], similarity});
    }
    filled_ = 0;
  }

 private:
  static constexpr size_t kBatch = 32;
  const float* query_;
  float query_norm_;
  size_t n_;
  std::vector<MemoryIndex::Hit>& hits_;
  size_t filled_ = 0;
  const Uuid* ids_[kBatch];
  const float* rows_[kBatch];
  float norms_[kBatch];
  float dots_[kBatch];
};

}  // namespace

IndexEntry::IndexEntry(std::span<const float> vector) : slots_(vector.size() + 1) {
  slots_[0] = euclidean_norm(vector);
  std::copy(vector.begin(), vector.end(), slots_.begin() + 1);
}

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
  if (static_cast<float>(pending_.size()) > pending_ratio * built ||
      pending_.size() > std::max<size_t>(kMaxPendingTail, size_at_build_ / 64)) {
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
  {
    ExactScan scan(query.data(), query_norm, n, hits);
    for (const Uuid& id : ids) {
      const float* slots = nullptr;
      if (auto p = pending_.find(id); p != pending_.end()) {
        slots = p->second->slots();
      } else if (auto i = indexed_.find(id); i != indexed_.end() && graph_) {
        slots = graph_->slots(i->second);
      }
      if (slots != nullptr) scan.offer(id, slots);
    }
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
  {
    ExactScan scan(query.data(), query_norm, n, hits);
    for (const auto& [id, node] : indexed_) scan.offer(id, graph_->slots(node));
    for (const auto& [id, entry] : pending_) scan.offer(id, entry->slots());
  }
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
    const std::vector<std::pair<float, size_t>> ordered = graph_->farthest_first(point.data(), wanted);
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
    {
      ExactScan scan(point.data() + 1, query_norm, dimension, recent);
      for (const auto& [id, entry] : pending_) scan.offer(id, entry->slots());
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

namespace index_internal {

// partial_sort compares at every step of its heap, and which way a
// comparison of two similarities goes cannot be predicted: most of its time
// is the processor's wrong guesses. When no two of the k best (nor the k-th
// and the best left out) are equal, its answer is simply the k best in
// descending order, which this finds with few unpredictable branches: a
// histogram of the similarities locates the k-th, and only the hits at or
// above its bucket are sorted. With a tie there, partial_sort itself decides
// the order, as before.
void keep_most_similar(std::vector<MemoryIndex::Hit>& hits, size_t k) {
  const size_t n = hits.size();
  if (n <= k) {
    std::sort(hits.begin(), hits.end(), more_similar);
    return;
  }
  if (k == 0) {
    hits.clear();
    return;
  }
  constexpr size_t kBuckets = 1024;
  float lo = hits[0].similarity, hi = lo;
  for (const MemoryIndex::Hit& h : hits) {
    lo = std::min(lo, h.similarity);
    hi = std::max(hi, h.similarity);
  }
  const float scale = static_cast<float>(kBuckets - 1) / (hi - lo);
  if (!(hi > lo) || !std::isfinite(scale)) return partial_sort_most_similar(hits, k);
  // Bucket of each hit: monotone in the similarity (equal similarities
  // share a bucket), the most similar in the highest.
  std::vector<uint16_t> bucket(n);
  uint32_t count[kBuckets] = {};
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<uint16_t>(std::min<float>((hits[i].similarity - lo) * scale, kBuckets - 1));
    bucket[i] = b;
    ++count[b];
  }
  size_t above = 0, edge = kBuckets - 1;
  while (above + count[edge] < k) above += count[edge--];
  // Everything above the edge bucket is kept, and the best of the edge.
  std::vector<MemoryIndex::Hit> kept, at_edge;
  kept.reserve(above + count[edge]);
  at_edge.reserve(count[edge]);
  for (size_t i = 0; i < n; ++i) {
    if (bucket[i] > edge) kept.push_back(hits[i]);
    else if (bucket[i] == edge) at_edge.push_back(hits[i]);
  }
  const size_t from_edge = k - above;
  std::sort(at_edge.begin(), at_edge.end(), more_similar);
  float best_left_out = -std::numeric_limits<float>::infinity();
  if (at_edge.size() > from_edge) {
    best_left_out = at_edge[from_edge].similarity;
  } else {
    for (size_t i = 0; i < n; ++i)
      if (bucket[i] < edge) best_left_out = std::max(best_left_out, hits[i].similarity);
  }
  kept.insert(kept.end(), at_edge.begin(), at_edge.begin() + static_cast<ptrdiff_t>(from_edge));
  std::sort(kept.begin(), kept.end(), more_similar);
  bool tied = kept.back().similarity == best_left_out;
  for (size_t i = 1; i < kept.size() && !tied; ++i) tied = kept[i - 1].similarity == kept[i].similarity;
  if (tied) return partial_sort_most_similar(hits, k);
  hits = std::move(kept);
}

}  // namespace index_internal

}  // namespace nerivo
