// Stand-in until the context builder lands.
#include "core/engine/engine.h"

namespace nerivo {

Result<std::string> MemoryEngine::get_context(uint64_t, std::optional<std::string_view>,
                                              std::optional<Uuid>) {
  throw NotImplementedFault("get_context");
}

}  // namespace nerivo
