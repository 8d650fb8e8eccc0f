#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "core/engine/engine.h"
#include "core/index/memory_index.h"
#include "tests/core/test_support/temp_dir.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo {
namespace {

class EngineRetrieveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = test::value_or_fail(MemoryEngine::open(dir_.file("db.sqlite")));
    ASSERT_TRUE(engine_);
  }

  Uuid insert(MemContent content, MemoryTier tier = MemoryTier::Episodic,
              std::optional<Embedding> embedding = std::nullopt) {
    MemoryRecord r;
    r.id = Uuid::new_v4();
    r.tier = tier;
    r.content = std::move(content);
    r.temporal.ingestion_time = r.temporal.last_accessed = now_utc();
    r.source.channel = "chat";
    r.privacy.kind = PrivacyLevel::Kind::Public;
    if (embedding) r.embedding = std::make_shared<const Embedding>(std::move(*embedding));
    EXPECT_TRUE(engine_->store().insert_memory(r));
    return r.id;
  }

  std::vector<RetrievedMemory> retrieve(std::string_view q, uint64_t limit,
                                        std::optional<Embedding> embedding = std::nullopt) {
    auto r = engine_->retrieve(q, limit, std::nullopt, std::nullopt, std::move(embedding));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<RetrievedMemory>{};
  }

  static std::vector<Uuid> ids(const std::vector<RetrievedMemory>& list) {
    std::vector<Uuid> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
  }

  test::TempDir dir_;
  std::unique_ptr<MemoryEngine> engine_;
};

TEST_F(EngineRetrieveTest, SummariesAndEmptyStore) {
  EXPECT_TRUE(retrieve("anything", 5).empty());
  engine_->advance_retrieval_generation();
  Uuid text = insert(content::Text{"I live in Paris."});
  Uuid fact = insert(content::Fact{"User", "lives_in", "Paris"}, MemoryTier::Semantic);
  Uuid pref = insert(content::Preference{"drink", "tea", 0.9f}, MemoryTier::Semantic);
  auto out = retrieve("paris", 10);
  ASSERT_EQ(out.size(), 3u);
  std::map<Uuid, std::string> summaries;
  for (const auto& m : out) summaries[m.id] = m.summary;
  EXPECT_EQ(summaries, (std::map<Uuid, std::string>{
                           {text, "I live in Paris."},
                           {fact, "User lives_in Paris"},
                           {pref, "drink = tea"},
                       }));
}

// Query texts that used to fail or take minutes: long, repetitive, or
// reaching a stored fact longer than SQLite's LIKE pattern limit through
// the fact expansion.
TEST_F(EngineRetrieveTest, LongAndRepetitiveQueriesSucceed) {
  Uuid tea = insert(content::Text{"green tea in the morning"});
  insert(content::Fact{"User", "likes", "Tea"}, MemoryTier::Semantic);
  std::string repeated;
  for (int i = 0; i < 12'499; ++i) repeated += "tea ";
  std::string capitalised;
  for (int i = 0; i < 5'000; ++i) capitalised += "Tea and ";
  const std::vector<std::string> queries = {
      repeated, capitalised, std::string(60'000, 'q'), "about " + std::string(60'000, 'x'),
      std::string(20'000, '%') + "tea"};
  for (const std::string& q : queries) {
    auto out = engine_->retrieve(q, 5, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(out) << q.substr(0, 20) << ": " << out.error().message();
  }
  const std::vector<Uuid> found = ids(retrieve(repeated, 5));
  EXPECT_NE(std::ranges::find(found, tea), found.end());

  // A fact far longer than the pattern limit, met through the expansion.
  insert(content::Fact{"User", "likes", "tea " + std::string(60'000, 'y')}, MemoryTier::Semantic);
  insert(content::Fact{std::string(55'000, 'z') + " tea", "is", "long"}, MemoryTier::Semantic);
  engine_->advance_retrieval_generation();
  for (const char* q : {"tea", "Tea", "what about tea"}) {
    auto out = engine_->retrieve(q, 5, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(out) << q << ": " << out.error().message();
    EXPECT_FALSE(out->empty());
  }
}

TEST_F(EngineRetrieveTest, CachedUntilTheGenerationMoves) {
  Uuid first = insert(content::Text{"first memory"});
  EXPECT_EQ(ids(retrieve("memory", 5)), std::vector<Uuid>{first});

  // A write that does not move the generation (a raw insert into the store)
  // leaves the cached answer in place, embedding or not.
  Uuid second = insert(content::Text{"second memory"});
  EXPECT_EQ(ids(retrieve("memory", 5)), std::vector<Uuid>{first});
  EXPECT_EQ(ids(retrieve("memory", 5, Embedding{1, 0})), std::vector<Uuid>{first});
  // Another limit is another request.
  EXPECT_EQ(retrieve("memory", 6).size(), 2u);

  engine_->advance_retrieval_generation();
  auto fresh = ids(retrieve("memory", 5));
  EXPECT_EQ(fresh.size(), 2u);
  EXPECT_NE(std::ranges::find(fresh, second), fresh.end());
}

TEST_F(EngineRetrieveTest, WarmUpFeedsTheVectorSource) {
  Uuid east = insert(content::Text{"east"}, MemoryTier::Episodic, Embedding{1, 0});
  Uuid north = insert(content::Text{"north"}, MemoryTier::Episodic, Embedding{0, 1});
  auto out = retrieve("qqq", 1, Embedding{0.1f, 1});
  ASSERT_EQ(ids(out), std::vector<Uuid>{north});
  (void)east;
}

// Past the graph threshold the first retrieve answers from the exact scan
// while the graph builds in the background; closing the engine meanwhile
// cancels the build, and the next engine starts over.
TEST_F(EngineRetrieveTest, GraphBuildsInTheBackgroundAndClosingCancelsIt) {
  constexpr size_t kCount = 1500, kDim = 48;
  std::mt19937 rng(7);
  std::normal_distribution<float> gauss(0, 1);
  std::vector<MemoryRecord> batch;
  for (size_t i = 0; i < kCount; ++i) {
    MemoryRecord r;
    r.id = Uuid::new_v4();
    r.tier = MemoryTier::Episodic;
    r.content = content::Text{"memory " + std::to_string(i)};
    r.temporal.ingestion_time = r.temporal.last_accessed = now_utc();
    r.source.channel = "chat";
    Embedding e(kDim);
    for (float& x : e) x = gauss(rng);
    r.embedding = std::make_shared<const Embedding>(std::move(e));
    batch.push_back(std::move(r));
  }
  ASSERT_TRUE(engine_->store().insert_memories(batch));
  const MemoryRecord& target = batch[700];

  auto contains_target = [&](const std::vector<RetrievedMemory>& out) {
    return std::ranges::count(ids(out), target.id) == 1;
  };
  EXPECT_TRUE(contains_target(retrieve("zzz", 5, *target.embedding)));
  engine_.reset();  // most likely mid-build

  engine_ = test::value_or_fail(MemoryEngine::open(dir_.file("db.sqlite")));
  ASSERT_TRUE(engine_);
  EXPECT_TRUE(contains_target(retrieve("yyy", 5, *target.embedding)));
  engine_->index().wait_for_build();
  const auto stats = engine_->index().stats();
  EXPECT_TRUE(stats.has_graph);
  EXPECT_EQ(stats.indexed, kCount);
  EXPECT_TRUE(contains_target(retrieve("xxx", 5, *target.embedding)));
}

}  // namespace
}  // namespace nerivo
