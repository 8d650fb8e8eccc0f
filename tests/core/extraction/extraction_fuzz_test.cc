// A short run of the random-message check; tests/fuzz runs the long one.
#include <gtest/gtest.h>

#include <random>

#include "tests/fuzz/extraction_fuzz.h"

namespace nerivo {
namespace {

TEST(ExtractionFuzzTest, RandomMessagesGiveSlicesOfTheText) {
  std::mt19937_64 rng(20240611);
  int reported = 0;
  for (int i = 0; i < 20000 && reported < 10; ++i) {
    std::string message = fuzz::random_message(rng);
    std::vector<std::string> problems = fuzz::check_extraction(message);
    std::vector<std::string> more = fuzz::check_relationships(message);
    problems.insert(problems.end(), more.begin(), more.end());
    for (const std::string& p : problems) {
      ADD_FAILURE() << p << "\n  in \"" << fuzz::escaped(message) << "\"";
      ++reported;
    }
  }
}

// The generator reaches the rules: a run that never extracts anything
// checks nothing.
TEST(ExtractionFuzzTest, GeneratorHitsTheRules) {
  std::mt19937_64 rng(7);
  int facts = 0, preferences = 0, relationships = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string message = fuzz::random_message(rng);
    ExtractionResult r = extract_facts(message);
    facts += !r.facts.empty();
    preferences += !r.preferences.empty();
    relationships += !relationship_entries(message).empty();
  }
  EXPECT_GT(facts, 200);
  EXPECT_GT(preferences, 200);
  EXPECT_GT(relationships, 200);
}

}  // namespace
}  // namespace nerivo
