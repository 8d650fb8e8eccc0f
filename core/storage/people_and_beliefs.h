// People and beliefs: the people the memories come from (with their channel
// identities), the beliefs and the behaviour patterns.
//
// Follows the common contract of storage.h: Storage errors; a failed write
// leaves the store as it was; a missing row is nullopt or an empty list;
// safe from several threads; on a transaction's store() it joins it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/model/people_records.h"
#include "core/util/error.h"

namespace nerivo {

class PeopleAndBeliefs {
 public:
  // ---- People ----

  // Stores the person and their channel identities in one transaction (an
  // identity already held by someone else moves to this person). Fails when
  // the id is already stored; nothing is written then.
  virtual Status insert_person(const Person& person) = 0;
  virtual Result<std::optional<Person>> get_person(const Uuid& id) = 0;
  // The person holding that channel identity; nullopt when nobody does.
  virtual Result<std::optional<Person>> find_person_by_channel(
      std::string_view channel, std::string_view channel_user_id) = 0;
  // Every person, most recently seen first.
  virtual Result<std::vector<Person>> list_people() = 0;
  // One more interaction with the person: interaction_count up by one (held
  // at 2^32-1) and last_seen set, in one statement, so that no count is lost
  // to another writer. A person that is not stored is left alone.
  virtual Status record_interaction(const Uuid& person_id, Timestamp when) = 0;
  // Moves `other`'s channel identities and the memories they own to `keep`,
  // adds their interaction counts and seen times, and deletes `other`; one
  // transaction. NotFound when either person is not stored (nothing written).
  virtual Status merge_people(const Uuid& keep, const Uuid& other) = 0;

  // ---- Beliefs ----

  // Fails when a belief with that id or key is already stored.
  virtual Status insert_belief(const BeliefRecord& belief) = 0;
  virtual Result<std::optional<BeliefRecord>> get_belief_by_key(std::string_view key) = 0;
  // Replaces the probability, observations and time of the stored belief
  // with that id; none stored: left alone.
  virtual Status update_belief(const BeliefRecord& belief) = 0;
  // The beliefs with probability >= threshold or <= 1 - threshold.
  virtual Result<std::vector<BeliefRecord>> polarized_beliefs(float threshold) = 0;

  // ---- Patterns ----

  // Fails when a pattern with that id is already stored.
  virtual Status insert_pattern(const PatternRecord& pattern) = 0;
  // The patterns seen at least `minimum` times, most frequent first.
  virtual Result<std::vector<PatternRecord>> patterns_with_min_frequency(uint32_t minimum) = 0;

 protected:
  ~PeopleAndBeliefs() = default;
};

}  // namespace nerivo
