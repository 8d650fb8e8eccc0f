#include "core/index/saved_graph.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>

#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "core/index/memory_index_internal.h"
#include "core/util/uuid.h"

namespace nerivo::saved_graph {

uint64_t hash_bytes(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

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

}  // namespace nerivo::saved_graph

namespace nerivo {

namespace index_internal {

size_t random_seed() {

  uint64_t seed;
  const Uuid random = Uuid::new_v4();
  std::memcpy(&seed, random.bytes.data(), sizeof seed);
  return static_cast<size_t>(seed);
}

void write_line_to_stderr(const std::string& line) {

  // One write per line, so concurrent warnings do not interleave mid-line.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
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

}  // namespace index_internal

// ---- MemoryIndex: saving the graph, and warming up from it ----

using index_internal::holds_stored_vector;
using index_internal::random_seed;
using saved_graph::kSavedEntryBytes;
using saved_graph::kSavedFormat;
using saved_graph::kSavedMagic;
using saved_graph::SavedHeader;
using saved_graph::hash_bytes;
using saved_graph::hash_file;
using saved_graph::read_small_file;
using saved_graph::write_file;

void MemoryIndex::persist_to(std::string path) {
  std::unique_lock lock(mutex_);
  graph_file_ = std::move(path);
}

void MemoryIndex::save_graph() {
  // Only the build thread replaces graph_, so the graph read here stays the
  // published one; searches read it at the same time, which is safe.
  std::string path;
  std::shared_ptr<const CosineGraph> graph;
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
    graph->save(graph_tmp);
    const auto hashed = hash_file(graph_tmp);
    if (hashed) {
      std::memcpy(header.magic, kSavedMagic, sizeof header.magic);
      header.format = kSavedFormat;
      header.layout = CosineGraph::library_layout();
      header.graph_bytes = hashed->first;
      header.graph_hash = hashed->second;
      std::string meta(reinterpret_cast<const char*>(&header), sizeof header);
      meta += ids;
      const uint64_t meta_hash = hash_bytes(meta);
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

namespace {

// A saved graph read back and checked against its ids file: the header, the
// graph with its ids and nodes filled in, and which labels were live when it
// was saved.
struct LoadedGraph {
  SavedHeader header{};
  std::shared_ptr<CosineGraph> graph;
  std::vector<uint8_t> live;
};

// The ids file of the graph at `path` when it is whole (its hash), of this
// format and build's layout, for `dimension`, and sized for its labels: the
// header and the file's bytes. Read first: it is small, and it says what to
// expect of the graph.
std::optional<std::pair<SavedHeader, std::string>> read_saved_ids(const std::string& path,
                                                                  size_t dimension,
                                                                  size_t stored_count) {
  SavedHeader header{};
  auto meta = read_small_file(path + ".ids",
                              sizeof header + 8 + stored_count * 4 * kSavedEntryBytes);
  if (!meta || meta->size() < sizeof header + sizeof(uint64_t)) return std::nullopt;
  std::memcpy(&header, meta->data(), sizeof header);
  uint64_t meta_hash;
  const size_t body = meta->size() - sizeof meta_hash;
  std::memcpy(&meta_hash, meta->data() + body, sizeof meta_hash);
  const bool usable = hash_bytes(std::string_view(meta->data(), body)) == meta_hash &&
                      std::memcmp(header.magic, kSavedMagic, sizeof header.magic) == 0 &&
                      header.format == kSavedFormat &&
                      header.layout == CosineGraph::library_layout() &&
                      header.dimension == dimension && header.labels > 0 &&
                      body == sizeof header + header.labels * kSavedEntryBytes;
  if (!usable) return std::nullopt;
  return std::pair{header, std::move(*meta)};
}

// Fills the graph's ids and nodes and `live` from the ids file's entries;
// false unless every label sits on exactly one node.
bool attach_ids(CosineGraph& graph, const SavedHeader& header, const std::string& meta,
                std::vector<uint8_t>& live) {
  graph.ids.resize(header.labels);
  live.resize(header.labels);
  const char* entry = meta.data() + sizeof header;
  for (size_t label = 0; label < header.labels; ++label, entry += kSavedEntryBytes) {
    std::memcpy(graph.ids[label].bytes.data(), entry, 16);
    live[label] = static_cast<uint8_t>(entry[16]);
  }
  graph.nodes.assign(header.labels, UINT32_MAX);
  for (size_t node = 0; node < header.labels; ++node) {
    const size_t label = graph.label_of(static_cast<uint32_t>(node));
    if (label >= header.labels || graph.nodes[label] != UINT32_MAX) return false;
    graph.nodes[label] = static_cast<uint32_t>(node);
  }
  return true;
}

// The graph saved at `path` with its ids, when both files are whole and
// belong together (the graph file's size and hash as the ids file records
// them); nullopt for anything else, a file that cannot be read included.
std::optional<LoadedGraph> load_saved_graph(const std::string& path, size_t dimension,
                                            size_t stored_count) {
  try {
    auto ids = read_saved_ids(path, dimension, stored_count);
    if (!ids) return std::nullopt;
    LoadedGraph loaded;
    loaded.header = ids->first;
    const auto hashed = hash_file(path);
    if (!hashed || hashed->first != loaded.header.graph_bytes ||
        hashed->second != loaded.header.graph_hash)
      return std::nullopt;
    loaded.graph = std::make_shared<CosineGraph>(dimension, path, loaded.header.labels, random_seed());
    if (loaded.graph->node_count() != loaded.header.labels) return std::nullopt;
    if (!attach_ids(*loaded.graph, loaded.header, ids->second, loaded.live)) return std::nullopt;
    return loaded;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Which stored vectors the loaded graph already holds: each live node that
// still holds its id's vector as the store has it now (the others are left
// as stale nodes).
struct SavedMatch {
  std::unordered_map<Uuid, uint32_t, UuidHash> indexed;  // id -> node
  std::vector<bool> in_graph;                             // by row of `stored`
  size_t live_labels = 0;
};
SavedMatch match_saved_nodes(LoadedGraph& loaded, std::span<const MemoryIndex::NewVector> stored,
                             size_t dimension) {
  CosineGraph& graph = *loaded.graph;
  const size_t labels = loaded.header.labels;
  std::unordered_map<Uuid, size_t, UuidHash> row_of;
  row_of.reserve(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) row_of.insert_or_assign(stored[i].id, i);
  // The row each live label verifies against, or SIZE_MAX; compared in
  // parallel, as this is most of the cost of adopting a large graph.
  std::vector<size_t> verified(labels, SIZE_MAX);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, labels),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t label = r.begin(); label != r.end(); ++label) {
                        if (!loaded.live[label]) continue;
                        const auto row = row_of.find(graph.ids[label]);
                        if (row == row_of.end()) continue;
                        const auto vector = stored[row->second].vector;
                        if (vector.size() == dimension &&
                            holds_stored_vector(graph.slots(graph.nodes[label]), vector)) {
                          verified[label] = row->second;
                        }
                      }
                    });
  SavedMatch match;
  match.in_graph.assign(stored.size(), false);
  match.indexed.reserve(stored.size());
  for (size_t label = 0; label < labels; ++label) {
    if (!loaded.live[label]) continue;
    ++match.live_labels;
    const size_t row = verified[label];
    if (row == SIZE_MAX || match.in_graph[row]) continue;
    match.in_graph[row] = true;
    match.indexed.emplace(graph.ids[label], graph.nodes[label]);
  }
  // A node the store still backs holds the store's vector, exactly as an
  // index that read it without a saved graph would (the file's 8-bit copy
  // can sit a rounding step away from it).
  tbb::parallel_for(tbb::blocked_range<size_t>(0, labels),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t label = r.begin(); label != r.end(); ++label) {
                        const size_t row = verified[label];
                        if (row == SIZE_MAX || !match.in_graph[row]) continue;
                        const auto node = match.indexed.find(graph.ids[label]);
                        if (node->second == graph.nodes[label]) graph.set_vector(node->second, stored[row].vector);
                      }
                    });
  return match;
}

}  // namespace

void MemoryIndex::add_unheld(std::span<const NewVector> stored) {
  // This process's own writes since it opened the store are held already,
  // as given (the store keeps them quantised): a second copy of each would
  // only cost memory and time, and move graph nodes back to the exact scan.
  std::vector<NewVector> unheld;
  {
    std::shared_lock lock(mutex_);
    if (indexed_.empty() && pending_.empty()) {
      lock.unlock();
      add_many(stored);
      return;
    }
    unheld.reserve(stored.size());
    for (const NewVector& vector : stored) {
      const float* held = dimension_ && *dimension_ == vector.vector.size() ? held_slots(vector.id) : nullptr;
      if (held == nullptr || !holds_stored_vector(held, vector.vector)) unheld.push_back(vector);
    }
  }
  add_many(unheld);
}

bool MemoryIndex::add_stored(std::span<const NewVector> stored) {
  const size_t dimension = stored.empty() ? 0 : stored[0].vector.size();
  std::string path;
  {
    std::shared_lock lock(mutex_);
    if (!graph_ && (!dimension_ || dimension == *dimension_)) path = graph_file_;
  }
  std::optional<LoadedGraph> loaded;
  if (!path.empty() && dimension != 0) loaded = load_saved_graph(path, dimension, stored.size());
  if (!loaded) {
    add_unheld(stored);
    return false;
  }
  SavedMatch match = match_saved_nodes(*loaded, stored, dimension);
  // Mostly stale (or another store's): a fresh build serves better.
  if (static_cast<float>(match.indexed.size()) <
      (1 - kDeletedRatio) * static_cast<float>(match.live_labels)) {
    add_unheld(stored);
    return false;
  }

  // What the graph does not hold is added as add() would.
  std::vector<NewVector> rest;
  std::vector<Entry> entries;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (match.in_graph[i] || stored[i].vector.empty()) continue;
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
    add_unheld(stored);
    return false;
  }
  dimension_ = dimension;
  for (const auto& [id, node] : match.indexed) {
    pending_.erase(id);  // as add() would replace it
    indexed_.insert_or_assign(id, node);
  }
  graph_ = std::move(loaded->graph);
  size_at_build_ = indexed_.size();
  deleted_since_build_ = match.live_labels - indexed_.size();
  attempted_ = true;
  last_build_ = clock_();
  for (size_t i = 0; i < rest.size(); ++i) add_locked(rest[i].id, rest[i].vector, std::move(entries[i]));
  return true;
}

}  // namespace nerivo
