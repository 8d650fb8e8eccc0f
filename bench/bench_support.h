// What every benchmark program needs: stopping at once when a step it
// measures fails, so that no figure is printed for work that did not happen.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace nerivo::bench {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark step failed: %s\n", what);
    std::exit(1);
  }
}

}  // namespace nerivo::bench
