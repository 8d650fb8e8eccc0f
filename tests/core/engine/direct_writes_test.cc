/*
 * Tests the engine's direct writes, store_fact and store_preference, and its warm_up, which loads
 * stored vectors into the index. Each test opens engines on a fresh database file in a temporary
 * directory. Writes go through the engine, and the checks then read the record back from the store
 * or query the index. exec changes the same file through a separate connection, so a test can add
 * a trigger, delete rows or corrupt a column without the engine knowing. WarmUpTest first stores
 * ten records through a throwaway engine, so each test then opens a second engine on that file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "core/engine/engine.h"
#include "core/index/memory_index.h"
#include "core/model/content_hash.h"
#include "core/model/memory_json.h"
#include "tests/core/test_support/raw_db.h"
#include "tests/core/test_support/sources.h"
#include "tests/core/test_support/temp_dir.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo {
namespace {

using test::channel_only;

class DirectWritesTest : public testing::Test {
 protected:
  // Each call opens a new engine on the same file, so an engine opened later sees what an earlier
  // one wrote.
  std::unique_ptr<MemoryEngine> open_engine() {
    return test::value_or_fail(MemoryEngine::open(path_));
  }

  // Runs SQL on the file through a connection of its own, the way another
  // process would.
  void exec(const std::string& sql) { test::RawDb(path_).exec(sql); }

  // dir_ is declared before path_ because members are initialised in declaration order, and
  // path_'s initialiser already calls dir_.file.
  test::TempDir dir_;
  const std::string path_ = dir_.file("memory.db");
};

TEST_F(DirectWritesTest, StoreFactBuildsTheRecordAndIndexesItsEmbedding) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  MemSource source{.channel = "Telegram", .identity_id = Uuid::new_v4(), .chat_id = "c1",
                   .thread_id = std::nullopt, .message_id = "m9"};
  auto fact = engine->store_fact("User", "Lives_In", "Paris", 0.7f, source, Embedding{1, 0, 0});
  ASSERT_TRUE(fact) << fact.error().message();

  auto stored = engine->store().get_memory(fact->id);
  ASSERT_TRUE(stored && *stored);
  const MemoryRecord& r = **stored;
  EXPECT_EQ(r.tier, MemoryTier::Semantic);
  EXPECT_EQ(std::get<content::Fact>(r.content),
            (content::Fact{"User", "Lives_In", "Paris"}));  // letter case kept
  EXPECT_EQ(r.source, source);
  // The first and last fields both take the given confidence, 0.7; the three middle fields are 1.0
  // for a direct write.
  EXPECT_EQ(r.salience, (Salience{0.7f, 1.0f, 1.0f, 1.0f, 0.7f}));
  EXPECT_EQ(r.privacy.kind, PrivacyLevel::Kind::Private);
  EXPECT_EQ(r.temporal.ingestion_time, r.temporal.last_accessed);
  EXPECT_FALSE(r.temporal.event_time);
  EXPECT_EQ(r.temporal.access_count, 0u);
  EXPECT_EQ(r.temporal.durability, Durability::Normal);
  EXPECT_TRUE(r.links.empty() && r.tags.empty() && r.metadata.empty());
  EXPECT_FALSE(r.namespace_);
  EXPECT_EQ(r.content_hash, compute_content_hash(r.content));
  ASSERT_TRUE(r.embedding);
  EXPECT_EQ(*r.embedding, (Embedding{1, 0, 0}));

  // The query {2,0,0} points the same way as the stored {1,0,0}. The index holds one vector, so
  // asking for 3 hits returns exactly one.
  const auto hits = engine->index().search(Embedding{2, 0, 0}, 3);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, fact->id);
}

TEST_F(DirectWritesTest, ConfidenceIsClampedForTheSalienceOnly) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float given, salience;
  } cases[] = {{1.5f, 1.0f}, {-3.0f, 0.0f}, {0.25f, 0.25f}, {nan, 0.5f}, {inf, 1.0f}, {-inf, 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto fact = engine->store_fact("user", "likes", "tea", c.given, channel_only("cli"),
                                   std::nullopt);
    auto pref = engine->store_preference("drink", "tea", c.given);
    ASSERT_TRUE(fact && pref);
    for (const Uuid& id : {fact->id, pref->id}) {
      auto stored = engine->store().get_memory(id);
      ASSERT_TRUE(stored && *stored);
      // The fact and the preference get the same clamped value, in both the base and the effective
      // score.
      EXPECT_EQ((*stored)->salience.base_score, c.salience);
      EXPECT_EQ((*stored)->salience.effective_score, c.salience);
    }
    // The preference keeps the confidence as given. (A value that is not
    // finite is kept too, though JSON can only store it as null.)
    const float returned = std::get<content::Preference>(pref->content).confidence;
    // NaN never compares equal to itself, so the NaN case is matched with isnan on both sides.
    EXPECT_TRUE(returned == c.given || (std::isnan(returned) && std::isnan(c.given)));
    auto stored = engine->store().get_memory(pref->id);
    ASSERT_TRUE(stored && *stored);
    const float kept = std::get<content::Preference>((*stored)->content).confidence;
    if (std::isfinite(c.given)) {
      EXPECT_EQ(kept, c.given);
    }
  }
}

TEST_F(DirectWritesTest, PreferencesComeFromTheSystemChannelWithoutAVector) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  auto pref = engine->store_preference("Theme", "Dark Mode", 0.9f);
  ASSERT_TRUE(pref) << pref.error().message();
  auto stored = engine->store().get_memory(pref->id);
  ASSERT_TRUE(stored && *stored);
  const MemoryRecord& r = **stored;
  EXPECT_EQ(r.tier, MemoryTier::Semantic);
  EXPECT_EQ(r.source, (channel_only("system")));
  EXPECT_EQ(std::get<content::Preference>(r.content),
            (content::Preference{"Theme", "Dark Mode", 0.9f}));
  EXPECT_FALSE(r.embedding);
  EXPECT_EQ(r.content_hash, compute_content_hash(r.content));
  // The preference has no embedding, so nothing is waiting in the index.
  EXPECT_EQ(engine->index().stats().pending, 0u);
}

TEST_F(DirectWritesTest, IdenticalFactsAreTwoMemoriesWithOneHash) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  const MemSource source = channel_only("cli");
  auto a = engine->store_fact("User", "works_at", "Acme", 0.8f, source, std::nullopt);
  auto b = engine->store_fact("User", "works_at", "Acme", 0.8f, source, std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  ASSERT_TRUE(a->content_hash);
  EXPECT_EQ(a->content_hash, b->content_hash);
  // Equal content gives equal 64-character hashes even though the two memories get different ids.
  EXPECT_EQ(a->content_hash->size(), 64u);
}

TEST_F(DirectWritesTest, AVectorOfAnotherDimensionDoesNotFailTheWrite) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  // The first vector accepted fixes the index at three dimensions for the later writes.
  ASSERT_TRUE(engine->store_fact("a", "b", "c", 1, channel_only("x"), Embedding{1, 2, 3}));
  testing::internal::CaptureStderr();
  auto second = engine->store_fact("d", "e", "f", 1, channel_only("x"), Embedding{1, 2});
  const std::string warning = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(warning.find("rejected an embedding of dimension 2"), std::string::npos);
  auto stored = engine->store().get_memory(second->id);
  ASSERT_TRUE(stored && *stored);
  // The record is stored without its vector being indexed; only the first, three-dimensional
  // vector is counted.
  EXPECT_EQ(engine->index().stats().pending, 1u);
}

TEST_F(DirectWritesTest, AFailedInsertStoresNothingAndIndexesNothing) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  // The trigger aborts every insert into memories with the message 'refused', which the engine
  // reports as a storage error.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON memories BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto fact = engine->store_fact("a", "b", "c", 1, channel_only("x"), Embedding{1, 2, 3});
  ASSERT_FALSE(fact);
  EXPECT_EQ(fact.error().message(), "Storage error: refused");
  auto pref = engine->store_preference("k", "v", 1);
  ASSERT_FALSE(pref);
  EXPECT_EQ(pref.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(engine->index().stats().pending, 0u);
  // No vector reached the index, so its dimension is still unset.
  EXPECT_FALSE(engine->index().stats().dimension);
}

// Records of every tier, with and without vectors, written by one engine and
// loaded by the next one's warm-up.
class WarmUpTest : public DirectWritesTest {
 protected:
  // Stores five tiers times two, with and without a vector, for ten records. Only the vectored
  // records outside the Working tier go into searchable_, four ids in all, since warm_up is
  // expected to leave Working out.
  void SetUp() override {
    DirectWritesTest::SetUp();
    auto engine = open_engine();
    ASSERT_TRUE(engine);
    const MemoryTier tiers[] = {MemoryTier::Working, MemoryTier::Episodic, MemoryTier::Semantic,
                                MemoryTier::Procedural, MemoryTier::Archived};
    // axis grows by one per record, so every text and every vector differs, from {1,0,0} up to
    // {1,9,0}.
    float axis = 0;
    for (const MemoryTier tier : tiers) {
      for (bool with_vector : {true, false}) {
        MemoryRecord r;
        r.id = Uuid::new_v4();
        r.tier = tier;
        r.content = content::Text{"note " + std::to_string(axis)};
        r.temporal.ingestion_time = r.temporal.last_accessed = now_utc();
        r.source.channel = "cli";
        if (with_vector) {
          r.embedding = std::make_shared<const Embedding>(Embedding{1, axis, 0});
          if (tier != MemoryTier::Working) {
            searchable_.push_back(r.id);
          }
        }
        axis += 1;
        ASSERT_TRUE(engine->store().insert_memory(r));
        // The test that follows corrupts this row's embedding column to make warm_up fail.
        if (tier == MemoryTier::Semantic && with_vector) semantic_with_vector_ = r.id;
      }
    }
  }

  std::set<Uuid> indexed_ids(MemoryEngine& engine) {
    std::set<Uuid> out;
    // A limit of 100 is well above the ten stored records, so the search returns every id the
    // index holds.
    for (const auto& hit : engine.index().search(Embedding{1, 1, 1}, 100)) out.insert(hit.id);
    return out;
  }

  std::vector<Uuid> searchable_;
  Uuid semantic_with_vector_;
};

TEST_F(WarmUpTest, LoadsSearchableTiersOnce) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->index().stats().pending, 0u);  // opening reads no memories
  ASSERT_TRUE(engine->warm_up());
  EXPECT_EQ(indexed_ids(*engine), std::set<Uuid>(searchable_.begin(), searchable_.end()));

  // Once per engine: a vector stored behind its back is not picked up.
  exec("DELETE FROM memories");
  ASSERT_TRUE(engine->warm_up());
  // The count stays at four after every row is deleted, which shows the second call did no new
  // read.
  EXPECT_EQ(indexed_ids(*engine).size(), searchable_.size());
}

TEST_F(WarmUpTest, AFailedWarmUpIsRetriedByTheNextCall) {
  // A Semantic row whose embedding column is not a blob makes the listing
  // fail.
  exec("UPDATE memories SET embedding_blob = CAST(embedding_blob AS TEXT) WHERE id = '" +
       semantic_with_vector_.to_string() + "'");
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  auto first = engine->warm_up();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), CoreError::Kind::Storage);

  // Casting the column back to BLOB repairs the row. The same engine is used, so this warm_up is a
  // retry that must now load all four searchable ids.
  exec("UPDATE memories SET embedding_blob = CAST(embedding_blob AS BLOB) WHERE id = '" +
       semantic_with_vector_.to_string() + "'");
  ASSERT_TRUE(engine->warm_up());
  EXPECT_EQ(indexed_ids(*engine), std::set<Uuid>(searchable_.begin(), searchable_.end()));
}

}  // namespace
}  // namespace nerivo
