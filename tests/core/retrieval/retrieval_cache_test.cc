#include "core/retrieval/retrieval_cache.h"

#include <gtest/gtest.h>

#include <set>

namespace nerivo {
namespace {

// A stamp after `writes` local writes, the file unchanged.
ChangeStamp at(uint64_t writes) { return ChangeStamp{writes, 0}; }

std::vector<ScoredMemory> list_of(float score) {
  ScoredMemory s;
  s.record = std::make_shared<const MemoryRecord>();
  s.score = score;
  return {s};
}

TEST(RetrievalCacheTest, KeyCoversEveryRequestFieldUnambiguously) {
  const Uuid p = Uuid::new_v4();
  const std::vector<uint64_t> keys = {
      retrieval_request_key("ab", 5, std::nullopt, std::nullopt),
      retrieval_request_key("ab", 6, std::nullopt, std::nullopt),
      retrieval_request_key("a", 5, "b", std::nullopt),
      retrieval_request_key("ab", 5, "", std::nullopt),
      retrieval_request_key("ab", 5, std::nullopt, p),
      retrieval_request_key("ab", 5, "", p),
      retrieval_request_key("", 5, std::nullopt, std::nullopt),
  };
  EXPECT_EQ(std::set<uint64_t>(keys.begin(), keys.end()).size(), keys.size());
  EXPECT_EQ(keys[4], retrieval_request_key("ab", 5, std::nullopt, p));
}

TEST(RetrievalCacheTest, ServesOnlyTheCurrentGeneration) {
  RetrievalCache cache;
  EXPECT_FALSE(cache.lookup(1, at(0)));
  cache.store(1, at(0), list_of(0.5f));
  auto hit = cache.lookup(1, at(0));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->at(0).score, 0.5f);
  EXPECT_FALSE(cache.lookup(1, at(1)));  // stale after a generation step
  cache.store(1, at(1), list_of(0.7f));  // replaced by the next computation
  ASSERT_TRUE(cache.lookup(1, at(1)));
  EXPECT_EQ(cache.lookup(1, at(1))->at(0).score, 0.7f);
}

TEST(RetrievalCacheTest, EvictsLeastRecentlyUsedAtSixtyFour) {
  RetrievalCache cache;
  for (uint64_t k = 0; k < 64; ++k) cache.store(k, at(0), list_of(1));
  // A lookup of a stale entry still counts as a use.
  EXPECT_FALSE(cache.lookup(0, at(3)));
  cache.store(100, at(0), list_of(1));  // evicts key 1, the least recently used
  EXPECT_TRUE(cache.lookup(0, at(0)));
  EXPECT_FALSE(cache.lookup(1, at(0)));
  EXPECT_TRUE(cache.lookup(2, at(0)));
  EXPECT_TRUE(cache.lookup(100, at(0)));
}

}  // namespace
}  // namespace nerivo
