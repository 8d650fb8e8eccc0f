// What the rooms of MemoryIndex share (memory_index.cc: the locking front;
// graph_builder.cc: the builder thread; saved_graph.cc: the graph's files).
// Not part of the index's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/index/cosine_graph.h"
#include "core/index/memory_index.h"

namespace nerivo {

struct MemoryIndex::Snapshot {
  Work work = Work::None;
  size_t dimension = 0;
  std::shared_ptr<const CosineGraph> graph;
  std::vector<std::pair<Uuid, uint32_t>> indexed;  // node in `graph`
  // The slice of the pending vectors this build inserts; `partial` when
  // more were pending than it takes.
  std::vector<Uuid> pending_ids;
  std::vector<Entry> pending;
  bool partial = false;
  uint64_t deleted_since_build = 0;
  uint64_t erasures = 0;
};

namespace index_internal {

// A seed for a new graph's level generator.
size_t random_seed();

// Writes one line to stderr in one write, so that concurrent warnings do
// not interleave mid-line.
void write_line_to_stderr(const std::string& line);

// Whether a graph node holds the vector the store gave back for its id (see
// saved_graph.cc).
bool holds_stored_vector(const float* slots, std::span<const float> stored);

// The k most similar hits, most similar first, exactly as std::partial_sort
// (std::sort when there are no more than k) by descending similarity
// leaves them, ties included. Similarities must be finite.
void keep_most_similar(std::vector<MemoryIndex::Hit>& hits, size_t k);

}  // namespace index_internal

}  // namespace nerivo
