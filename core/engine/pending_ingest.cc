// Stand-in until the ingest pipeline lands.
#include "core/engine/engine.h"

namespace nerivo {

Result<MemoryRecord> MemoryEngine::ingest(std::string_view, std::string_view,
                                          std::optional<std::string_view>, std::optional<float>,
                                          std::optional<Embedding>) {
  throw NotImplementedFault("ingest");
}

}  // namespace nerivo
