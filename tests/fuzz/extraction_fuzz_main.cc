// Long random run of the fact and relationship extractors:
//   nerivo_extraction_fuzz [count=1000000] [seed=random]
// Prints the first problems found with their inputs; exits 1 if any.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "tests/fuzz/extraction_fuzz.h"

int main(int argc, char** argv) {
  using namespace nerivo;
  // Both arguments are read in base 10; without a seed one is drawn from random_device and
  // printed, so a failing run can be repeated with it.
  unsigned long long count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
  std::printf("extraction fuzz: %llu messages, seed %llu\n", count, seed);
  std::mt19937_64 rng(seed);
  auto start = std::chrono::steady_clock::now();
  unsigned long long failing = 0;
  for (unsigned long long i = 0; i < count; ++i) {
    // Up to 60 atoms per message, more than the default of 40.
    std::string message = fuzz::random_message(rng, 60);
    std::vector<std::string> problems = fuzz::check_extraction(message);
    std::vector<std::string> more = fuzz::check_relationships(message);
    problems.insert(problems.end(), more.begin(), more.end());
    // Every failing message is counted, but only the first 20 are printed with their problems and
    // escaped input.
    if (!problems.empty() && ++failing <= 20) {
      for (const std::string& p : problems) std::printf("PROBLEM %s\n", p.c_str());
      std::printf("  in \"%s\"\n", fuzz::escaped(message).c_str());
    }
    // Progress every 100,000 messages, flushed so it shows during a long run.
    if ((i + 1) % 100000 == 0) {
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%llu messages, %llu failing, %.1f s\n", i + 1, failing, s);
      std::fflush(stdout);
    }
  }
  std::printf("done: %llu of %llu messages failing\n", failing, count);
  // Exit status 1 when any message failed.
  return failing == 0 ? 0 : 1;
}
