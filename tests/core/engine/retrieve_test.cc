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
  Uuid pref = insert(content::Preference{"city", "Paris", 0.9f}, MemoryTier::Semantic);
  auto out = retrieve("paris", 10);
  ASSERT_EQ(out.size(), 3u);
  std::map<Uuid, std::string> summaries;
  for (const auto& m : out) summaries[m.id] = m.summary;
  EXPECT_EQ(summaries, (std::map<Uuid, std::string>{
                           {text, "I live in Paris."},
                           {fact, "User lives_in Paris"},
                           {pref, "city = Paris"},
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

// ---- What a user asks of a real chat history ----

class EngineRecallTest : public EngineRetrieveTest {
 protected:
  Uuid said(std::string_view text, std::string_view user, std::optional<Timestamp> when = std::nullopt,
            std::optional<Embedding> embedding = std::nullopt) {
    auto r = engine_->ingest(text, "chat", user, std::nullopt, std::move(embedding), nullptr, nullptr, when);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->id : Uuid{};
  }
  static Timestamp days_ago(int days) { return now_utc() - std::chrono::hours(24 * days); }
  static size_t place(const std::vector<RetrievedMemory>& list, const Uuid& id) {
    auto it = std::ranges::find(list, id, &RetrievedMemory::id);
    return static_cast<size_t>(it - list.begin());
  }
  // The list as "score summary" lines, for failure messages.
  static std::string describe(const std::vector<RetrievedMemory>& list) {
    std::string out;
    for (const auto& m : list) out += "\n  " + std::to_string(m.score) + " " + m.summary;
    return out;
  }
  size_t place_of_summary(const std::vector<RetrievedMemory>& list, std::string_view summary) {
    auto it = std::ranges::find(list, summary, &RetrievedMemory::summary);
    return static_cast<size_t>(it - list.begin());
  }
};

// Without an embedding the text decides: the message holding the asked
// words comes first, in English and in Chinese, stop words and the rest of
// the sentence notwithstanding.
TEST_F(EngineRecallTest, AQueryWithoutAnEmbeddingFindsTheMessageWithItsWords) {
  const Uuid pepper = said("My dog is called Pepper.", "ann");
  const Uuid hotpot = said("我最喜欢吃重庆火锅。", "li");
  for (int i = 0; i < 12; ++i) said("Just another message number " + std::to_string(i) + " about the weather", "ann");
  said("今天天气很好，我们去公园散步吧。", "li");
  struct Case {
    const char* query;
    Uuid expected;
  } cases[] = {{"Pepper", pepper},
               {"What is my dog called?", pepper},
               {"火锅", hotpot},
               {"你喜欢吃什么火锅？", hotpot}};
  for (const Case& c : cases) {
    auto out = retrieve(c.query, 4);
    ASSERT_FALSE(out.empty()) << c.query;
    EXPECT_EQ(out[0].id, c.expected) << c.query;
  }
}

// A newer statement of the same thing ranks above the older one, facts and
// the messages that stated them alike; asking about "now" only widens the gap.
TEST_F(EngineRecallTest, TheNewerHomeRanksAboveTheOlderOneEpisodesIncluded) {
  struct Case {
    const char* old_home;
    const char* new_home;
    const char* old_fact;
    const char* new_fact;
    std::vector<const char*> queries;
  } cases[] = {
      {"I live in Lisbon.", "I moved to Porto.", "User lives_in Lisbon", "User lives_in Porto",
       {"Where do I live now?", "Where do I live?"}},
      {"我住在上海。", "我搬到了深圳。", "User lives_in 上海", "User lives_in 深圳",
       {"我现在住在哪里？", "我住在哪里？"}},
  };
  for (const Case& c : cases) {
    const Uuid old_home = said(c.old_home, "ann", days_ago(90));
    said("The weather was lovely today.", "ann", days_ago(60));
    const Uuid new_home = said(c.new_home, "ann", days_ago(30));
    for (const char* q : c.queries) {
      auto out = retrieve(q, 10);
      EXPECT_LT(place(out, new_home), place(out, old_home)) << q << describe(out);
      EXPECT_LT(place(out, old_home), out.size()) << q << ": the old home stays findable";
      // Facts come when the words find them (a Chinese question does not
      // find the English predicate); the newer one first.
      if (place_of_summary(out, c.old_fact) < out.size()) {
        EXPECT_LT(place_of_summary(out, c.new_fact), place_of_summary(out, c.old_fact)) << q << describe(out);
      }
    }
  }
}

// A question naming someone, by display name or account id in any letter
// case, prefers what that person said over what others said to them.
TEST_F(EngineRecallTest, AQuestionNamingAPersonPrefersThatPersonsOwnTurns) {
  ASSERT_TRUE(engine_->resolve_person("chat", "li-7", "李伟"));
  const Uuid by_ann = said("I adopted a kitten from the shelter.", "Ann");
  const Uuid to_ann = said("Ann, did you adopt a kitten from the shelter?", "bob");
  const Uuid by_li = said("我周末去打篮球了。", "li-7");
  const Uuid to_li = said("李伟，你周末去打篮球了吗？", "bob");
  struct Case {
    const char* query;
    Uuid own, other;
  } cases[] = {{"What did Ann adopt from the shelter?", by_ann, to_ann},
               {"what did ANN adopt from the shelter?", by_ann, to_ann},
               {"李伟周末打篮球了吗？", by_li, to_li},
               {"Did li-7 play 篮球?", by_li, to_li}};
  for (const Case& c : cases) {
    auto out = retrieve(c.query, 4);
    ASSERT_FALSE(out.empty()) << c.query;
    EXPECT_EQ(out[0].id, c.own) << c.query;
    EXPECT_LT(place(out, c.other), out.size()) << c.query;
  }
}

// Consolidation archives an old, untouched episode; it is still found, by
// its words and by its vector.
TEST_F(EngineRecallTest, AnArchivedEpisodeIsStillFound) {
  const Uuid old = said("We spent the summer of 2019 sailing around Crete.", "ann", days_ago(400),
                        Embedding{1, 0, 0});
  said("What a week it has been.", "ann", std::nullopt, Embedding{0, 1, 0});
  ASSERT_TRUE(engine_->run_consolidation());
  auto stored = engine_->store().get_memory(old);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->tier, MemoryTier::Archived);
  EXPECT_EQ(retrieve("sailing around Crete", 3).at(0).id, old);
  EXPECT_EQ(retrieve("zzz", 1, Embedding{0.9f, 0.1f, 0}).at(0).id, old);
}

// Found by both the text and the vector beats found by the vector alone,
// even with a slightly lower cosine; each carries its real cosine.
TEST_F(EngineRecallTest, FoundByTextAndVectorRanksAboveVectorAlone) {
  const Uuid both = said("Our hiking trip to the Alps was amazing.", "ann", std::nullopt,
                         Embedding{0.8f, 0.6f, 0});
  const Uuid vector_only = said("That sounds wonderful, tell me everything.", "bob", std::nullopt,
                                Embedding{0.85f, 0.5268f, 0});
  auto out = retrieve("hiking trip", 2, Embedding{1, 0, 0});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, both);
  EXPECT_EQ(out[1].id, vector_only);
  for (const auto& m : out) {
    EXPECT_GE(m.score, 0.0f);
    EXPECT_LE(m.score, 1.0f);
  }
}

}  // namespace
}  // namespace nerivo
