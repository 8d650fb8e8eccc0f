// The files beside a database that hold its saved vector graph.
//
// `path` holds the graph's links, with each node's vector in the store's
// 8-bit form (cosine_graph.h); `path`.ids says
// what it holds: a header, then per label the memory id and whether that
// node held the id's current vector when saved, then a hash of all of it.
// The header pins the graph file by size and hash, so a graph file that is
// truncated, replaced or half written by another process fails the check
// before the library parses a byte of it. Both files are a cache: a missing
// or mismatched pair is rebuilt, never trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nerivo::saved_graph {

inline constexpr char kSavedMagic[8] = {'n', 'r', 'v', 'g', 'r', 'a', 'p', 'h'};
// Format 1 held the library's own file, full vectors included.
inline constexpr uint32_t kSavedFormat = 2;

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
inline constexpr size_t kSavedEntryBytes = 17;  // id, live flag

// XXH3 hash of `bytes` (the ids file's own check).
uint64_t hash_bytes(std::string_view bytes);

// Size and XXH3 hash of a whole file; nullopt when it cannot be read.
std::optional<std::pair<uint64_t, uint64_t>> hash_file(const std::string& path);

// Writes `bytes` as the whole file at `path`; false on any failure.
bool write_file(const std::string& path, std::string_view bytes);

// The whole file at `path` when it holds at most `max_bytes`; else nullopt.
std::optional<std::string> read_small_file(const std::string& path, size_t max_bytes);

}  // namespace nerivo::saved_graph
