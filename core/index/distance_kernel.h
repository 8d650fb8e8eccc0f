// The distance kernel of the vector index: a dot product vectorised by hand
// (eight lanes, two accumulators) and the cosine distance and norm built on
// it. Every caller -- the exact scan, the graph's distance function, the
// clustering of consolidation -- sums in the same order, so results are
// bit-identical wherever they are computed.
#pragma once

#include <cstddef>
#include <span>

namespace nerivo {

// The dot product of the first n components, in 32-bit floats.
float dot_product(const float* a, const float* b, size_t n);

// dot_product(a, rows[r], n) into out[r] for every row, bit for bit: several
// rows side by side, so that one row's chain of additions need not wait for
// the last. For a scan of many vectors against one query.
void dot_products(const float* a, std::span<const float* const> rows, size_t n, float* out);

// sqrt(dot(v, v)), in 32-bit floats.
float euclidean_norm(std::span<const float> v);

// 1 - dot(a, b) / (norm_a * norm_b) over the first n components; 1 when the
// product of the norms is 0. Not finite when the inputs are not. Inline: the
// graph's distance function calls it for every node it visits.
inline float cosine_distance(const float* a, float norm_a, const float* b, float norm_b, size_t n) {
  const float norms = norm_a * norm_b;
  if (norms == 0) return 1;
  return 1 - dot_product(a, b, n) / norms;
}

// cosine_distance of vectors whose dot product is known.
inline float cosine_distance_of(float dot, float norm_a, float norm_b) {
  const float norms = norm_a * norm_b;
  if (norms == 0) return 1;
  return 1 - dot / norms;
}

}  // namespace nerivo
