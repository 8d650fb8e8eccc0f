// Stand-in until the person registry lands.
#include "core/engine/engine.h"

namespace nerivo {

Result<Person> MemoryEngine::resolve_person(std::string_view, std::string_view,
                                            std::optional<std::string_view>) {
  throw NotImplementedFault("add_person");
}

}  // namespace nerivo
