// Stand-in until the consolidation cycle lands.
#include "core/engine/engine.h"

namespace nerivo {

Result<ConsolidationReport> MemoryEngine::run_consolidation() {
  throw NotImplementedFault("run_consolidation");
}

}  // namespace nerivo
