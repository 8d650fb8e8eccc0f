// The person registry: which Person is behind an account on a channel.
// A person is found only through a channel identity; names never identify.
#pragma once

#include <optional>
#include <string_view>

#include "core/model/people_records.h"
#include "core/storage/storage.h"
#include "core/util/error.h"

namespace nerivo::people {

// Returns the person holding (channel, channel_user_id), exactly as stored
// (nothing is written for a found person, whatever `display_name` says).
// Otherwise creates one: display name `display_name` or else the channel user
// id, one identity carrying `display_name` (absent when none), first_seen =
// last_seen = now, no interactions. Matching is exact and case-sensitive.
// Storage errors are returned as they are.
Result<Person> resolve(Storage& store, std::string_view channel, std::string_view channel_user_id,
                       std::optional<std::string_view> display_name);

}  // namespace nerivo::people
