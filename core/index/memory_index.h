// MemoryIndex: in-memory cosine-similarity index over memory embeddings.
// (Placeholder until the index lands: holds nothing.)
#pragma once

namespace nerivo {

class MemoryIndex {
 public:
  MemoryIndex() = default;
};

}  // namespace nerivo
