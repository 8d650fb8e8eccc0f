// A scratch directory for one test, removed with everything in it when the
// TempDir goes away. Declare it before the engine or store that keeps files
// open in it, so those close first.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace nerivo::test {

class TempDir {
 public:
  // ctest runs every test in a process of its own, many at once, so the name
  // carries the pid and the test's name; the counter keeps two TempDirs of one
  // test apart.
  TempDir() {
    static std::atomic<int> counter{0};
    std::string name = "nerivo_" + std::to_string(::getpid());
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
      name += '_';
      name += info->test_suite_name();
      name += '.';
      name += info->name();
    }
    name += '_' + std::to_string(counter++);
    // Parameterised tests have "/" in their names.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = std::filesystem::temp_directory_path() / name;
    // A crashed earlier run with a recycled pid may have left it behind.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of a file directly inside the directory, as the text the store takes.
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace nerivo::test
