// Retrieval's caches of what it reads from the store, kept between calls
// while nothing changes: each entry carries the change stamp it was read
// under (see core/storage/freshness.h) and is served only under that same
// stamp. The store caches none of this itself, so both backends share these.
//
//   KeywordCache  the keyword source's answers, by (limit, person, set of terms)
//   RecordCache   candidate records by id, for the fetch of every candidate
//   SupersedesCache  every Supersedes link, for "what replaced a candidate"
//
// (The semantic tier's reads are kept by ExpansionReads, expansion_reads.h.)
//
// Thread-safe; no mutex is held while the store is read.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/model/memory_record.h"
#include "core/retrieval/expansion_reads.h"
#include "core/storage/freshness.h"
#include "core/storage/memory_rows.h"
#include "core/storage/search_reads.h"
#include "core/util/error.h"
#include "core/util/lru_cache.h"
#include "core/util/uuid.h"

namespace nerivo {

class KeywordCache {
 public:
  static constexpr size_t kCapacity = 64;
  using Hits = std::vector<std::pair<Uuid, std::string>>;

  // search_keywords(terms, limit), or search_keywords_visible with `person`,
  // as the store answered it under `stamp`.
  Result<Hits> search(SearchReads& store, const ChangeStamp& stamp, std::span<const std::string> terms,
                      uint64_t limit, const std::optional<Uuid>& person);

 private:
  struct Entry {
    ChangeStamp stamp;
    Hits hits;
  };
  std::mutex mu_;
  LruCache<std::string, Entry> entries_{kCapacity};  // guarded by mu_
};

class RecordCache {
 public:
  static constexpr size_t kCapacity = 2048;

  // get_many(ids) under `stamp`: the records kept under it, and the others
  // read in one call (then kept). In no set order, as get_many.
  Result<RecordList> get_many(MemoryRows& store, const ChangeStamp& stamp, std::span<const Uuid> ids);

 private:
  std::mutex mu_;
  std::optional<ChangeStamp> stamp_;                                // guarded by mu_; of every entry
  LruCache<Uuid, SharedRecord, UuidHash> records_{kCapacity};  // guarded by mu_
};

class SupersedesCache {
 public:
  // superseded_among(ids) under `stamp`: (old, newer) for every Supersedes
  // link to one of `ids`, in the order of `ids`, then of supersedes_links.
  Result<std::vector<std::pair<Uuid, Uuid>>> among(SearchReads& store, const ChangeStamp& stamp,
                                                   std::span<const Uuid> ids);

 private:
  using Map = std::unordered_map<Uuid, std::vector<Uuid>, UuidHash>;
  struct Stamped {
    ChangeStamp stamp;
    Map newer_by_old;
  };
  std::mutex mu_;
  std::shared_ptr<const Stamped> links_;  // guarded by mu_
};

// The caches one engine keeps for its retrievals.
struct RetrievalReads {
  ExpansionReads expansion;
  KeywordCache keywords;
  RecordCache records;
  SupersedesCache supersedes;
};

}  // namespace nerivo
