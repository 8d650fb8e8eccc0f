// Stand-in until retrieval lands.
#include "core/engine/engine.h"

namespace nerivo {

// Takes no metadata filter, unlike the six-argument retrieve, and throws NotImplementedFault
// instead of returning a failed Result.
Result<std::vector<RetrievedMemory>> MemoryEngine::retrieve(std::string_view, uint64_t,
                                                            std::optional<std::string_view>,
                                                            std::optional<Uuid>,
                                                            std::optional<Embedding>) {
  throw NotImplementedFault("retrieve");
}

}  // namespace nerivo
