/*
 * Checks that extract_relationships turns relationship sentences in English and Chinese into pairs
 * of unowned Semantic facts, one for each direction, at fixed low base scores. It also checks that
 * extraction keeps storing past repeats and past a refused insert. The fixture opens a fresh
 * engine for each test. stored_facts reads every Semantic record back into a multiset, so order
 * does not matter but repeats are counted. exec runs raw SQL on the same database file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <tuple>

#include "core/engine/engine.h"
#include "tests/core/test_support/raw_db.h"
#include "tests/core/test_support/temp_dir.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo {
namespace {

class EngineRelationshipsTest : public testing::Test {
 protected:
  void SetUp() override {
    engine_ = test::value_or_fail(MemoryEngine::open(path_));
    ASSERT_TRUE(engine_);
  }

  void exec(const std::string& sql) { test::RawDb(path_).exec(sql); }

  // (subject, predicate, object, base score in ten-thousandths, channel) of
  // every stored fact.
  using Row = std::tuple<std::string, std::string, std::string, long, std::string>;
  std::multiset<Row> stored_facts() {
    std::multiset<Row> rows;
    auto list = engine_->store().list_by_tier(MemoryTier::Semantic, 100);
    EXPECT_TRUE(list) << list.error().message();
    if (!list) return rows;
    for (const auto& record : *list) {
      const auto* fact = std::get_if<content::Fact>(&record->content);
      EXPECT_NE(fact, nullptr);
      if (fact == nullptr) continue;
      EXPECT_FALSE(record->source.identity_id.has_value());
      // The score is rounded to ten-thousandths so float results compare exactly: 0.24 becomes
      // 2400 and 0.255 becomes 2550.
      rows.emplace(fact->subject, fact->predicate, fact->object,
                   std::lround(record->salience.base_score * 10000), record->source.channel);
    }
    return rows;
  }

  test::TempDir dir_;
  const std::string path_ = dir_.file("memory.db");
  std::unique_ptr<MemoryEngine> engine_;
};

TEST_F(EngineRelationshipsTest, StoresEachRelationshipBothWaysAtLowConfidence) {
  engine_->extract_relationships("Bob works for Alice", "slack");
  engine_->extract_relationships("Bob is Tom's brother", "wechat");
  engine_->extract_relationships("张三是李四的老板", "wechat");
  engine_->extract_relationships("nothing to see here", "slack");
  // "works for" yields reports_to and manages at 0.24. Sibling and the Chinese boss relation both
  // yield 0.255.
  std::multiset<Row> expected = {
      {"Bob", "reports_to", "Alice", 2400, "slack"},   {"Alice", "manages", "Bob", 2400, "slack"},
      {"Bob", "sibling_of", "Tom", 2550, "wechat"},   {"Tom", "sibling_of", "Bob", 2550, "wechat"},
      {"张三", "reports_to", "李四", 2550, "wechat"}, {"李四", "manages", "张三", 2550, "wechat"},
  };
  EXPECT_EQ(stored_facts(), expected);
}

TEST_F(EngineRelationshipsTest, DuplicateCandidatesAreStoredEachTime) {
  engine_->extract_relationships("Tom is Anna's friend and Tom and Anna are friends", "x");
  // The sentence states the friendship twice, and both statements are stored in both directions.
  EXPECT_EQ(stored_facts().count({"Tom", "friend_of", "Anna", 2550, "x"}), 2u);
  EXPECT_EQ(stored_facts().count({"Anna", "friend_of", "Tom", 2550, "x"}), 2u);
}

TEST_F(EngineRelationshipsTest, AFactThatFailsToStoreIsDroppedAndTheNextOneStored) {
  // Refuse facts about Alice only: the inverse entry fails, the others land.
  exec("CREATE TRIGGER refuse_alice BEFORE INSERT ON memories "
       "WHEN NEW.fact_subject = 'alice' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Carl manages Dan yields Carl manages Dan and its inverse, Dan reports_to Carl. Both are stored
  // after the refusal.
  engine_->extract_relationships("Bob works for Alice and Carl manages Dan", "slack");
  std::multiset<Row> expected = {
      {"Bob", "reports_to", "Alice", 2400, "slack"},
      {"Carl", "manages", "Dan", 2400, "slack"},
      {"Dan", "reports_to", "Carl", 2400, "slack"},
  };
  EXPECT_EQ(stored_facts(), expected);
}

}  // namespace
}  // namespace nerivo
