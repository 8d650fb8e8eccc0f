// The salience a new memory starts with.
#pragma once

#include "core/model/memory_record.h"

namespace nerivo {

// A caller's score made usable as salience: clamped to [0, 1], with an
// unknown (NaN) score counting as an even chance.
float clamp_unit_score(float score);

// Base and effective score `score`, every modifier neutral (1.0).
Salience initial_salience(float score);

}  // namespace nerivo
