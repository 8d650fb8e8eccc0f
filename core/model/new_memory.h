// The one way a memory record is made for the first time.
//
// A caller says what it knows (tier, content, source, score, vector, how
// lasting, when the words were said); everything else starts as it does for
// every new memory: a new id, its content hash, never accessed, private, no
// links, tags or metadata.
#pragma once

#include <memory>
#include <optional>

#include "core/model/memory_record.h"

namespace nerivo {

struct NewMemory {
  MemoryTier tier = MemoryTier::Episodic;
  MemContent content;
  MemSource source;
  // Base and effective salience, every modifier neutral; the caller clamps.
  float score = 0.5f;
  std::shared_ptr<const Embedding> embedding;
  Durability durability = Durability::Normal;
  // When the words were said (its event time). Nothing has touched an old
  // message since, so its age, and the decay that follows it, start there.
  std::optional<Timestamp> said_at;
};

// `memory` as a record ingested at `now`.
MemoryRecord build_memory_record(NewMemory memory, Timestamp now);

}  // namespace nerivo
