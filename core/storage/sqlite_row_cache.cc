/*
 * Caches decoded memory rows by id under one mutex, with writes_ counting every write and clear.
 * Readers take its value as a ticket from get, get_many or ticket, read rows elsewhere, then hand
 * the ticket to fill; written, forget and clear each bump it.
 */
#include "core/storage/sqlite_row_cache.h"

namespace nerivo::sqlite {

SharedRecord RowCache::get(const Uuid& id, Ticket* ticket) {
  MutexLock lock(mu_);
  if (SharedRecord* hit = records_.get(id)) return *hit;
  if (ticket != nullptr) *ticket = writes_;
  return SharedRecord();
}

RowCache::Ticket RowCache::get_many(std::span<const Uuid> ids, RecordList& hits, std::vector<Uuid>& misses) {
  MutexLock lock(mu_);
  for (const Uuid& id : ids) {
    if (SharedRecord* hit = records_.get(id))
      hits.push_back(*hit);
    else
      misses.push_back(id);
  }
  return writes_;
}

RowCache::Ticket RowCache::ticket() {
  MutexLock lock(mu_);
  return writes_;
}

void RowCache::fill(std::span<const SharedRecord> rows, Ticket ticket, bool keep_existing) {
  MutexLock lock(mu_);
  // For example, ticket 3 is taken, then written bumps writes_ to 4, so fill(rows, 3) keeps
  // nothing and stale rows never overwrite newer ones.
  if (writes_ != ticket) return;
  for (const SharedRecord& row : rows)
    if (!keep_existing || records_.get(row->id) == nullptr) records_.put(row->id, row);
}

void RowCache::written(std::span<const SharedRecord> rows) {
  MutexLock lock(mu_);
  for (const SharedRecord& row : rows) records_.put(row->id, row);
  ++writes_;
}

void RowCache::forget(std::span<const Uuid> ids) {
  MutexLock lock(mu_);
  for (const Uuid& id : ids) records_.erase(id);
  ++writes_;
}

void RowCache::clear() {
  MutexLock lock(mu_);
  records_.clear();
  ++writes_;
}

size_t RowCache::size() {
  MutexLock lock(mu_);
  return records_.size();
}

}  // namespace nerivo::sqlite
