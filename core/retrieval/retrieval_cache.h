// RetrievalCache: the last 64 retrieval results of one engine, keyed by a
// 64-bit hash of the request, each stamped with the change stamp it was
// computed under (see core/storage/freshness.h). An entry whose stamp is not
// the current one is stale: it is not served, but stays until replaced or
// evicted.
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
#include "core/storage/freshness.h"
#include "core/util/lru_cache.h"
#include "core/util/uuid.h"

namespace nerivo {

// XXH3 over an unambiguous encoding of the fields that define a request; the
// embedding is deliberately not one of them.
uint64_t retrieval_request_key(std::string_view text, uint64_t limit,
                               std::optional<std::string_view> channel,
                               const std::optional<Uuid>& person_id);

class RetrievalCache {
 public:
  static constexpr size_t kCapacity = 64;

  RetrievalCache() : entries_(kCapacity) {}
  RetrievalCache(const RetrievalCache&) = delete;
  RetrievalCache& operator=(const RetrievalCache&) = delete;

  // A copy of the list stored under `key` if its stamp equals `stamp`.
  // A hit or a stale entry becomes the most recently used.
  std::optional<std::vector<ScoredMemory>> lookup(uint64_t key, ChangeStamp stamp);

  // Stores (replacing any entry for `key`), evicting the least recently used
  // entry when full.
  void store(uint64_t key, ChangeStamp stamp, std::vector<ScoredMemory> list);

 private:
  struct Entry {
    ChangeStamp stamp;
    std::vector<ScoredMemory> list;
  };
  std::mutex mu_;
  LruCache<uint64_t, Entry> entries_;  // guarded by mu_
};

}  // namespace nerivo
