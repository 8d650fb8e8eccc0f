// Stand-in until beliefs land.
#include "core/engine/engine.h"

namespace nerivo {

// Both methods here throw NotImplementedFault rather than returning a failed Result, so callers
// see an exception.
Result<BeliefRecord> MemoryEngine::observe_belief(std::string_view, Evidence::Direction, float) {
  throw NotImplementedFault("observe_belief");
}

Result<std::vector<BeliefRecord>> MemoryEngine::get_beliefs(float) {
  throw NotImplementedFault("get_beliefs");
}

}  // namespace nerivo
