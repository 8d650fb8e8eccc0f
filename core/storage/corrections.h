// Corrections: finding what was made out of a memory, and erasing memories
// and people so that their bytes are gone from the file.
//
// Follows the common contract of storage.h: Storage errors; a failed write
// leaves the store as it was; safe from several threads; on a transaction's
// store() each joins that transaction.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/model/memory_record.h"
#include "core/util/error.h"

namespace nerivo {

class Corrections {
 public:
  // The memories made out of `origins`: the facts, preferences and
  // relationships read out of them (a CausedBy link to the origin) and the
  // Semantic copies consolidation promoted from them (a PartOf link and the
  // same content hash). Without the origins themselves.
  virtual Result<std::vector<Uuid>> list_derived(std::span<const Uuid> origins) = 0;
  // Deletes the memories, their links in either direction and their
  // full-text entries, overwriting the freed bytes in the file's pages, and
  // rewrites the full-text index so that no term of theirs stays in it.
  // Joins the caller's write transaction (or runs as its own); returns the
  // number of memory rows deleted. The old page images stay in the
  // write-ahead log until scrub_log.
  virtual Result<uint64_t> erase_memories(std::span<const Uuid> ids) = 0;
  // Deletes the person (identities included), overwriting the freed bytes as
  // erase_memories does. A person that is not stored is left alone.
  virtual Status erase_person(const Uuid& id) = 0;
  // update_memory for a changed text: the old row's bytes and full-text
  // terms are overwritten as for erase_memories.
  virtual Status rewrite_memory(const MemoryRecord& record) = 0;
  // Copies every committed page into the file and empties the write-ahead
  // log, so that page images from before an erasure are gone from disk.
  // Fails (Storage, "busy") while another connection reads an old snapshot;
  // the file is left as it was then.
  virtual Status scrub_log() = 0;

 protected:
  ~Corrections() = default;
};

}  // namespace nerivo
