#include "core/people/person_registry.h"

namespace nerivo::people {

Result<Person> resolve(Storage& store, std::string_view channel, std::string_view channel_user_id,
                       std::optional<std::string_view> display_name) {
  auto found = store.find_person_by_channel(channel, channel_user_id);
  if (!found) return fail(found.error());
  if (*found) return std::move(**found);

  Person person;
  person.id = Uuid::new_v4();
  person.display_name = std::string(display_name.value_or(channel_user_id));
  const Timestamp now = now_utc();
  person.first_seen = now;
  person.last_seen = now;
  person.interaction_count = 0;
  ChannelIdentity identity;
  identity.channel = std::string(channel);
  identity.channel_user_id = std::string(channel_user_id);
  if (display_name) identity.display_name = std::string(*display_name);
  person.identities.push_back(std::move(identity));
  if (auto st = store.insert_person(person); !st) return fail(st.error());
  return person;
}

}  // namespace nerivo::people
