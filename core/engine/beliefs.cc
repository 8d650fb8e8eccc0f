// The engine's belief operations.
#include "core/beliefs/belief_update.h"
#include "core/engine/engine.h"

namespace nerivo {

// Passes key, direction and strength unchanged to beliefs::observe over the engine's store,
// returning its belief record or error.
Result<BeliefRecord> MemoryEngine::observe_belief(std::string_view key,
                                                  Evidence::Direction evidence, float strength) {
  return beliefs::observe(*store_, key, evidence, strength);
}

// Returns what beliefs::polarized finds in the same store, with the threshold passed through as
// given.
Result<std::vector<BeliefRecord>> MemoryEngine::get_beliefs(float threshold) {
  return beliefs::polarized(*store_, threshold);
}

}  // namespace nerivo
