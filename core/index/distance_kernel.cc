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

__attribute__((target_clones("avx2", "default"))) void dot_products(const float* a,
                                                                   std::span<const float* const> rows,
                                                                   size_t n, float* out) {
  // Four rows at a time, each summed exactly as dot_product sums it (named
  // accumulators: arrays of them end up in memory).
  size_t r = 0;
  for (; r + 4 <= rows.size(); r += 4) {
    const float *b0 = rows[r], *b1 = rows[r + 1], *b2 = rows[r + 2], *b3 = rows[r + 3];
    Lanes p0 = {}, q0 = {}, p1 = {}, q1 = {}, p2 = {}, q2 = {}, p3 = {}, q3 = {};
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      Lanes x0, x1;
      std::memcpy(&x0, a + i, sizeof x0);
      std::memcpy(&x1, a + i + 8, sizeof x1);
      // The query's 16 floats are loaded once for the four rows.
      auto add = [&](const float* b, Lanes& p, Lanes& q) {
        Lanes y0, y1;
        std::memcpy(&y0, b + i, sizeof y0);
        std::memcpy(&y1, b + i + 8, sizeof y1);
        p += x0 * y0;
        q += x1 * y1;
      };
      add(b0, p0, q0);
      add(b1, p1, q1);
      add(b2, p2, q2);
      add(b3, p3, q3);
    }
    auto finish = [&](const Lanes& acc0, const Lanes& acc1, const float* b) {
      const Lanes acc = acc0 + acc1;
      float sum = 0;
      for (int lane = 0; lane < 8; ++lane) sum += acc[lane];
      for (size_t j = i; j < n; ++j) sum += a[j] * b[j];
      return sum;
    };
    out[r] = finish(p0, q0, b0);
    out[r + 1] = finish(p1, q1, b1);
    out[r + 2] = finish(p2, q2, b2);
    out[r + 3] = finish(p3, q3, b3);
  }
  for (; r < rows.size(); ++r) out[r] = dot_product(a, rows[r], n);
}

float euclidean_norm(std::span<const float> v) {
  return std::sqrt(dot_product(v.data(), v.data(), v.size()));
}

}  // namespace nerivo
