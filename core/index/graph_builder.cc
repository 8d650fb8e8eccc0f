// MemoryIndex's graph builder: the one owned thread that builds or grows the
// graph in the background and publishes it under the index's lock.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#ifdef __GLIBC__  // defined by the standard headers above
#include <malloc.h>
#endif

#include "core/index/memory_index_internal.h"

namespace nerivo {

using index_internal::random_seed;
using index_internal::write_line_to_stderr;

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

namespace {
// A published build frees the exact-scan copies of every vector it took in,
// one small block each, scattered through the heap among blocks still in
// use: the allocator keeps such pages for itself unless asked to give back
// the wholly free ones. Without this a store that loaded 100k vectors keeps
// their pending copies' worth of memory (150 MB at 384 floats) for good.
void return_freed_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}
}  // namespace

void MemoryIndex::run_build() {
  bool failed = false;
  try {
    // A backlog goes in slice after slice, each published before the next
    // is taken; vectors added meanwhile join the next slice.
    bool continues = false, more = true;
    while (more && !failed) {
      failed = !build_next(continues, more);
      continues = true;
      return_freed_memory();
    }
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

bool MemoryIndex::build_next(bool continues, bool& more) {
  more = false;
  if (cancelled_.load(std::memory_order_acquire)) return false;
  std::optional<Snapshot> snap = take_build_snapshot(continues);
  if (!snap) return true;  // done meanwhile, or no longer needed
  NodeMap indexed;
  indexed.reserve(snap->indexed.size() + snap->pending.size());
  std::shared_ptr<CosineGraph> next;
  if (snap->work == Work::Grow) {
    next = copy_for_growth(*snap, indexed);
    if (!next) snap->work = Work::Rebuild;  // no copy to be had: build from scratch
  }
  if (snap->work == Work::Rebuild) {
    next = build_from_indexed(*snap, indexed);
    if (!next) return false;
  }
  if (!insert_pending(*next, *snap, indexed)) return false;

  if (gate_) gate_(cancelled_);
  if (cancelled_.load(std::memory_order_acquire)) return false;
  publish_build(*snap, std::move(next), std::move(indexed));
  more = snap->partial;
  return true;
}

std::optional<MemoryIndex::Snapshot> MemoryIndex::take_build_snapshot(bool continues) {
  Snapshot snap;
  std::shared_lock lock(mutex_);
  snap.work = continues ? (graph_ && !pending_.empty() ? Work::Grow : Work::None) : due_work();
  if (snap.work == Work::None) return std::nullopt;
  snap.dimension = *dimension_;
  snap.graph = graph_;
  snap.deleted_since_build = deleted_since_build_;
  snap.erasures = erasures_;
  snap.indexed.assign(indexed_.begin(), indexed_.end());
  // Half the graph the slice goes into, or what a rebuild puts in first.
  const size_t base = snap.work == Work::Grow ? graph_->node_count() : indexed_.size();
  const size_t slice = std::max(kMinGrowthSlice, base / 2);
  snap.partial = pending_.size() > slice;
  const size_t taken = std::min(pending_.size(), slice);
  snap.pending_ids.reserve(taken);
  snap.pending.reserve(taken);
  for (const auto& [id, entry] : pending_) {
    if (snap.pending.size() == taken) break;
    snap.pending_ids.push_back(id);
    snap.pending.push_back(entry);
  }
  // Every add and remove from here on is reconciled at the swap.
  tracking_.store(true, std::memory_order_relaxed);
  return snap;
}

std::shared_ptr<CosineGraph> MemoryIndex::copy_for_growth(const Snapshot& snap, NodeMap& indexed) {
  // A private copy of the current graph takes the new vectors; the
  // published one stays untouched for the searches running meanwhile.
  std::shared_ptr<CosineGraph> next;
  try {
    next = std::make_shared<CosineGraph>(*snap.graph, snap.graph->node_count() + snap.pending.size(),
                                         random_seed());
  } catch (const std::exception&) {
    return nullptr;
  }
  for (const auto& [id, node] : snap.indexed) indexed.emplace(id, node);
  return next;
}

std::shared_ptr<CosineGraph> MemoryIndex::build_from_indexed(const Snapshot& snap, NodeMap& indexed) {
  const size_t n = snap.indexed.size() + snap.pending.size();
  auto next = std::make_shared<CosineGraph>(snap.dimension, n, kEfConstruction, random_seed());
  // Vectors of the current graph are read in place: the builder holds the
  // graph, and a published graph is never modified.
  std::vector<const float*> points;
  points.reserve(snap.indexed.size());
  std::vector<Uuid> ids;
  ids.reserve(snap.indexed.size());
  for (const auto& [id, node] : snap.indexed) {
    ids.push_back(id);
    points.push_back(snap.graph->slots(node));
  }
  if (!next->insert(points, ids, cancelled_)) return nullptr;
  for (size_t label = 0; label < ids.size(); ++label) indexed.emplace(ids[label], next->nodes[label]);
  return next;
}

bool MemoryIndex::insert_pending(CosineGraph& next, const Snapshot& snap, NodeMap& indexed) {
  const size_t first_label = next.ids.size();
  std::vector<const float*> points;
  points.reserve(snap.pending.size());
  for (const Entry& entry : snap.pending) points.push_back(entry->slots());
  if (!next.insert(points, snap.pending_ids, cancelled_)) return false;
  for (size_t i = 0; i < snap.pending_ids.size(); ++i) {
    indexed.insert_or_assign(snap.pending_ids[i], next.nodes[first_label + i]);
  }
  return true;
}

void MemoryIndex::publish_build(const Snapshot& snap, std::shared_ptr<CosineGraph> next,
                                NodeMap indexed) {
  std::unordered_map<Uuid, const IndexEntry*, UuidHash> built_from_pending;
  built_from_pending.reserve(snap.pending.size());
  for (size_t i = 0; i < snap.pending.size(); ++i) {
    built_from_pending.emplace(snap.pending_ids[i], snap.pending[i].get());
  }
  // Declared before the lock so that the old graph and maps are freed after
  // it is released.
  std::shared_ptr<const CosineGraph> old_graph;
  std::unordered_map<Uuid, Entry, UuidHash> still_pending;
  std::unique_lock lock(mutex_);
  // Only the ids touched since the snapshot can differ from what the new
  // graph holds; everything else in it is current. What this slice left
  // out stays pending.
  if (snap.partial) {
    for (const auto& [id, entry] : pending_) {
      const auto built = built_from_pending.find(id);
      if (built == built_from_pending.end()) still_pending.emplace(id, entry);
    }
  }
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
  // Saved once a backlog is in: every slice would write the whole graph.
  const bool persist = !graph_file_.empty() && !snap.partial;
  lock.unlock();
  if (persist) save_graph();
}

}  // namespace nerivo
