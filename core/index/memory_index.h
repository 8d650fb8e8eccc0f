// MemoryIndex: in-memory cosine-similarity search over memory embeddings.
//
// Small indexes (under 1000 vectors) are scanned exactly. From 1000 vectors
// on, searches walk an HNSW graph plus an exact scan of every vector the
// graph does not hold yet. The graph is built, grown and rebuilt on a
// background thread that a search starts when the graph is missing or
// stale; no search ever waits for it. Meanwhile searches keep using the
// previous graph (or the exact scan when there is none), and the finished
// graph is swapped in under the exclusive lock. Growth inserts the new
// vectors into a copy of the current graph; only removals above the
// deleted ratio cost a rebuild from scratch. A large backlog goes in by
// slices, each published as soon as it is in, so that searches scan less
// exactly after every slice rather than all at once at the end; the graph
// is saved (persist_to) once the backlog is in. All vectors share one
// dimension, fixed by the first non-empty vector accepted; mismatches are
// reported on standard error, never as errors.
//
// Threads: every method may be called from any thread. Searches share a
// reader-writer lock; add, remove and the swap of a finished graph take it
// exclusively. At most one build runs at a time, on a thread the index owns
// (its inserts run in parallel on the TBB pool); destroying the index
// cancels that build and joins its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/index/distance_kernel.h"
#include "core/util/uuid.h"

namespace nerivo {

class CosineGraph;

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

// A graph of unit vectors that only grows, for nearest-neighbour look-ups
// outside the memory index (the consolidation's clustering). Points are
// numbered in the order they were added; distance is 1 - dot product.
// Not thread-safe: one caller at a time.
class UnitVectorGraph {
 public:
  // Room for `capacity` points of `dimension` floats. Throws std::bad_alloc
  // when that room cannot be had.
  UnitVectorGraph(size_t dimension, size_t capacity, size_t links, size_t construction_breadth,
                  size_t search_breadth);
  ~UnitVectorGraph();
  UnitVectorGraph(const UnitVectorGraph&) = delete;
  UnitVectorGraph& operator=(const UnitVectorGraph&) = delete;

  size_t size() const;
  size_t capacity() const;
  // Makes room for `capacity` points in all; throws when that room cannot
  // be had, after which the graph must not be used again.
  void reserve(size_t capacity);
  // Adds `unit` (dimension floats) as point size(); throws when full.
  void add(const float* unit);
  // The dimension floats of point `number` as added.
  const float* point(size_t number) const;
  // The numbers of up to k points nearest to `unit`, in no particular order.
  std::vector<size_t> nearest(const float* unit, size_t k) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class MemoryIndex {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
  // Test hook, run on the build thread when a new graph is complete and
  // about to be swapped in. A hook that blocks must return once `cancelled`
  // turns true (the index is being destroyed); the graph is then dropped.
  using BuildGate = std::function<void(const std::atomic<bool>& cancelled)>;

  struct Hit {
    Uuid id;
    float similarity = 0;
  };

  MemoryIndex();
  // Test hooks: the clock that rate-limits rebuilds, and a gate that holds
  // every build open before its swap.
  explicit MemoryIndex(MonotonicClock clock, BuildGate gate = {});
  // Cancels a running build and waits for its thread.
  ~MemoryIndex();

  MemoryIndex(const MemoryIndex&) = delete;
  MemoryIndex& operator=(const MemoryIndex&) = delete;

  // Accepts the vector for `id`, replacing any earlier one; the new vector
  // is searched exactly until a build puts it into the graph. An empty
  // vector is ignored; one whose length differs from the index's dimension
  // is dropped with a warning line on standard error.
  void add(const Uuid& id, std::span<const float> vector);

  // add() for many vectors under one acquisition of the lock, in order.
  struct NewVector {
    Uuid id;
    std::span<const float> vector;
  };
  void add_many(std::span<const NewVector> vectors);

  // Keeps a copy of every finished graph in the file `path`, with what it
  // holds in `path` + ".ids", for add_stored() in a later process. The pair
  // is a cache: add_stored() checks each file against the other and every
  // vector against the store before using them, and deleting them loses
  // nothing. Call before the first build.
  void persist_to(std::string path);

  // add_many() for the vectors read back from the store, reusing the graph
  // saved by persist_to() for every vector it holds unchanged; the rest is
  // scanned exactly until the graph grows. Without a usable saved graph (none,
  // damaged, of another store, or mostly stale) this is add_many() of the
  // vectors the index does not hold already (this process's own writes are)
  // and the next search starts a build. Returns whether a saved graph was
  // adopted.
  bool add_stored(std::span<const NewVector> stored);

  // Forgets the vector of `id`; an unknown id changes nothing.
  void remove(const Uuid& id);

  // remove() for a vector that must not outlive its memory anywhere: the
  // saved graph is deleted now, and no graph that may still hold the
  // vector's node is saved again (only a build from scratch drops such
  // nodes; until one, a later process builds its own graph).
  void erase(const Uuid& id);

  // Brings the index to what the store holds for these memories (another
  // process may have written them): an empty vector removes its memory; any
  // other replaces the one held unless it is the same vector as the store
  // keeps it (within its 8-bit steps), so that re-reading what this process
  // itself added changes nothing.
  void follow(std::span<const NewVector> changes);
  // follow() for every stored vector, and every memory not among them removed.
  void follow_all(std::span<const NewVector> stored);

  // At most k memories, most similar first. Empty when the index is empty or
  // the query's dimension is wrong (the latter also warns on standard error).
  // Never waits for a build; may start one in the background.
  std::vector<Hit> search(std::span<const float> query, size_t k);

  // search() among `ids` alone, scanned exactly: for a caller that may see
  // only a small part of the index. Ids the index does not hold are skipped.
  std::vector<Hit> search_among(std::span<const float> query, size_t k, std::span<const Uuid> ids);

  // Blocks until the build running now, if any, has finished (for tests and
  // benchmarks; searches never need it).
  void wait_for_build();

  // A consistent view of the bookkeeping, for tests and benchmarks.
  struct Stats {
    std::optional<size_t> dimension;
    size_t indexed = 0;  // vectors held by the graph
    size_t pending = 0;  // vectors scanned exactly
    bool has_graph = false;
    size_t graph_nodes = 0;  // including nodes of removed or replaced vectors
    bool building = false;
    uint64_t builds = 0;   // graphs built from scratch
    uint64_t growths = 0;  // graphs grown from the previous one
    uint64_t deleted_since_build = 0;
    uint64_t size_at_build = 0;
  };
  Stats stats() const;

  // The breadth of later graph searches (at least the k asked for);
  // benchmarks vary it.
  void set_search_breadth(size_t breadth) { search_breadth_.store(breadth, std::memory_order_relaxed); }

  // Fixed parameters.
  static constexpr size_t kMinGraphSize = 1000;
  static constexpr size_t kEfConstruction = 100;
  // Candidates a graph search explores (hnswlib's ef). On 100k vectors of
  // the peer corpus 200 finds 0.996 of the exact top 10 at 0.7x the time of
  // 400 (0.9996); see bench/index for recall and latency per breadth.
  static constexpr size_t kDefaultSearchBreadth = 200;
  static constexpr std::chrono::seconds kMinRebuildInterval{5};
  static constexpr float kPendingRatio = 0.2f;
  // Growth is due once this many vectors (or a 64th of the graph, when
  // more) are scanned exactly, however low the pending ratio: the scan costs
  // every search, and on a 100k graph a fifth of it would cost more than the
  // graph search itself.
  static constexpr size_t kMaxPendingTail = 2048;
  // The fewest pending vectors one slice of growth takes; a slice takes up
  // to half the graph's size when that is more, so that the copies of the
  // graph each slice needs cost no more than the inserts.
  static constexpr size_t kMinGrowthSlice = 4096;
  static constexpr float kDeletedRatio = 0.1f;

 private:
  struct Snapshot;
  using Entry = std::shared_ptr<const IndexEntry>;
  enum class Work { None, Grow, Rebuild };

  // Writes the query warning and returns false when the query's dimension
  // is wrong. Needs the lock, shared or exclusive.
  bool query_fits(size_t query_length) const;
  // What the graph needs now; None also while it must wait for the rate
  // limit. Needs the lock.
  Work due_work() const;
  std::vector<Hit> exact_scan(std::span<const float> query, float query_norm, size_t k) const;
  std::vector<Hit> graph_search(std::span<const float> query, float query_norm, size_t k) const;
  // The slots of the vector held for `id`, or null. Needs the lock.
  const float* held_slots(const Uuid& id) const;
  // One change of follow(). Needs the lock exclusively.
  void follow_locked(const NewVector& change);
  // Needs the lock exclusively.
  void add_locked(const Uuid& id, std::span<const float> vector, Entry entry);
  // add_many() for vectors read back from the store, leaving alone each one
  // the index holds already (as given, or as the store gave it back).
  void add_unheld(std::span<const NewVector> stored);

  // Starts the build thread unless a build is running.
  void start_build();
  // The build thread's body.
  void run_build();
  // Builds the next graph, or the next slice of it; false when the build
  // was cancelled. Sets `more` when pending vectors were left for another
  // slice. May throw (out of memory).
  bool build_next(bool continues, bool& more);
  // The steps of build_next (graph_builder.cc). A graph's node of each id:
  using NodeMap = std::unordered_map<Uuid, uint32_t, UuidHash>;
  // What the build works from, taken under the lock, with every later add
  // and remove tracked for the swap; nullopt when no work is due. A build
  // that `continues` a backlog grows whatever is pending now, without
  // waiting out the rate limit.
  std::optional<Snapshot> take_build_snapshot(bool continues);
  // A private copy of the snapshot's graph with room for the pending
  // vectors, its nodes put in `indexed`; null when no copy can be had.
  static std::shared_ptr<CosineGraph> copy_for_growth(const Snapshot& snap, NodeMap& indexed);
  // A new graph of the snapshot's indexed vectors (read in place from the
  // current graph), their nodes put in `indexed`; null when cancelled.
  std::shared_ptr<CosineGraph> build_from_indexed(const Snapshot& snap, NodeMap& indexed);
  // Adds the snapshot's pending vectors to `next` and `indexed`; false when
  // cancelled.
  bool insert_pending(CosineGraph& next, const Snapshot& snap, NodeMap& indexed);
  // Swaps `next` in under the lock, leaving pending what changed since the
  // snapshot, and saves it for persist_to().
  void publish_build(const Snapshot& snap, std::shared_ptr<CosineGraph> next, NodeMap indexed);
  // Saves the current graph for persist_to(); best effort.
  void save_graph();

  // Constant after construction.
  const MonotonicClock clock_;
  const BuildGate gate_;

  std::atomic<size_t> search_breadth_{kDefaultSearchBreadth};

  // Guarded by mutex_.
  mutable std::shared_mutex mutex_;
  std::optional<size_t> dimension_;
  // Memory id -> node of graph_ holding its current vector. The graph may
  // also hold nodes of removed or replaced vectors, which searches skip.
  std::unordered_map<Uuid, uint32_t, UuidHash> indexed_;
  std::unordered_map<Uuid, Entry, UuidHash> pending_;
  // Shared with a running build, which reads the vectors of the current
  // graph while searches use it. A published graph is never modified.
  std::shared_ptr<const CosineGraph> graph_;
  uint64_t deleted_since_build_ = 0;
  uint64_t size_at_build_ = 0;
  // erase() calls so far, and how many of them the published graph is known
  // to be free of (set by a rebuild from a snapshot taken after them).
  uint64_t erasures_ = 0;
  uint64_t erasures_clean_ = 0;
  uint64_t builds_ = 0;
  uint64_t growths_ = 0;
  bool attempted_ = false;  // a build has finished or failed at least once
  std::chrono::steady_clock::time_point last_build_{};
  // While a build runs: the ids added or removed since its snapshot, which
  // the swap reconciles with what the build put into its graph.
  std::unordered_set<Uuid, UuidHash> touched_;
  std::string graph_file_;  // empty: not persisted

  // Build thread. building_ is set by whoever starts a build and cleared by
  // the build thread as its last act; tracking_ is set while touched_ must
  // be kept (written only under the shared lock by the build thread, read
  // under the exclusive lock).
  std::atomic<bool> building_{false};
  std::atomic<bool> tracking_{false};
  std::atomic<bool> cancelled_{false};
  std::mutex thread_mutex_;  // guards worker_
  std::thread worker_;
};

}  // namespace nerivo
