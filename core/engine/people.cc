// The engine's person registry operation.
#include "core/engine/engine.h"
#include "core/people/person_registry.h"

namespace nerivo {

// Delegates wholly to people::resolve on the engine's store; no write scope is opened, so the
// retrieval generation is not advanced here.
Result<Person> MemoryEngine::resolve_person(std::string_view channel,
                                            std::string_view channel_user_id,
                                            std::optional<std::string_view> display_name) {
  return people::resolve(*store_, channel, channel_user_id, display_name);
}

}  // namespace nerivo
