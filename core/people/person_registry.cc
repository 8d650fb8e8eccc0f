#include "core/people/person_registry.h"
#include "core/util/try.h"

namespace nerivo::people {

Result<Person> resolve(Storage& store, std::string_view channel, std::string_view channel_user_id,
                       std::optional<std::string_view> display_name) {
  // Known identities (nearly every call) are answered without the write
  // lock. A new one is looked up again and inserted in one write
  // transaction, so two threads or processes resolving the same new
  // identity make one person between them: the second finds the first's.
  NERIVO_ASSIGN_OR_RETURN(auto known, store.find_person_by_channel(channel, channel_user_id));
  if (known) return std::move(*known);

  Person person;
  Status done = store.write_transaction([&](Storage& store) -> Status {
    NERIVO_ASSIGN_OR_RETURN(auto found, store.find_person_by_channel(channel, channel_user_id));
    if (found) {
      person = std::move(*found);
      return {};
    }
    person = Person();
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
    return store.insert_person(person);
  });
  if (!done) return fail(done.error());
  return person;
}

}  // namespace nerivo::people
