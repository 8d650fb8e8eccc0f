// Ownership as a boundary, and erasure, at the engine: the sources a
// person's retrieval reads keep to what they may see even when other people's
// memories are far more numerous, newer or closer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/engine/engine.h"
#include "core/index/memory_index.h"
#include "tests/core/test_support/temp_dir.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo {
namespace {

// Each test opens a fresh engine on a temporary database. Every message arrives on "chat" from a
// named user, so each message is owned by that user's person.
class PeopleApartTest : public testing::Test {
 protected:
  void SetUp() override { engine_ = test::value_or_fail(MemoryEngine::open(path_)); }

  Uuid ingest(std::string_view text, std::string_view user,
              std::optional<Embedding> embedding = std::nullopt) {
    auto r = engine_->ingest(text, "chat", user, std::nullopt, std::move(embedding));
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->id : Uuid{};
  }

  // Called only for users who have already sent a message, so it returns the person that ingest
  // created or the one that account now belongs to.
  Uuid person(std::string_view user) {
    return test::value_or_fail(engine_->resolve_person("chat", user, std::nullopt)).id;
  }

  // Returns the owning person's id of a stored memory, or nothing when the memory is missing or
  // unowned.
  std::optional<Uuid> owner(const Uuid& id) {
    SharedRecord r = test::value_or_fail(engine_->get_memory(id));
    EXPECT_TRUE(r);
    return r ? r->source.identity_id : std::nullopt;
  }

  test::TempDir dir_;
  const std::string path_ = dir_.file("memory.db");
  std::unique_ptr<MemoryEngine> engine_;
};

TEST_F(PeopleApartTest, RetrievalFindsThePersonsOwnAmongManyNewerOthers) {
  ingest("I visited Tartu last spring", "p");
  ingest("we visited the old harbour", "p");
  for (int i = 0; i < 40; ++i)
    ingest("I visited town number " + std::to_string(i), "other" + std::to_string(i % 8));
  const Uuid p = person("p");
  // Queries that reach the newest-first fallback, the keyword walk and the
  // temporal listing: each must still come back with p's memories.
  for (std::string_view query : {"visited", "what did I visit recently", "Tartu harbour"}) {
    // Passing p as the person restricts every source to p's memories.
    auto results = test::value_or_fail(engine_->retrieve(query, 5, std::nullopt, p, std::nullopt));
    ASSERT_FALSE(results.empty()) << query;
    for (const RetrievedMemory& m : results) EXPECT_EQ(owner(m.id), p) << query << ": " << m.summary;
  }
}

TEST_F(PeopleApartTest, FullTextRanksThePersonsOwnWhenOthersMatchBetter) {
  // p's match is older than p's newest 30 memories and scores below 60 of
  // others' matches: only a full-text search kept to p's rows proposes it.
  // ("pizzas" reaches "pizza" through stemming, which the keyword walk does not.)
  const Uuid mine = ingest("I baked a pizza with my kids", "p");
  for (int i = 0; i < 40; ++i) ingest("note " + std::to_string(i) + " about the garden", "p");
  // 60 of others' messages, each naming pizza twice.
  for (int i = 0; i < 60; ++i) ingest("pizza pizza night " + std::to_string(i), "other" + std::to_string(i % 6));
  auto results = test::value_or_fail(engine_->retrieve("pizzas", 3, std::nullopt, person("p"), std::nullopt));
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.front().id, mine);
  // A full-text search of p's own rows must rank the stemmed match first.
  for (const RetrievedMemory& m : results) EXPECT_EQ(owner(m.id), person("p"));
}

TEST_F(PeopleApartTest, VectorSearchScansThePersonsOwnWhenOthersAreCloser) {
  const Uuid mine = ingest("my note", "p", Embedding{0.2f, 1.0f, 0.0f});
  // Every one of q's vectors is closer to the query {1,0,0} than p's is. p's cosine is about
  // 0.2/1.02 ≈ 0.196, while q's farthest (i=199) is about 1/2.23 ≈ 0.45.
  for (int i = 0; i < 200; ++i)
    ingest("their note " + std::to_string(i), "q", Embedding{1.0f, 0.01f * static_cast<float>(i), 0.0f});
  auto results =
      test::value_or_fail(engine_->retrieve("zzz", 3, std::nullopt, person("p"), Embedding{1, 0, 0}));
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.front().id, mine);
  for (const RetrievedMemory& m : results) EXPECT_EQ(owner(m.id), person("p"));
}

TEST_F(PeopleApartTest, FactsBelongToTheSenderAndSupersedeOnlyTheirOwn) {
  ingest("I live in Berlin.", "ann");
  // Li states a home in Chinese and then moves. Both facts are Li's, and the move supersedes only
  // Li's earlier one.
  ingest("我住在深圳。", "li");
  ingest("I moved to Paris.", "li");
  const Uuid ann = person("ann");
  for (const SharedRecord& r :
       test::value_or_fail(engine_->store().list_by_tier(MemoryTier::Semantic, 100))) {
    const auto* fact = std::get_if<content::Fact>(&r->content);
    ASSERT_TRUE(fact);
    if (fact->object == "Berlin") {
      EXPECT_EQ(r->source.identity_id, ann);
      // Ann's fact keeps a base score above 0.5, so Li's moves did not demote it.
      EXPECT_GT(r->salience.base_score, 0.5f);  // not demoted by Li's moves
    } else {
      EXPECT_EQ(r->source.identity_id, person("li"));
    }
  }
}

TEST_F(PeopleApartTest, ForgetTakesWhatWasReadOutOfTheMessage) {
  const Uuid message = ingest("I live in Oslo. Bob is Tom's brother.", "ann");
  const uint64_t semantic = test::value_or_fail(engine_->store().count_by_tier(MemoryTier::Semantic));
  ASSERT_GE(semantic, 2u);
  // Forgetting the message also removes every fact read out of it and every link.
  EXPECT_TRUE(test::value_or_fail(engine_->forget(message)));
  EXPECT_EQ(test::value_or_fail(engine_->store().count_by_tier(MemoryTier::Semantic)), 0u);
  EXPECT_EQ(test::value_or_fail(engine_->store().table_counts()).links, 0u);
  // A second forget of the same id reports that nothing was removed.
  EXPECT_FALSE(test::value_or_fail(engine_->forget(message)));
}

TEST_F(PeopleApartTest, EraseDropsTheSavedGraphAndKeepsItUnsaved) {
  // Enough vectors that a retrieval leads the index to build a graph and save it next to the
  // database.
  for (int i = 0; i < 1100; ++i) {
    ingest("note " + std::to_string(i), "ann",
           Embedding{static_cast<float>(i % 7), static_cast<float>(i % 11), 1.0f});
  }
  const Uuid last = ingest("the secret", "ann", Embedding{9, 9, 9});
  (void)engine_->retrieve("x", 1, std::nullopt, std::nullopt, Embedding{1, 1, 1});
  engine_->index().wait_for_build();
  ASSERT_TRUE(std::filesystem::exists(path_ + ".graph"));
  // Forgetting any memory deletes both saved graph files, and they are not written again
  // afterwards.
  ASSERT_TRUE(test::value_or_fail(engine_->forget(last)));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".graph"));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".graph.ids"));
}

TEST_F(PeopleApartTest, MergeMovesAccountsAndMemories) {
  const Uuid m = ingest("I work at Fjord AS.", "ann-slack");
  ingest("hello", "ann-tg");
  const Uuid keep = person("ann-tg"), other = person("ann-slack");
  // Merging moves ann-slack's account and memories to ann-tg's person and deletes the other
  // person.
  ASSERT_TRUE(engine_->merge_people(keep, other));
  EXPECT_EQ(owner(m), keep);
  EXPECT_EQ(person("ann-slack"), keep);
  EXPECT_FALSE(test::value_or_fail(engine_->store().get_person(other)));
  // Merging again fails with NotFound because the other person is gone. Merging a person with
  // itself is InvalidInput.
  EXPECT_EQ(engine_->merge_people(keep, other).error().kind(), CoreError::Kind::NotFound);
  EXPECT_EQ(engine_->merge_people(keep, keep).error().kind(), CoreError::Kind::InvalidInput);
}

}  // namespace
}  // namespace nerivo
