// CosineGraph: the vector index's HNSW graph, the one room of the index
// that speaks the graph library's language.
//
// Each node holds [norm, v0..vn-1] and is compared by the cosine distance
// of distance_kernel.h; labels number the vectors in insertion order, and
// `ids`/`nodes` map labels to memory ids and to nodes. Building (insert) is
// for one thread (it fans out on the TBB pool itself); a finished graph is
// shared read-only by searches on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/util/uuid.h"

namespace nerivo {

class CosineGraph {
 public:
  // An empty graph with room for `capacity` nodes of `dimension` floats,
  // built with the given construction breadth.
  CosineGraph(size_t dimension, size_t capacity, size_t construction_breadth, size_t seed);
  // The graph saved at `path` (see save), with room for `capacity` nodes;
  // throws when the file cannot be read back whole or describes a graph
  // that could not be walked safely. Each node holds its vector as saved
  // (quantised); ids and nodes are the caller's to fill.
  CosineGraph(size_t dimension, const std::string& path, size_t capacity, size_t seed);
  // An exact copy of `from` (vectors, links, ids and nodes) with room for
  // `capacity` nodes, at least as many as `from` holds. Throws when the
  // room cannot be had.
  CosineGraph(const CosineGraph& from, size_t capacity, size_t seed);
  ~CosineGraph();
  CosineGraph(const CosineGraph&) = delete;
  CosineGraph& operator=(const CosineGraph&) = delete;

  size_t node_count() const;
  // The node's [norm, v0..vn-1].
  const float* slots(uint32_t node) const;
  // Replaces the node's vector (same dimension) by `vector`; only for a
  // graph no search uses yet.
  void set_vector(uint32_t node, std::span<const float> vector);
  // The label of a node.
  size_t label_of(uint32_t node) const;

  // Inserts points[i] for new_ids[i], in parallel on the TBB pool. Returns
  // false when cancelled part way; the graph is then incomplete.
  bool insert(const std::vector<const float*>& points, std::span<const Uuid> new_ids,
              const std::atomic<bool>& cancelled);

  // The `wanted` nearest nodes to `point` ([norm, v...]) as (distance,
  // label), farthest first; the search explores `wanted` candidates.
  std::vector<std::pair<float, size_t>> farthest_first(const float* point, size_t wanted) const;

  // Writes the graph's links and labels, and each node's vector in the
  // store's 8-bit form (the store keeps the vectors: the file only needs
  // them to check a node against the store and to walk stale nodes).
  // Throws on failure.
  void save(const std::string& path) const;

  // The library's object size: a cheap stand-in for its version, whose file
  // layout might differ (the saved graph's header records it).
  static uint32_t library_layout();

  std::vector<Uuid> ids;        // label -> memory id
  std::vector<uint32_t> nodes;  // label -> node

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nerivo
