// People, beliefs and patterns: the records besides memories.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/util/time.h"
#include "core/util/uuid.h"

namespace nerivo {

// One account of a person on one channel; the channel and channel_user_id pair is what a person is
// looked up by.
struct ChannelIdentity {
  std::string channel;
  std::string channel_user_id;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  bool operator==(const ChannelIdentity&) const = default;
};

struct Person {
  Uuid id;
  std::vector<ChannelIdentity> identities;
  std::string display_name;
  // Written under the key "relationship" in the readable JSON.
  std::string relationship_to_user;  // column "relationship"
  std::vector<std::string> tags;
  std::vector<std::string> notes;
  std::map<std::string, std::string> communication_style;
  Timestamp first_seen{};
  Timestamp last_seen{};
  uint32_t interaction_count = 0;
  bool operator==(const Person&) const = default;
};

struct Evidence {
  // Encoded in JSON as a single key, "Supports" or "Contradicts", whose value is the strength.
  enum class Direction { Supports, Contradicts };
  Direction direction = Direction::Supports;
  float strength = 0;
  bool operator==(const Evidence&) const = default;
};

struct Observation {
  Timestamp timestamp{};
  Evidence evidence;
  float prior = 0;
  float posterior = 0;
  bool operator==(const Observation&) const = default;
};

struct BeliefRecord {
  Uuid id;
  std::string key;
  // Starts at an even 0.5 before any observation.
  float probability = 0.5f;
  std::vector<Observation> observations;  // oldest first
  Timestamp last_updated{};
  bool operator==(const BeliefRecord&) const = default;
};

struct PatternRecord {
  Uuid id;
  std::string trigger;
  std::vector<std::string> actions;
  // Defaults to 1, whereas Person's interaction_count starts at 0.
  uint32_t frequency = 1;
  Timestamp last_seen{};
  bool operator==(const PatternRecord&) const = default;
};

}  // namespace nerivo
