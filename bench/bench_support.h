// What every benchmark program needs: stopping at once when a step it
// measures fails (so that no figure is printed for work that did not
// happen), durations in the unit printed, quantiles of a series, a scratch
// folder for the run's files, and the made-up words of the synthetic corpora.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace nerivo::bench {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
inline double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double ms_since(Clock::time_point start) { return millis(Clock::now() - start); }

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark step failed: %s\n", what);
    std::exit(1);
  }
}

// Timings of one series: its p-quantile (nearest rank, p in [0, 1]) and mean;
// 0 for an empty series.
struct Series {
  std::vector<double> v;
  double pct(double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  }
  double mean() const {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
  }
};

// The p-quantile (nearest rank) of `v`; 0 when empty.
inline double quantile(std::vector<double> v, double p) { return Series{std::move(v)}.pct(p); }

// A folder of its own for one run's files, under the system's temporary
// folder and named `name` plus the process id: emptied when made, removed
// with what it holds when this object ends (unless keep() was called).
// Declare it before anything that holds files in it open.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view name)
      : path_(std::filesystem::temp_directory_path() /
              (std::string(name) + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!kept_) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

// The syllables of the synthetic corpora's words.
inline constexpr const char* kSyllables[] = {"ka", "lo", "mi", "ra", "to", "sen", "vi",
                                             "dor", "ul", "pe", "zan", "qui", "bo", "ne",
                                             "sha", "ti", "gor", "al", "fe", "ru"};

// `count` made-up words of two or three syllables drawn from `syllables`
// with `rng` (all different when `distinct`): a vocabulary whose words no
// stemmer or stop list knows.
template <size_t N>
std::vector<std::string> syllable_words(std::mt19937_64& rng, const char* const (&syllables)[N],
                                        size_t count, bool distinct) {
  std::uniform_int_distribution<int> syl(0, static_cast<int>(N) - 1), n(2, 3);
  std::vector<std::string> words;
  std::set<std::string> seen;
  while (words.size() < count) {
    std::string w;
    for (int i = 0, k = n(rng); i < k; ++i) w += syllables[syl(rng)];
    if (!distinct || seen.insert(w).second) words.push_back(std::move(w));
  }
  return words;
}

}  // namespace nerivo::bench
