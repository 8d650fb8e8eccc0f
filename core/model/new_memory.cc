/*
 * Builds a fresh MemoryRecord from a NewMemory. It draws a new id, computes the content hash from
 * the moved-in content, stamps ingestion at now, and derives neutral salience from the caller's
 * score.
 */
#include "core/model/new_memory.h"

#include <utility>

#include "core/model/content_hash.h"
#include "core/model/salience.h"

namespace nerivo {

MemoryRecord build_memory_record(NewMemory memory, Timestamp now) {
  MemoryRecord record;
  record.id = Uuid::new_v4();
  record.tier = memory.tier;
  record.content = std::move(memory.content);
  record.content_hash = compute_content_hash(record.content);
  record.embedding = std::move(memory.embedding);
  record.temporal.event_time = memory.said_at;
  record.temporal.ingestion_time = now;
  // Last access starts at the earlier of said_at and now. A message said yesterday and ingested
  // today therefore begins decaying from yesterday, and a said_at in the future is replaced by
  // now.
  record.temporal.last_accessed = memory.said_at && *memory.said_at < now ? *memory.said_at : now;
  record.temporal.access_count = 0;
  record.temporal.durability = memory.durability;
  record.source = std::move(memory.source);
  record.salience = initial_salience(memory.score);
  record.privacy = PrivacyLevel{PrivacyLevel::Kind::Private, {}};
  return record;
}

}  // namespace nerivo
