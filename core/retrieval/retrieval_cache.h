// RetrievalCache: the last 64 retrieval results of one engine, keyed by a
// 64-bit hash of the request, each stamped with the retrieval generation it
// was computed under. An entry whose stamp is older than the current
// generation is stale: it is not served, but stays until replaced or evicted.
//
// Thread-safe. The mutex is held only for the lookup with its copy and for
// the insertion, never while a result is being computed.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/retrieval/retrieval.h"
#include "core/util/lru_cache.h"
#include "core/util/uuid.h"

namespace nerivo {

// XXH3 over an unambiguous encoding of the fields that define a request; the
// embedding is deliberately not one of them.
uint64_t retrieval_request_key(std::string_view text, uint64_t limit,
                               std::optional<std::string_view> channel,
                               const std::optional<Uuid>& person_id);

// What a cached result was computed under: the engine's retrieval generation
// and the store's file change stamp (commits by other processes). An entry is
// current only when both are unchanged.
struct RetrievalStamp {
  uint64_t generation = 0;
  uint64_t file = 0;
  RetrievalStamp(uint64_t generation_, uint64_t file_ = 0) : generation(generation_), file(file_) {}
  bool operator==(const RetrievalStamp&) const = default;
};

class RetrievalCache {
 public:
  static constexpr size_t kCapacity = 64;

  RetrievalCache() : entries_(kCapacity) {}
  RetrievalCache(const RetrievalCache&) = delete;
  RetrievalCache& operator=(const RetrievalCache&) = delete;

  // A copy of the list stored under `key` if its stamp equals `stamp`.
  // A hit or a stale entry becomes the most recently used.
  std::optional<std::vector<ScoredMemory>> lookup(uint64_t key, RetrievalStamp stamp);

  // Stores (replacing any entry for `key`), evicting the least recently used
  // entry when full.
  void store(uint64_t key, RetrievalStamp stamp, std::vector<ScoredMemory> list);

 private:
  struct Entry {
    RetrievalStamp stamp{0};
    std::vector<ScoredMemory> list;
  };
  std::mutex mu_;
  LruCache<uint64_t, Entry> entries_;  // guarded by mu_
};

}  // namespace nerivo
