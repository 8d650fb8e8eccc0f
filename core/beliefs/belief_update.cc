#include "core/beliefs/belief_update.h"
#include "core/util/try.h"

namespace nerivo::beliefs {

float posterior(float prior, Evidence::Direction direction, float strength) {
  const float half = 0.5f * strength;
  const float likelihood = direction == Evidence::Direction::Supports ? 0.5f + half : 0.5f - half;
  const float evidence = likelihood * prior + (1.0f - likelihood) * (1.0f - prior);
  if (!(evidence > 0.0f)) return prior;
  float p = likelihood * prior / evidence;
  if (p < kMinProbability) p = kMinProbability;
  if (p > kMaxProbability) p = kMaxProbability;
  return p;
}

Result<BeliefRecord> observe(Storage& store, std::string_view key, Evidence::Direction direction,
                             float strength) {
  // Read, update and write back under the file's write lock: another thread
  // or process observing the same key waits, then starts from this result,
  // so no observation is lost and a new key is created once.
  BeliefRecord belief;
  Status written = store.write_transaction([&](Storage& store) -> Status {
    belief = BeliefRecord();
    NERIVO_ASSIGN_OR_RETURN(auto found, store.get_belief_by_key(key));
    if (found) {
      belief = std::move(*found);
    } else {
      belief.id = Uuid::new_v4();
      belief.key = std::string(key);
      belief.probability = 0.5f;
      belief.last_updated = now_utc();
      NERIVO_RETURN_IF_ERROR(store.insert_belief(belief));
    }

    const float prior = belief.probability;
    const float updated = posterior(prior, direction, strength);
    belief.probability = updated;
    belief.observations.push_back(
        Observation{now_utc(), Evidence{direction, strength}, prior, updated});
    belief.last_updated = now_utc();
    return store.update_belief(belief);
  });
  if (!written) return fail(written.error());
  return belief;
}

Result<std::vector<BeliefRecord>> polarized(PeopleAndBeliefs& store, float threshold) {
  return store.polarized_beliefs(threshold);
}

}  // namespace nerivo::beliefs
