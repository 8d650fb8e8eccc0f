// The SQLite store's cache of decoded memory rows, by id.
//
// It is the store's own, not a cache of results derived from the store: the
// store's writes go through it (a written row replaces its entry, a deleted
// or rewritten one leaves), so it stays exact across local writes without
// being emptied by them. What it cannot see is a commit by another
// connection; for that it follows the file-change stamp, the same stamp the
// Freshness unit (freshness.h) reads: the store empties it whenever that
// stamp moves. Otherwise it is emptied only where the store cannot name the
// rows a write touched: a rolled-back write, an import, a merge of people.
//
// A read fills it in two steps, ticket() before reading the row and fill()
// after: a write that lands in between moves the ticket on, and the fill
// then keeps nothing, so a row read before a write never replaces what the
// write put.
//
// Thread-safe; its mutex is held only inside these calls, never while a
// connection is being waited for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/model/memory_record.h"
#include "core/storage/memory_rows.h"
#include "core/util/lru_cache.h"
#include "core/util/mutex.h"
#include "core/util/uuid.h"

namespace nerivo::sqlite {

class RowCache {
 public:
  explicit RowCache(size_t capacity) : records_(capacity) {}
  RowCache(const RowCache&) = delete;
  RowCache& operator=(const RowCache&) = delete;

  using Ticket = uint64_t;

  // The entry of `id`, or null; on a miss `ticket`, when given, gets the
  // ticket to fill it with.
  SharedRecord get(const Uuid& id, Ticket* ticket = nullptr);
  // The entries of `ids` appended to `hits`, the ids without one to
  // `misses`, and the ticket to fill the misses with.
  Ticket get_many(std::span<const Uuid> ids, RecordList& hits, std::vector<Uuid>& misses);
  Ticket ticket();

  // Keeps rows read under `ticket`, unless a write came since. With
  // `keep_existing`, an id already cached keeps its entry.
  void fill(std::span<const SharedRecord> rows, Ticket ticket, bool keep_existing = false);
  // After a successful write of these rows: each replaces its entry.
  void written(std::span<const SharedRecord> rows);
  // After a successful write that changed or removed these rows.
  void forget(std::span<const Uuid> ids);
  // Empties it: another connection committed, or a write was rolled back.
  void clear();

  size_t size();

 private:
  Mutex mu_;
  LruCache<Uuid, SharedRecord, UuidHash> records_ NERIVO_GUARDED_BY(mu_);
  uint64_t writes_ NERIVO_GUARDED_BY(mu_) = 0;  // moves with every write and clear
};

}  // namespace nerivo::sqlite
