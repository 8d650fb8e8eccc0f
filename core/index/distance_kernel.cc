#include "core/index/distance_kernel.h"

#include <cmath>
#include <cstring>

namespace nerivo {

namespace {

// Eight lanes, two accumulators: enough independent work for the compiler to
// keep SIMD units busy without -ffast-math (which it would need to reorder a
// plain scalar sum). The AVX2 clone, picked at load time where the CPU has
// it, adds in the same order, so both give bit-identical results.
typedef float Lanes __attribute__((vector_size(32)));

}  // namespace

__attribute__((target_clones("avx2", "default"))) float dot_product(const float* a, const float* b,
                                                                   size_t n) {
  Lanes acc0 = {}, acc1 = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Lanes x0, y0, x1, y1;
    std::memcpy(&x0, a + i, sizeof x0);
    std::memcpy(&y0, b + i, sizeof y0);
    std::memcpy(&x1, a + i + 8, sizeof x1);
    std::memcpy(&y1, b + i + 8, sizeof y1);
    acc0 += x0 * y0;
    acc1 += x1 * y1;
  }
  const Lanes acc = acc0 + acc1;
  float sum = 0;
  for (int lane = 0; lane < 8; ++lane) sum += acc[lane];
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float euclidean_norm(std::span<const float> v) {
  return std::sqrt(dot_product(v.data(), v.data(), v.size()));
}

}  // namespace nerivo
