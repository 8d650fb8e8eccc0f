/*
 * Normalises a caller's salience score and builds the starting Salience from it.
 */
#include "core/model/salience.h"

#include <cmath>

namespace nerivo {

float clamp_unit_score(float score) {
  // This check comes first because NaN fails both comparisons below and would otherwise pass
  // through unchanged. For example, NaN gives 0.5, -2 gives 0 and 3 gives 1.
  if (std::isnan(score)) return 0.5f;
  return score < 0 ? 0.0f : score > 1 ? 1.0f : score;
}

Salience initial_salience(float score) {
  return Salience{.base_score = score,
                  .emotional_weight = 1.0f,
                  .access_boost = 1.0f,
                  .decay_factor = 1.0f,
                  .effective_score = score};
}

}  // namespace nerivo
