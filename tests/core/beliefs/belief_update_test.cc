/*
 * Tests the belief posterior arithmetic on its own and through a MemoryEngine opened on a database
 * file in a temporary directory. The posterior cases pin exact 32-bit results, including clamped
 * ones and inputs that leave the prior unchanged. The engine tests check three things.
 * Observations of one key accumulate on one record. get_beliefs filters by threshold and puts the
 * decided beliefs first. A trigger that refuses updates leaves the stored state as it was.
 */
#include "core/beliefs/belief_update.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/engine/engine.h"
#include "tests/core/test_support/raw_db.h"
#include "tests/core/test_support/temp_dir.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo {
namespace {

using Dir = Evidence::Direction;

TEST(BeliefPosteriorTest, ThirtyTwoBitUpdate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float prior;
    Dir dir;
    float strength;
    float expected;
  } cases[] = {
      {0.5f, Dir::Supports, 0.8f, 0.9f},          // L = 0.9, m = 0.5
      {0.5f, Dir::Supports, 1.0f, 0.999f},        // clamped
      {0.5f, Dir::Contradicts, 1.0f, 0.001f},     // clamped
      {0.5f, Dir::Supports, 0.0f, 0.5f},          // no information
      {0.5f, Dir::Supports, -0.8f, 0.5f - 0.4f},  // negative strength reverses
      {0.2f, Dir::Supports, 3.0f, 0.2f},          // m = -0.4: unchanged
      {0.3f, Dir::Supports, nan, 0.3f},           // m is NaN: unchanged
      {0.001f, Dir::Contradicts, 0.5f, 0.001f},   // stays at the floor
  };
  // Exact float equality: each result must match bit for bit, and the streamed values show which
  // case failed.
  for (const auto& c : cases)
    EXPECT_EQ(beliefs::posterior(c.prior, c.dir, c.strength), c.expected)
        << c.prior << " " << int(c.dir) << " " << c.strength;

  // 0.9 contradicted at 0.8: 0.09 / 0.18 in 32 bits lands just under 0.5.
  const float back = beliefs::posterior(0.9f, Dir::Contradicts, 0.8f);
  // The exact 32-bit result is pinned: 0.09 / 0.18 does not come out as 0.5f, so any change to the
  // order of operations or to the precision would show here.
  EXPECT_EQ(back, 0.49999991f);
}

class BeliefEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = test::value_or_fail(MemoryEngine::open(path_));
    ASSERT_TRUE(engine_);
  }

  void raw_exec(const char* sql) { test::RawDb(path_).exec(sql); }

  // dir_ is declared before path_ because path_'s initializer calls dir_.file, and members are
  // initialized in declaration order; engine_, declared last, is destroyed first, before the
  // directory.
  test::TempDir dir_;
  const std::string path_ = dir_.file("memory.db");
  std::unique_ptr<MemoryEngine> engine_;
};

TEST_F(BeliefEngineTest, ObservationsMoveAndAccumulate) {
  const Timestamp before = now_utc();
  auto first = engine_->observe_belief("user likes tea", Dir::Supports, 0.8f);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->probability, 0.9f);
  ASSERT_EQ(first->observations.size(), 1u);
  EXPECT_EQ(first->observations[0].prior, 0.5f);
  EXPECT_EQ(first->observations[0].posterior, 0.9f);
  EXPECT_EQ(first->observations[0].evidence, (Evidence{Dir::Supports, 0.8f}));
  EXPECT_GE(first->observations[0].timestamp, before);
  EXPECT_GE(first->last_updated, first->observations[0].timestamp);

  auto stored = engine_->store().get_belief_by_key("user likes tea");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *first);

  auto second = engine_->observe_belief("user likes tea", Dir::Contradicts, 0.8f);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  // Near rather than equal, since the 32-bit result lies just under 0.5.
  EXPECT_NEAR(second->probability, 0.5f, 1e-6f);
  ASSERT_EQ(second->observations.size(), 2u);
  // The earlier observation is kept unchanged and the new one appended, its prior being the
  // previous probability.
  EXPECT_EQ(second->observations[0], first->observations[0]);
  EXPECT_EQ(second->observations[1].prior, 0.9f);
  EXPECT_EQ(**engine_->store().get_belief_by_key("user likes tea"), *second);

  // Strength 0 on a new belief: 0.5, still one observation.
  auto zero = engine_->observe_belief("neutral", Dir::Contradicts, 0.0f);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->probability, 0.5f);
  // Zero strength leaves 0.5, but the observation is still recorded.
  EXPECT_EQ(zero->observations.size(), 1u);
}

TEST_F(BeliefEngineTest, GetBeliefsReturnsTheDecidedOnesFirst) {
  // Drive three beliefs to 0.95, 0.1 and 0.6 through the store directly.
  for (auto [key, p] : std::vector<std::pair<const char*, float>>{{"a", 0.95f}, {"b", 0.1f}, {"c", 0.6f}}) {
    BeliefRecord b;
    b.id = Uuid::new_v4();
    b.key = key;
    b.probability = p;
    b.last_updated = now_utc();
    ASSERT_TRUE(engine_->store().insert_belief(b));
  }
  auto keys = [&](float threshold) {
    std::vector<std::string> out;
    auto got = engine_->get_beliefs(threshold);
    EXPECT_TRUE(got);
    if (got)
      for (const auto& b : *got) out.push_back(b.key);
    return out;
  };
  // At 0.8 the 0.1 belief is kept and 0.6 dropped, so the threshold applies on both sides of 0.5;
  // 0.95 and 0.1 come ahead of 0.6.
  EXPECT_EQ(keys(0.8f), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(keys(0.5f), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(keys(0.3f), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(keys(0.99f).empty());
}

// The creation and the update are one transaction: a failed update leaves
// no half-made belief behind (nor a changed one).
TEST_F(BeliefEngineTest, FailedUpdateLeavesNothingWritten) {
  raw_exec("CREATE TRIGGER refuse BEFORE UPDATE ON beliefs BEGIN SELECT RAISE(ABORT, 'no'); END");
  // The trigger refuses every UPDATE on beliefs, yet the first observation of a new key fails as
  // well and nothing is stored, so the creation and the update roll back together.
  auto got = engine_->observe_belief("k", Dir::Supports, 0.8f);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Storage error: no");
  auto stored = engine_->store().get_belief_by_key("k");
  ASSERT_TRUE(stored);
  // The read succeeded (outer) and found no belief (inner).
  EXPECT_FALSE(*stored);

  raw_exec("DROP TRIGGER refuse");
  ASSERT_TRUE(engine_->observe_belief("k", Dir::Supports, 0.8f));
  raw_exec("CREATE TRIGGER refuse BEFORE UPDATE ON beliefs BEGIN SELECT RAISE(ABORT, 'no'); END");
  ASSERT_FALSE(engine_->observe_belief("k", Dir::Contradicts, 0.8f));
  stored = engine_->store().get_belief_by_key("k");
  ASSERT_TRUE(stored && *stored);
  // Still the one observation and the probability from before the refused update.
  EXPECT_EQ((*stored)->observations.size(), 1u);
  EXPECT_FLOAT_EQ((*stored)->probability, 0.9f);
}

}  // namespace
}  // namespace nerivo
