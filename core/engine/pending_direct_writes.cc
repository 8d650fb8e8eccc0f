// Stand-in until the direct fact and preference writes land.
#include "core/engine/engine.h"

namespace nerivo {

Result<MemoryRecord> MemoryEngine::store_fact(std::string_view, std::string_view, std::string_view,
                                              float, const MemSource&, std::optional<Embedding>) {
  throw NotImplementedFault("add_fact");
}

Result<MemoryRecord> MemoryEngine::store_preference(std::string_view, std::string_view, float) {
  throw NotImplementedFault("add_preference");
}

Status MemoryEngine::warm_up() { return {}; }

}  // namespace nerivo
