// MemoryIndex: in-memory cosine-similarity search over memory embeddings.
//
// Small indexes (under 1000 vectors) are scanned exactly. From 1000 vectors
// on, searches walk an HNSW graph that is rebuilt lazily, on the search that
// finds it missing or stale, plus an exact scan of the vectors added since
// that build. All vectors share one dimension, fixed by the first non-empty
// vector accepted; mismatches are reported on standard error, never as errors.
//
// Threads: every method may be called from any thread. Searches share a
// reader-writer lock; add, remove and a rebuild take it exclusively. A
// rebuild inserts into the new graph in parallel on the TBB pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/util/uuid.h"

namespace nerivo {

// One vector with its Euclidean norm. The norm sits in slot 0 ahead of the
// components because that is the layout the graph stores per node: the
// distance function then finds both in one place, for graph nodes and
// pending entries alike.
class IndexEntry {
 public:
  explicit IndexEntry(std::span<const float> vector);

  float norm() const { return slots_[0]; }
  std::span<const float> vector() const { return {slots_.data() + 1, slots_.size() - 1}; }
  // [norm, v0, ..., vn-1]
  const float* slots() const { return slots_.data(); }

 private:
  std::vector<float> slots_;
};

// 1 - dot(a, b) / (norm_a * norm_b) over the first n components; 1 when the
// product of the norms is 0. Not finite when the inputs are not.
float cosine_distance(const float* a, float norm_a, const float* b, float norm_b, size_t n);

// sqrt(dot(v, v)), in 32-bit floats.
float euclidean_norm(std::span<const float> v);

// The dot product of the first n components, in 32-bit floats, with the
// vectorised summation the index itself uses.
float dot_product(const float* a, const float* b, size_t n);

class MemoryIndex {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  struct Hit {
    Uuid id;
    float similarity = 0;
  };

  MemoryIndex();
  // Test hook: the clock that rate-limits rebuilds.
  explicit MemoryIndex(MonotonicClock clock);
  ~MemoryIndex();

  MemoryIndex(const MemoryIndex&) = delete;
  MemoryIndex& operator=(const MemoryIndex&) = delete;

  // Accepts the vector for `id`, replacing any earlier one; the new vector
  // waits in the pending set until the next rebuild. An empty vector is
  // ignored; one whose length differs from the index's dimension is dropped
  // with a warning line on standard error.
  void add(const Uuid& id, std::span<const float> vector);

  // Forgets the vector of `id`; an unknown id changes nothing.
  void remove(const Uuid& id);

  // At most k memories, most similar first. Empty when the index is empty or
  // the query's dimension is wrong (the latter also warns on standard error).
  // May rebuild the graph, holding the lock exclusively meanwhile.
  std::vector<Hit> search(std::span<const float> query, size_t k);

  // A consistent view of the bookkeeping, for tests and benchmarks.
  struct Stats {
    std::optional<size_t> dimension;
    size_t indexed = 0;
    size_t pending = 0;
    bool has_graph = false;
    uint64_t builds = 0;
    uint64_t deleted_since_build = 0;
    uint64_t size_at_build = 0;
  };
  Stats stats() const;

  // Fixed parameters.
  static constexpr size_t kMinGraphSize = 1000;
  static constexpr size_t kEfConstruction = 100;
  static constexpr size_t kEfSearch = 200;
  static constexpr std::chrono::seconds kMinRebuildInterval{5};
  static constexpr float kPendingRatio = 0.2f;
  static constexpr float kDeletedRatio = 0.1f;

 private:
  struct Graph;
  enum class Plan { Nothing, Exact, Graph, Rebuild };

  // Decides how a search proceeds; writes the query warning when the
  // dimension is wrong. Needs the lock, shared or exclusive.
  Plan plan_search(size_t query_length) const;
  std::vector<Hit> exact_scan(std::span<const float> query, float query_norm, size_t k) const;
  std::vector<Hit> graph_search(std::span<const float> query, float query_norm, size_t k) const;
  // Needs the lock exclusively.
  void rebuild();

  // Constant after construction.
  const MonotonicClock clock_;

  // Guarded by mutex_.
  mutable std::shared_mutex mutex_;
  std::optional<size_t> dimension_;
  // Memory id -> node of graph_ holding its vector. Every indexed id has a
  // node in the current graph; the graph may hold nodes of removed ids.
  std::unordered_map<Uuid, uint32_t, UuidHash> indexed_;
  std::unordered_map<Uuid, IndexEntry, UuidHash> pending_;
  std::unique_ptr<Graph> graph_;
  uint64_t deleted_since_build_ = 0;
  uint64_t size_at_build_ = 0;
  uint64_t builds_ = 0;
  std::chrono::steady_clock::time_point last_build_{};
};

}  // namespace nerivo
