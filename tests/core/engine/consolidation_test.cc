// The consolidation cycle over a real store: what it writes, promotes and
// sweeps, and how it fails. Ages are set by writing last_accessed through the
// store, never by waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/consolidation/consolidation_cycle.h"
#include "core/engine/engine.h"
#include "core/index/memory_index.h"
#include "core/model/content_hash.h"
#include "core/storage/sqlite_store_impl.h"
#include "tests/core/test_support/raw_db.h"
#include "tests/core/test_support/temp_dir.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo {
namespace {

using std::chrono::hours;

// Builds an unsaved episodic record with a fresh id and with ingestion and last access both set to
// now. The default salience has base 0.5, decay 1 and effective 0.5, so a cycle run at once finds
// nothing to decay.
MemoryRecord episode(MemContent content, Salience salience = {0.5f, 1, 1, 1, 0.5f},
                     Durability durability = Durability::Normal) {
  MemoryRecord r;
  r.id = Uuid::new_v4();
  r.tier = MemoryTier::Episodic;
  r.content = std::move(content);
  r.temporal.ingestion_time = r.temporal.last_accessed = now_utc();
  r.temporal.durability = durability;
  r.source.channel = "cli";
  r.salience = salience;
  // Computed from the content already moved into the record, so promoted records can be checked
  // against the same function.
  r.content_hash = compute_content_hash(r.content);
  return r;
}

// The embedding is held through a shared pointer to const, so copies of the record share one
// vector.
MemoryRecord with_vector(MemoryRecord r, Embedding v) {
  r.embedding = std::make_shared<const Embedding>(std::move(v));
  return r;
}

class ConsolidationTest : public testing::Test {
 protected:
  void SetUp() override {
    engine_ = test::value_or_fail(MemoryEngine::open(path_));
    ASSERT_TRUE(engine_);
  }

  Storage& store() { return engine_->store(); }

  Uuid add(const MemoryRecord& r) {
    // EXPECT rather than ASSERT, because gtest allows ASSERT only in functions returning void; a
    // failed insert still returns the id.
    EXPECT_TRUE(store().insert_memory(r));
    return r.id;
  }

  // Last accessed `age` ago (negative: in the future), written the way any
  // other change of a record is.
  void age(const Uuid& id, hours age) {
    // Reads, changes and writes back through update_memory, so the age is set the way the store
    // sees any other edit, with no waiting.
    auto stored = store().get_memory(id);
    ASSERT_TRUE(stored && *stored);
    MemoryRecord changed = **stored;
    changed.temporal.last_accessed = now_utc() - age;
    ASSERT_TRUE(store().update_memory(changed));
  }

  MemoryRecord get(const Uuid& id) {
    auto stored = store().get_memory(id);
    EXPECT_TRUE(stored && *stored);
    // A missing record yields a default one, so callers see a failed expectation instead of
    // dereferencing an empty result.
    return stored && *stored ? **stored : MemoryRecord{};
  }

  ConsolidationReport run() {
    auto report = engine_->run_consolidation();
    EXPECT_TRUE(report) << report.error().message();
    // On error the message is printed and an all-zero report returned, so counts checked
    // afterwards fail too.
    return report ? *report : ConsolidationReport{};
  }

  // At most 100 semantic records, more than any test here creates.
  RecordList semantic() { return test::value_or_fail(store().list_by_tier(MemoryTier::Semantic, 100)); }

  test::TempDir dir_;
  // Declared after dir_ so the directory exists when the path is built, since members are
  // constructed in declaration order.
  const std::string path_ = dir_.file("memory.db");
  std::unique_ptr<MemoryEngine> engine_;
};

TEST_F(ConsolidationTest, EmptyStoreReportsNothingAndWritesNothing) {
  test::RawDb raw(path_);
  // A separate raw connection reads data_version before and after; it changes only when another
  // connection commits, so an unchanged value means the cycle wrote nothing.
  const std::string version = raw.scalar("PRAGMA data_version");
  const uint64_t generation = engine_->retrieval_generation();
  const ConsolidationReport r = run();
  EXPECT_EQ(r.episodes_scanned + r.promoted_to_semantic + r.decayed_updated + r.decayed_swept +
                r.patterns_detected + r.contradictions_found + r.people_updated,
            0u);
  // data_version moves when any other connection commits to the file.
  EXPECT_EQ(raw.scalar("PRAGMA data_version"), version);
  // The retrieval generation still advances by one after a successful cycle, even one that changed
  // nothing.
  EXPECT_EQ(engine_->retrieval_generation(), generation + 1);
}

TEST_F(ConsolidationTest, LetterCaseVariantsArePromotedAsOneGroup) {
  const Uuid a = add(episode(content::Text{"I like green tea"}));
  const Uuid b = add(episode(content::Text{"I LIKE GREEN TEA"}));
  // The newest of the three alike, so it becomes the representative whose text and salience the
  // semantic record takes.
  const Uuid c = add(episode(content::Text{"i like Green Tea"}, {0.6f, 1, 1, 1, 0.6f}));
  add(episode(content::Text{"I like coffee"}));

  ConsolidationReport r = run();
  EXPECT_EQ(r.promoted_to_semantic, 1u);
  EXPECT_EQ(r.episodes_scanned, 4u);
  EXPECT_EQ(r.decayed_swept, 0u);

  RecordList promoted = semantic();
  ASSERT_EQ(promoted.size(), 1u);
  // The newest episode leads the listing, so it is the representative.
  const MemoryRecord& p = *promoted[0];
  EXPECT_EQ(p.content, (MemContent{content::Text{"i like Green Tea"}}));
  // The representative's salience is raised by half: 0.6 times 1.5 gives 0.9 for both base and
  // effective score.
  EXPECT_EQ(p.salience, (Salience{0.6f * 1.5f, 1, 1, 1, 0.6f * 1.5f}));
  EXPECT_EQ(p.content_hash, compute_content_hash(p.content));
  // Written in listing order, newest first.
  test::RawDb raw(path_);
  // Each member gets one part_of link of strength 1.0 from the new record, inserted c, b, a.
  EXPECT_EQ(raw.rows("SELECT source_id, target_id, relation, strength FROM links ORDER BY rowid"),
            (std::vector<std::string>{p.id.to_string() + "|" + c.to_string() + "|part_of|1.0",
                                      p.id.to_string() + "|" + b.to_string() + "|part_of|1.0",
                                      p.id.to_string() + "|" + a.to_string() + "|part_of|1.0"}));
  // Promotion leaves the members in the episodic tier; only the new semantic record and its links
  // are written.
  for (const Uuid& id : {a, b, c}) EXPECT_EQ(get(id).tier, MemoryTier::Episodic);

}

TEST_F(ConsolidationTest, ARecurringGroupIsPromotedOnceAndGrowsInPlace) {
  // One group by its letters, one by its vectors; each grows between cycles.
  std::vector<Uuid> by_key, by_vector;
  const std::vector<std::string> spellings = {"I like green tea", "I LIKE GREEN TEA", "i like Green Tea",
                                              "I Like Green Tea", "i like green TEA", "I LIKE green tea"};
  for (size_t i = 0; i < 3; ++i) by_key.push_back(add(episode(content::Text{spellings[i]})));
  // Vectors {1, side, 0} with side up to 0.05 are nearly parallel, so all espresso episodes fall
  // into one group though their texts differ.
  const auto near = [](float side) { return Embedding{1.0f, side, 0.0f}; };
  for (int i = 0; i < 3; ++i) {
    by_vector.push_back(add(with_vector(episode(content::Text{"espresso " + std::to_string(i)}), near(0.01f * i))));
  }

  test::RawDb raw(path_);
  const auto held_by = [&](const Uuid& holder) {
    std::set<Uuid> members;
    for (const MemLink& l : test::value_or_fail(store().get_links(holder))) {
      EXPECT_EQ(l.relation, LinkRelation::PartOf);
      members.insert(l.target_id);
    }
    return members;
  };
  ConsolidationReport r = run();
  EXPECT_EQ(r.promoted_to_semantic, 2u);
  EXPECT_EQ(r.groups_grown, 0u);
  RecordList promoted = semantic();
  ASSERT_EQ(promoted.size(), 2u);
  // A snapshot of each semantic record's id and salience JSON, to show that later cycles add
  // members without rewriting the records.
  const std::string before = raw.scalar("SELECT group_concat(id || salience_json) FROM memories WHERE tier = 'semantic'");

  for (int cycle = 0; cycle < 6; ++cycle) {
    const bool grow = cycle % 2 == 0;
    if (grow) {
      // Cycles 0, 2 and 4 each add one member to each group, bringing the key group to all six
      // spellings.
      by_key.push_back(add(episode(content::Text{spellings[by_key.size()]})));
    }
    if (grow) {
      const float side = 0.01f * static_cast<float>(by_vector.size());
      by_vector.push_back(add(with_vector(episode(content::Text{"espresso " + std::to_string(by_vector.size())}),
                                          near(side))));
    }
    r = run();
    EXPECT_EQ(r.promoted_to_semantic, 0u) << cycle;
    // A grown group counts once in groups_grown and is not promoted again; a cycle with no new
    // member grows nothing.
    EXPECT_EQ(r.groups_grown, grow ? 2u : 0u) << cycle;
  }
  // Still the same two memories, untouched, each holding all its members once.
  EXPECT_EQ(raw.scalar("SELECT group_concat(id || salience_json) FROM memories WHERE tier = 'semantic'"), before);
  std::set<std::set<Uuid>> groups{held_by(promoted[0]->id), held_by(promoted[1]->id)};
  EXPECT_EQ(groups, (std::set<std::set<Uuid>>{std::set<Uuid>(by_key.begin(), by_key.end()),
                                              std::set<Uuid>(by_vector.begin(), by_vector.end())}));
  // One link per member in all shows that no member was linked twice across the seven cycles.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM links"), std::to_string(by_key.size() + by_vector.size()));
}

TEST_F(ConsolidationTest, SimilarEmbeddingsCompleteAGroupTheKeysLeaveShort) {
  const Uuid first = add(with_vector(episode(content::Text{"coffee at nine"}), {1, 0, 0}));
  const Uuid second = add(with_vector(episode(content::Text{"Coffee at nine"}), {1, 0, 0}));
  add(with_vector(episode(content::Text{"the weather is odd"}), {0, 0, 1}));
  // The first two share a case-folded key and identical vectors, but two are too few, and the
  // third's vector is orthogonal to both.
  EXPECT_EQ(run().promoted_to_semantic, 0u);  // two alike are not enough
  EXPECT_TRUE(semantic().empty());

  // cos = 0.9 / sqrt(0.82) = 0.994 with the first of them.
  const Uuid third = add(with_vector(episode(content::Text{"morning espresso"}), {0.9f, 0.1f, 0}));
  const ConsolidationReport r = run();
  EXPECT_EQ(r.promoted_to_semantic, 1u);
  RecordList promoted = semantic();
  ASSERT_EQ(promoted.size(), 1u);
  const auto links = test::value_or_fail(store().get_links(promoted[0]->id));
  std::set<Uuid> members;
  for (const MemLink& l : links) members.insert(l.target_id);
  // The third joins by its vector alone, since its text matches neither of the others.
  EXPECT_EQ(members, (std::set<Uuid>{first, second, third}));
  EXPECT_EQ(links.size(), 3u);
}

TEST_F(ConsolidationTest, CandidatesAreTheSameReadInOnePassOrByIds) {
  // With small pages the candidates' embeddings come from one pass over the
  // tier, with the default ones from a look-up per id. Either way a member
  // that left the tier after the grouping still counts, as it would fetched
  // by id.
  for (const auto& [page_size, axis] : {std::pair{uint64_t{2}, size_t{0}}, std::pair{uint64_t{1000}, size_t{1}}}) {
    auto along = [&](float main, float side) {
      Embedding v(3, 0.0f);
      v[axis] = main;
      v[2] = side;
      return v;
    };
    const std::string tag = std::to_string(page_size);
    const Uuid a = add(with_vector(episode(content::Text{"coffee at nine " + tag}), along(1, 0)));
    const Uuid b = add(with_vector(episode(content::Text{"Coffee at nine " + tag}), along(1, 0)));
    const Uuid c = add(with_vector(episode(content::Text{"morning espresso " + tag}), along(0.9f, 0.1f)));
    // An episode with no vector and a unique text takes part in neither kind of grouping.
    add(episode(content::Text{"no vector " + tag}));
    ConsolidationParams params;
    params.page_size = page_size;
    // At the Grouping step the hook moves c out of the episodic tier; it must still be counted as
    // a member.
    auto r = run_consolidation_cycle(store(), engine_->index(), params, [&](CycleStep step) {
      if (step == CycleStep::Grouping) {
        ASSERT_TRUE(test_only(store()).set_tier(c, MemoryTier::Procedural));
      }
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->promoted_to_semantic, 1u) << page_size;
    // A limit of one takes the first semantic record of the listing, expected to be the one this
    // pass promoted.
    RecordList promoted = test::value_or_fail(store().list_by_tier(MemoryTier::Semantic, 1));
    ASSERT_EQ(promoted.size(), 1u);
    std::set<Uuid> members;
    for (const MemLink& l : test::value_or_fail(store().get_links(promoted[0]->id))) members.insert(l.target_id);
    EXPECT_EQ(members, (std::set<Uuid>{a, b, c})) << page_size;
  }
}

TEST_F(ConsolidationTest, DecayIsWrittenThroughTheStore) {
  // Base 1 with decay at 1: after 216 hours the decay comes out near 0.5, and the effective score
  // equals it because the base is 1.
  const Uuid half = add(episode(content::Text{"half"}, {1, 1, 1, 1, 1}));
  age(half, hours(216));
  // Last accessed five hours in the future: its stored decay of 0.5 is reset to 1 and its
  // effective score to 0.5.
  const Uuid future = add(episode(content::Text{"future"}, {0.5f, 1, 1, 0.5f, 0.25f}, Durability::Temporary));
  age(future, hours(-5));
  // A permanent record whose decay of 0.5 is below 0.8 is raised to 0.8 after 5000 hours, giving
  // an effective score of 0.8 times 0.5, or 0.4. The one already at 0.9 keeps its values.
  const Uuid low_permanent =
      add(episode(content::Text{"kept"}, {0.5f, 1, 1, 0.5f, 0.25f}, Durability::Permanent));
  age(low_permanent, hours(5000));
  const Uuid high_permanent =
      add(episode(content::Text{"kept too"}, {0.5f, 1, 1, 0.9f, 0.45f}, Durability::Permanent));
  age(high_permanent, hours(5000));
  const Uuid fresh = add(episode(content::Text{"fresh"}));

  const ConsolidationReport r = run();
  // Three changed: half, future and the low permanent one; the high permanent and fresh records
  // already hold their values and are not counted.
  EXPECT_EQ(r.decayed_updated, 3u);

  const Salience h = get(half).salience;
  EXPECT_NEAR(h.decay_factor, 0.5f, 1e-3);
  EXPECT_EQ(h.effective_score, h.decay_factor);
  EXPECT_EQ(get(future).salience, (Salience{0.5f, 1, 1, 1, 0.5f}));
  EXPECT_EQ(get(low_permanent).salience, (Salience{0.5f, 1, 1, 0.8f, 0.8f * 0.5f}));
  EXPECT_EQ(get(high_permanent).salience, (Salience{0.5f, 1, 1, 0.9f, 0.45f}));
  EXPECT_EQ(get(fresh).salience, (Salience{0.5f, 1, 1, 1, 0.5f}));
  // The score column that the sweep and ranking read moves with the JSON.
  test::RawDb raw(path_);
  // The column holds the float 0.4 widened to double, which prints as 0.400000005960464.
  EXPECT_EQ(raw.scalar("SELECT salience_score FROM memories WHERE id = '" + low_permanent.to_string() + "'"),
            "0.400000005960464");
  EXPECT_EQ(raw.scalar("SELECT json_extract(salience_json, '$.decay_factor') FROM memories WHERE id = '" +
                       future.to_string() + "'"),
            "1");

  // A second cycle an instant later finds nothing more to change.
  EXPECT_EQ(run().decayed_updated, 0u);
}

TEST_F(ConsolidationTest, FadedEpisodesAreSweptInTheSameCycle) {
  // Base 0.1 after 2000 hours: decay held at 0.01, score 0.001.
  const Uuid faded = add(with_vector(episode(content::Text{"old news"}, {0.1f, 1, 1, 1, 0.1f}), {1, 0}));
  age(faded, hours(2000));
  // Same age and score but no vector, and the trigger below makes its archive fail.
  const Uuid stuck = add(episode(content::Text{"old too"}, {0.1f, 1, 1, 1, 0.1f}));
  age(stuck, hours(2000));
  const Uuid kept = add(with_vector(episode(content::Text{"recent"}), {0, 1}));
  // The vectors are put into the index directly, so the search at the end can show the archived
  // episode is still there.
  engine_->index().add(faded, Embedding{1, 0});
  engine_->index().add(kept, Embedding{0, 1});
  // One archive that fails does not stop the others and is not counted.
  test::RawDb(path_).exec("CREATE TRIGGER refuse BEFORE UPDATE OF tier ON memories WHEN NEW.tier = "
                          "'archived' AND OLD.id = '" + stuck.to_string() +
                          "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  const ConsolidationReport r = run();
  // Both old episodes are decayed before the sweep; the fresh one needs no change.
  EXPECT_EQ(r.decayed_updated, 2u);
  // Only faded is swept; the refused archive is left out of the count.
  EXPECT_EQ(r.decayed_swept, 1u);
  EXPECT_EQ(r.episodes_scanned, 2u);  // counted after the sweep
  EXPECT_EQ(get(faded).tier, MemoryTier::Archived);
  EXPECT_EQ(get(faded).salience.decay_factor, 0.01f);
  EXPECT_EQ(get(stuck).tier, MemoryTier::Episodic);
  // An archived episode keeps its vector: it stays findable.
  const auto hits = engine_->index().search(Embedding{1, 0}, 5);
  ASSERT_EQ(hits.size(), 2u);
  // The query equals faded's vector, so it comes first.
  EXPECT_EQ(hits[0].id, faded);
}

TEST_F(ConsolidationTest, PatternsCountFromFrequencyThreeWhateverTheGroupSize) {
  // Frequencies 1 and 2 fall under three; 3 and 7 are counted.
  for (uint32_t frequency : {1u, 2u, 3u, 7u}) {
    PatternRecord p;
    p.id = Uuid::new_v4();
    p.trigger = "trigger " + std::to_string(frequency);
    p.actions = {"act"};
    p.frequency = frequency;
    p.last_seen = now_utc();
    ASSERT_TRUE(store().insert_pattern(p));
  }
  EXPECT_EQ(run().patterns_detected, 2u);
  ConsolidationParams params;
  // A larger minimum group size for episodes leaves the pattern threshold alone: the count stays
  // 2.
  params.min_group_size = 5;
  auto r = run_consolidation_cycle(store(), engine_->index(), params);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->patterns_detected, 2u);
}

TEST_F(ConsolidationTest, EveryPageIsDecayedAndGrouped) {
  // 2,500 episodes over three pages, written in batches so that many share
  // one created_at and only the listing's order tells them apart.
  std::vector<MemoryRecord> records;
  // Every other text is distinct. Three copies of one text sit far apart, at 5, 1200 and 2300, so
  // they fall on different pages, and the pair at 10 and 2400 stays under the group minimum.
  for (int i = 0; i < 2500; ++i) {
    std::string text = "episode " + std::to_string(i);
    if (i == 5 || i == 1200 || i == 2300) text = "Walked The Dog";
    if (i == 10 || i == 2400) text = "a pair only";
    MemoryRecord r = episode(content::Text{text});
    // Last accessed 100 hours ago, so every episode decays and decayed_updated counts each one on
    // every page.
    r.temporal.last_accessed = now_utc() - hours(100);
    records.push_back(std::move(r));
  }
  // Inserted in three batches of 1000, 1000 and 500.
  for (size_t start = 0; start < records.size(); start += 1000) {
    const size_t n = std::min<size_t>(1000, records.size() - start);
    ASSERT_TRUE(store().insert_memories(std::span(records).subspan(start, n)));
  }

  const ConsolidationReport r = run();
  EXPECT_EQ(r.decayed_updated, 2500u);
  EXPECT_EQ(r.promoted_to_semantic, 1u);
  EXPECT_EQ(r.episodes_scanned, 2500u);
  RecordList promoted = semantic();
  ASSERT_EQ(promoted.size(), 1u);
  EXPECT_EQ(std::get<content::Text>(promoted[0]->content).text, "Walked The Dog");
  std::set<Uuid> members;
  for (const MemLink& l : test::value_or_fail(store().get_links(promoted[0]->id))) members.insert(l.target_id);
  EXPECT_EQ(members, (std::set<Uuid>{records[5].id, records[1200].id, records[2300].id}));
  test::RawDb raw(path_);
  // No episode is left with a decay of 1, so paging skipped none.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM memories WHERE tier = 'episodic' AND "
                       "json_extract(salience_json, '$.decay_factor') = 1"),
            "0");
}

TEST_F(ConsolidationTest, AVanishedRepresentativeFailsTheCycle) {
  // Three case variants form one group, whose representative is the newest, read with a listing
  // limit of one.
  for (const char* text : {"Same", "same", "SAME"}) add(episode(content::Text{text}));
  const auto newest = test::value_or_fail(store().list_by_tier(MemoryTier::Episodic, 1));
  ASSERT_EQ(newest.size(), 1u);
  const Uuid representative = newest[0]->id;
  // At the Clustering step the representative is deleted, so promotion cannot read it back: the
  // cycle fails with NotFound and writes no semantic record.
  auto r = run_consolidation_cycle(store(), engine_->index(), ConsolidationParams{}, [&](CycleStep step) {
    if (step == CycleStep::Clustering) {
      ASSERT_TRUE(test_only(store()).delete_memory(representative));
    }
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::NotFound);
  EXPECT_EQ(r.error().message(), "Not found: Memory " + representative.to_string());
  EXPECT_TRUE(semantic().empty());

  // An empty id list is rejected as invalid input.
  auto empty = promote_group(store(), {}, ConsolidationParams{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Invalid input: No episode IDs provided");
}

TEST_F(ConsolidationTest, AStorageErrorEndsTheCycleAndLeavesTheGenerationAlone) {
  add(episode(content::Text{"x"}));
  const uint64_t generation = engine_->retrieval_generation();
  // Renaming the table under the engine makes its next query fail with SQLite's "no such table".
  test::RawDb(path_).exec("ALTER TABLE memories RENAME TO elsewhere");
  auto r = engine_->run_consolidation();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
  EXPECT_NE(r.error().detail().find("no such table"), std::string::npos) << r.error().detail();
  // A failed cycle does not advance the retrieval generation, unlike a successful one.
  EXPECT_EQ(engine_->retrieval_generation(), generation);
}

// Holds the first background cycle after its decay step until `release`
// says so, and tells the test when the cycle got there. Each wait gives up
// after a minute, so that a fault fails the test instead of hanging it.
class HeldCycle {
 public:
  explicit HeldCycle(std::function<bool()> release) : release_(std::move(release)) {}

  // The hook holds only the first Decay step; held_once_ flips on that call, so every later step
  // and cycle passes straight through.
  CycleStepHook hook() {
    return [this](CycleStep step) {
      if (step != CycleStep::Decay || held_once_.exchange(true)) return;
      {
        std::lock_guard lock(mutex_);
        entered_ = true;
      }
      // Notified after the lock is released, so wait_entered can take it and see entered_ set.
      changed_.notify_all();
      std::unique_lock lock(mutex_);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      // Polls in 1 ms steps because release_ may turn true without anyone notifying changed_, as
      // the engine's closing flag does; the minute limit turns a fault into a failure instead of a
      // hang.
      while (!released_ && !release_() && std::chrono::steady_clock::now() < give_up)
        changed_.wait_for(lock, std::chrono::milliseconds(1));
      // Set while still locked, so holding() sees either the hold or its end.
      left_ = true;
    };
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    // False if the cycle did not reach the decay step within a minute.
    return changed_.wait_for(lock, std::chrono::minutes(1), [this] { return entered_; });
  }
  // Whether the cycle still waits where it was held.
  bool holding() {
    std::lock_guard lock(mutex_);
    return entered_ && !left_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::function<bool()> release_;
  // Atomic so that exchange picks exactly one first caller, even if calls to the hook overlap.
  std::atomic<bool> held_once_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_: entered_ is set when the hold starts, released_ by release(), and left_
  // when the hold ends.
  bool entered_ = false, released_ = false, left_ = false;
};

TEST_F(ConsolidationTest, IngestionReturnsWhileItsCycleRunsInTheBackground) {
  // The predicate is never true, so only release() ends this hold.
  HeldCycle held([] { return false; });
  engine_->set_cycle_hook_for_test(held.hook());
  const auto ingest = [&](const std::string& text) {
    ASSERT_TRUE(engine_->ingest(text, "cli", std::nullopt, std::nullopt, std::nullopt));
  };
  for (const char* text : {"Good morning", "GOOD MORNING", "good morning"}) ingest(text);
  for (int i = 0; i < 97; ++i) ingest("message " + std::to_string(i));  // the 100th asks for a cycle
  // The background cycle has reached its decay step and is now held.
  ASSERT_TRUE(held.wait_entered());

  // The cycle is held: these return without it, and one more request is
  // kept for after it.
  for (int i = 0; i < 100; ++i) ingest("later " + std::to_string(i));
  std::vector<IngestMessage> batch(150);
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i].text = "batch " + std::to_string(i);
    batch[i].channel = "cli";
  }
  // A batch of 150 also returns while the cycle is held.
  ASSERT_TRUE(engine_->ingest_many(batch));
  EXPECT_TRUE(held.holding());
  // Nothing is promoted while the cycle is held.
  EXPECT_TRUE(semantic().empty());

  held.release();
  // wait_idle returns once the released cycle and the request kept for after it have finished.
  // Only the good-morning group qualifies, giving one semantic record with three links.
  engine_->wait_idle();
  RecordList promoted = semantic();
  ASSERT_EQ(promoted.size(), 1u);
  EXPECT_EQ(test::value_or_fail(store().get_links(promoted[0]->id)).size(), 3u);
}

TEST_F(ConsolidationTest, ShutdownDuringACycleStopsAndJoinsIt) {
  // Here the hold ends as soon as the engine reports it is closing, which shutdown brings about.
  HeldCycle held([this] { return engine_->closing(); });
  engine_->set_cycle_hook_for_test(held.hook());
  for (const char* text : {"Good morning", "GOOD MORNING", "good morning"})
    ASSERT_TRUE(engine_->ingest(text, "cli", std::nullopt, std::nullopt, std::nullopt));
  for (int i = 0; i < 97; ++i)
    ASSERT_TRUE(engine_->ingest("message " + std::to_string(i), "cli", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(held.wait_entered());

  engine_->shutdown();  // returns once the cycle stopped at its next page
  // The hold was left before shutdown returned.
  EXPECT_FALSE(held.holding());
  EXPECT_TRUE(engine_->closing());
  engine_->shutdown();  // again: nothing left to do
  engine_->wait_idle();
  auto refused = engine_->run_consolidation();
  ASSERT_FALSE(refused);
  // Once the engine is closing, a direct cycle request is refused with a storage error.
  EXPECT_EQ(refused.error().message(), "Storage error: consolidation stopped: the engine is closing");
  // The stopped cycle promoted nothing; the store is whole and reopens.
  engine_.reset();
  test::RawDb raw(path_);
  // The stopped cycle left the file consistent: all 100 messages are still episodic and none was
  // promoted.
  EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM memories WHERE tier = 'episodic'"), "100");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM memories WHERE tier = 'semantic'"), "0");
  engine_ = test::value_or_fail(MemoryEngine::open(path_));
  ASSERT_TRUE(engine_);
  // After reopening, a cycle promotes the good-morning group that the stopped cycle did not reach.
  EXPECT_EQ(run().promoted_to_semantic, 1u);
}

}  // namespace
}  // namespace nerivo
