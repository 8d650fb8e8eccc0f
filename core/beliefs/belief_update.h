// Bayesian beliefs: evidence moves a named proposition's probability, and the
// full history of updates is kept with it.
#pragma once

#include <string_view>
#include <vector>

#include "core/model/people_records.h"
#include "core/storage/storage.h"
#include "core/util/error.h"

namespace nerivo::beliefs {

inline constexpr float kMinProbability = 0.001f;
inline constexpr float kMaxProbability = 0.999f;

// One update in 32-bit arithmetic. The likelihood is 0.5 ± 0.5·strength
// (plus for Supports); the posterior is clamped to [0.001, 0.999]. When the
// evidence total is not positive (or not a number) the prior is returned
// unchanged. Strength is neither checked nor clamped.
float posterior(float prior, Evidence::Direction direction, float strength);

// Finds the belief by key (creating it at 0.5 when missing), applies the
// evidence, appends the observation and stores the result, all in one write
// transaction: concurrent observations of one key from threads or processes
// all count. Storage errors end the operation and leave nothing written.
Result<BeliefRecord> observe(Storage& store, std::string_view key, Evidence::Direction direction,
                             float strength);

// Every belief at or above `threshold` or at or below 1 - threshold, the most
// decided first.
Result<std::vector<BeliefRecord>> polarized(PeopleAndBeliefs& store, float threshold);

}  // namespace nerivo::beliefs
