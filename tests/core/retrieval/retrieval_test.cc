/*
 * Runs run_retrieval end to end against a SQLite store in a temporary directory. Vector search is
 * replaced by a lambda that returns preset hits and records the k it was asked for. Records are
 * inserted through add, text or fact with channel "chat", salience 0.5 and ages counted back from
 * a now captured once per fixture. Each test builds its query at that same now, then checks which
 * ids come back and which signals are set. The tests cover the fallback, vector hits, full text,
 * keyword expansion, a graph hop, limits, the candidate cap, the time budget and the earliest cue.
 */
#include "core/retrieval/retrieval.h"
#include "core/retrieval/ranking.h"

#include <gtest/gtest.h>

#include <set>

#include "core/storage/sqlite_store.h"
#include "tests/core/test_support/temp_dir.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo {
namespace {

using std::chrono::hours;

class RetrievalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test::value_or_fail(open_sqlite_store(dir_.file("db.sqlite")));
    ASSERT_TRUE(store_);
  }

  // Ingestion and last access share one age. Only records given an explicit embedding carry one.
  Uuid add(MemoryTier tier, MemContent content, int age_hours = 0,
           PrivacyLevel::Kind privacy = PrivacyLevel::Kind::Public,
           std::optional<Embedding> embedding = std::nullopt) {
    MemoryRecord r;
    if (embedding) r.embedding = std::make_shared<const Embedding>(std::move(*embedding));
    r.id = Uuid::new_v4();
    r.tier = tier;
    r.content = std::move(content);
    r.temporal.ingestion_time = r.temporal.last_accessed = now_ - hours(age_hours);
    r.source.channel = "chat";
    r.salience.base_score = r.salience.effective_score = 0.5f;
    r.privacy.kind = privacy;
    EXPECT_TRUE(store_->insert_memory(r));
    return r.id;
  }
  Uuid text(std::string t, int age_hours = 0,
            PrivacyLevel::Kind privacy = PrivacyLevel::Kind::Public) {
    return add(MemoryTier::Episodic, content::Text{std::move(t)}, age_hours, privacy);
  }
  Uuid fact(std::string s, std::string p, std::string o) {
    return add(MemoryTier::Semantic, content::Fact{std::move(s), std::move(p), std::move(o)});
  }

  // Uses now_ so that record ages and the query's clock agree. No embedding is set unless a test
  // adds one.
  RetrievalQuery query(std::string text, uint64_t limit) {
    RetrievalQuery q;
    q.text = std::move(text);
    q.limit = limit;
    q.now = now_;
    return q;
  }

  // A failed retrieval is reported as a test failure and yields an empty list, so the rest of the
  // test still runs.
  std::vector<ScoredMemory> run(const RetrievalQuery& q) {
    auto r = run_retrieval(*store_, vector_, q, RetrievalWeights{});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<ScoredMemory>{};
  }

  static std::vector<Uuid> ids(const std::vector<ScoredMemory>& list) {
    std::vector<Uuid> out;
    for (const auto& s : list) out.push_back(s.record->id);
    return out;
  }
  static std::set<Uuid> id_set(const std::vector<ScoredMemory>& list) {
    auto v = ids(list);
    return {v.begin(), v.end()};
  }
  static const ScoredMemory* find(const std::vector<ScoredMemory>& list, const Uuid& id) {
    for (const auto& s : list)
      if (s.record->id == id) return &s;
    return nullptr;
  }

  test::TempDir dir_;
  std::unique_ptr<Storage> store_;
  // Captured once, when the fixture is built.
  Timestamp now_ = now_utc();
  std::vector<std::pair<Uuid, float>> vector_hits_;
  uint64_t last_k_ = 0;
  // Ignores the vector and returns vector_hits_ unchanged, including ids missing from the store,
  // remembering the k it was given.
  VectorSearch vector_ = [this](std::span<const float>, uint64_t k) {
    last_k_ = k;
    return vector_hits_;
  };
};

TEST_F(RetrievalTest, EmptyStoreAndZeroLimitGiveEmptyLists) {
  EXPECT_TRUE(run(query("anything at all", 10)).empty());
  text("hello there");
  // Even with a matching record present, a limit of 0 returns nothing.
  EXPECT_TRUE(run(query("hello", 0)).empty());
}

TEST_F(RetrievalTest, FallbackProposesNewestEpisodesAndFactsWithoutAnEmbedding) {
  Uuid e = text("walked the dog", 1);
  Uuid f = fact("User", "owns", "a dog");
  // "zzz" matches no text and the query has no embedding, so both records come back only through
  // the fallback.
  auto out = run(query("zzz", 5));
  ASSERT_EQ(id_set(out), (std::set<Uuid>{e, f}));
  for (const auto& s : out) EXPECT_EQ(s.relevance, 0.0f);  // nothing matched: no relevance
}

TEST_F(RetrievalTest, VectorResultsReplaceTheFallbackWithTheirRealCosine) {
  Uuid near = add(MemoryTier::Episodic, content::Text{"near vector"}, 1, PrivacyLevel::Kind::Public,
                  Embedding{0.6f, 0.8f, 0});
  text("not proposed", 1);
  // The search's own similarity is not used: the record's vector is.
  vector_hits_ = {{near, 0.1f}, {Uuid::new_v4(), 0.8f}};  // the second does not exist
  RetrievalQuery q = query("qqq", 4);
  q.embedding = Embedding{1, 0, 0};
  auto out = run(q);
  EXPECT_EQ(last_k_, 20u);  // L × 5
  ASSERT_EQ(ids(out), std::vector<Uuid>{near});
  // The cosine of (1,0,0) and (0.6,0.8,0) is 0.6. With no text match, relevance equals that
  // cosine.
  EXPECT_FLOAT_EQ(out[0].cosine, 0.6f);
  EXPECT_FLOAT_EQ(out[0].relevance, 0.6f);
}

// The store's own retrieval finds every memory: archived and private ones
// are candidates like any other, by vector and by text.
TEST_F(RetrievalTest, ArchivedAndPrivateMemoriesAreFound) {
  // A one-dimensional embedding equal to the query's gives a cosine of 1.
  Uuid archived = add(MemoryTier::Archived, content::Text{"puffin archived"}, 0,
                      PrivacyLevel::Kind::Public, Embedding{1});
  Uuid secret = text("puffin secret", 0, PrivacyLevel::Kind::Private);
  vector_hits_ = {{archived, 1.0f}};
  RetrievalQuery q = query("puffin", 5);
  q.embedding = Embedding{1};
  auto out = run(q);
  EXPECT_EQ(id_set(out), (std::set<Uuid>{archived, secret}));
  EXPECT_EQ(ids(out).front(), archived);  // found by both
  EXPECT_GT(find(out, secret)->fts, 0.0f);
  // The private record has no embedding, so its cosine stays 0 while full text gives it a score.
  EXPECT_EQ(find(out, secret)->cosine, 0.0f);
}

TEST_F(RetrievalTest, FullTextProposesAndSetsItsSignal) {
  Uuid anchor = text("unrelated anchor", 1);
  Uuid keeper = text("the lighthouse keeper", 500);
  Uuid both = text("lighthouse, lighthouse", 500);  // ranks first
  // Neither hit has a stored embedding, so relevance for both comes from text alone. Keeper is not
  // a vector hit and can only come in through full text.
  vector_hits_ = {{anchor, 0.4f}, {both, 0.3f}};
  RetrievalQuery q = query("lighthouse", 5);
  q.embedding = Embedding{1};
  auto out = run(q);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_GT(find(out, keeper)->fts, 0.0f);
  EXPECT_GT(find(out, both)->fts, find(out, keeper)->fts);  // twice the word, shorter
  EXPECT_LE(find(out, both)->fts, 1.0f);
  EXPECT_EQ(find(out, both)->relevance, fused_relevance(0, find(out, both)->fts));
  EXPECT_EQ(find(out, anchor)->fts, 0.0f);
  EXPECT_EQ(ids(out).front(), both);
}

// A vector hit keeps the fallback out, so the episodes below can only come
// in through the keyword source.
TEST_F(RetrievalTest, KeywordExpansionThroughFactsAndPreferences) {
  Uuid anchor = text("unrelated anchor", 1);
  // The fact's subject matches "Alice", and its object Initech finds the office episode despite
  // the different case.
  fact("Alice", "works_at", "Initech");
  Uuid office = text("the office at INITECH was loud", 900);
  // Only the second query matches this preference's key, and its value rooibos leads to the tea
  // episode.
  add(MemoryTier::Semantic, content::Preference{"favourite drink", "rooibos", 0.8f});
  Uuid tea = text("brewed rooibos again", 900);
  text("nothing to see", 900);
  vector_hits_ = {{anchor, 0.1f}};

  RetrievalQuery q = query("Alice", 10);
  q.embedding = Embedding{1};
  auto out = run(q);
  ASSERT_NE(find(out, office), nullptr);
  EXPECT_EQ(find(out, office)->relevance, 0.0f);  // no stand-in: neither vector nor text matched
  EXPECT_EQ(find(out, tea), nullptr);

  q.text = "favourite drink";
  out = run(q);
  ASSERT_NE(find(out, tea), nullptr);
  EXPECT_EQ(find(out, office), nullptr);
}

TEST_F(RetrievalTest, TimeBudgetOfZeroSkipsEveryOptionalStage) {
  text("budget test");
  RetrievalQuery q = query("budget", 5);
  // The record would be found by text under any budget, so an empty list shows that full text is
  // among the skipped stages.
  q.time_budget = std::chrono::nanoseconds(0);
  EXPECT_TRUE(run(q).empty());  // no embedding and no optional stage ran
}

TEST_F(RetrievalTest, CandidateCapBoundsTheList) {
  for (int i = 0; i < 10; ++i) text("capped " + std::to_string(i));
  RetrievalQuery q = query("capped", 10);
  // Ten records match, but the cap of 3 is below the limit of 10.
  q.max_candidates = 3;
  EXPECT_EQ(run(q).size(), 3u);
}

TEST_F(RetrievalTest, EarliestCueRanksOldestFirst) {
  // 4800 hours old, the oldest edge of the candidate window. The query phrase is expected to carry
  // the earliest cue, which reverses recency.
  Uuid oldest = text("met at the station", 24 * 200);
  text("met again", 24);
  Uuid newest = text("met yesterday", 1);
  auto out = run(query("the first time we met", 3));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.front().record->id, oldest);
  EXPECT_EQ(out.back().record->id, newest);
}

TEST_F(RetrievalTest, MaximalLimitReturnsEverythingRelevant) {
  std::set<Uuid> all;
  for (int i = 0; i < 5; ++i) all.insert(text("limitless " + std::to_string(i)));
  all.insert(fact("User", "likes", "limitless pools"));
  all.insert(add(MemoryTier::Archived, content::Text{"limitless archived"}));
  // The expected set includes a fact and an archived record, so every source's matches must
  // survive an unbounded limit.
  RetrievalQuery q = query("when did limitless happen", UINT64_MAX);
  q.embedding = Embedding{1};
  auto out = run(q);
  EXPECT_EQ(last_k_, UINT64_MAX);  // L × 5 saturates
  EXPECT_EQ(id_set(out), all);
}

TEST_F(RetrievalTest, GraphHopFindsFactsAboutSeedEntities) {
  Uuid seed = fact("Bob", "lives_in", "Lisbon");
  Uuid linked = fact("Lisbon", "is_in", "Portugal");
  for (int i = 0; i < 10; ++i) fact("Filler" + std::to_string(i), "is", "filler");
  // Only the seed is a vector hit, and "qqq" matches no text, so linked can arrive only by hopping
  // from Lisbon, the seed's object.
  vector_hits_ = {{seed, 0.9f}};
  RetrievalQuery q = query("qqq", 2);
  q.embedding = Embedding{1};
  RetrievalTimings timings;
  auto out = run_retrieval(*store_, vector_, q, RetrievalWeights{}, &timings);
  ASSERT_TRUE(out);
  EXPECT_EQ(timings.candidates, 2u);  // the seed and its one-hop neighbour
  ASSERT_NE(find(*out, linked), nullptr);
}

}  // namespace
}  // namespace nerivo
