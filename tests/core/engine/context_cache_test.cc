#include "core/engine/context_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "core/storage/sqlite_store.h"
#include "core/storage/test_only.h"
#include "tests/core/test_support/raw_db.h"
#include "tests/core/test_support/temp_dir.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo {
namespace {

Timestamp at(const char* text) { return *parse_rfc3339(text); }

std::vector<std::string> lines_of(const std::vector<ContextItem>& items) {
  std::vector<std::string> out;
  for (const ContextItem& item : items) out.push_back(item.line + "/" + std::to_string(item.room));
  return out;
}

// A small window (a few rows) followed through random writes: new rows
// newer and older than the window, ties in ingestion time, scores changed,
// rows moved out of the tier and deleted, rows of others and shared ones,
// names found and changed; after each, the copy shows what one read afresh
// shows, for everyone and for one person.
TEST(ContextWindowTest, FollowsRandomWritesAsAFreshReadShowsThem) {
  test::TempDir dir;
  const std::string path = dir.file("memory.db");
  auto store = test::value_or_fail(open_sqlite_store(path));
  ASSERT_TRUE(store);
  const Uuid reader = Uuid::new_v4(), other = Uuid::new_v4();
  const std::optional<Uuid> owners[] = {std::nullopt, reader, other};
  const float scores[] = {0.9f, 0.7f, 0.7f, 0.5f, 0.3f, 0.29f, 0.1f, std::nanf("")};
  const char* times[] = {"2024-05-01T08:00:00Z", "2024-05-01T09:00:00Z", "2024-05-02T08:00:00Z",
                         "2024-05-02T08:00:00.5Z", "2024-05-03T08:00:00Z", "2024-04-01T08:00:00Z"};
  const char* words[] = {"tea", "green tea", "Paris", "paris", "chess", "a red bike"};
  std::mt19937 rng(23);
  auto pick = [&](const auto& options) { return options[rng() % std::size(options)]; };
  std::vector<MemoryRecord> stored;
  auto make = [&] {
    MemoryRecord r;
    r.id = Uuid::new_v4();
    r.tier = rng() % 6 == 0 ? MemoryTier::Episodic : MemoryTier::Semantic;
    const std::string word = pick(words);
    switch (rng() % 4) {
      case 0: r.content = content::Fact{"User", "likes", word}; break;
      case 1: r.content = content::Fact{"Bob", "knows", word}; break;
      case 2: r.content = content::Preference{"drink", word, pick(std::array{0.9f, 0.5f, 0.2f})}; break;
      default: r.content = content::Text{"said " + word}; break;
    }
    r.temporal.ingestion_time = at(pick(times));
    r.temporal.last_accessed = r.temporal.ingestion_time;
    r.source.channel = "cli";
    r.source.identity_id = pick(owners);
    const float score = pick(scores);
    r.salience = Salience{score, 0.5f, 1.0f, 1.0f, score};
    return r;
  };
  for (int i = 0; i < 12; ++i) {
    stored.push_back(make());
    ASSERT_TRUE(store->insert_memory(stored.back()));
  }

  for (uint64_t within : {uint64_t{1}, uint64_t{5}, uint64_t{10000}}) {
    ContextWindow everyone(std::nullopt, within), theirs(reader, within);
    uint64_t local = 0;
    for (int step = 0; step < 120; ++step) {
      SCOPED_TRACE(testing::Message() << "within " << within << ", step " << step);
      switch (rng() % 7) {
        case 0: case 1:
          stored.push_back(make());
          ASSERT_TRUE(store->insert_memory(stored.back()));
          break;
        case 2: {
          MemoryRecord& r = stored[rng() % stored.size()];
          r.salience.base_score = pick(scores);
          r.source.identity_id = pick(owners);
          ASSERT_TRUE(store->update_memory(r));
          break;
        }
        case 3: {
          MemoryRecord& r = stored[rng() % stored.size()];
          r.tier = r.tier == MemoryTier::Semantic ? MemoryTier::Archived : MemoryTier::Semantic;
          ASSERT_TRUE(test_only(*store).set_tier(r.id, r.tier));
          break;
        }
        case 4: {
          const size_t i = rng() % stored.size();
          ASSERT_TRUE(test_only(*store).delete_memory(stored[i].id));
          stored.erase(stored.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
        case 5: {
          Person p;
          p.id = rng() % 2 ? reader : other;
          p.display_name = pick(std::array{"Ann", "Ben"});
          p.first_seen = p.last_seen = at("2024-05-01T00:00:00Z");
          ASSERT_TRUE(test_only(*store).delete_person(p.id));
          ASSERT_TRUE(store->insert_person(p));
          break;
        }
        default:
          break;  // nothing written: the copy stays as it is
      }
      // Each write is told, as the engine's writes move the local epoch.
      const ChangeStamp stamp{++local, 0};
      for (ContextWindow* window : {&everyone, &theirs}) {
        ASSERT_TRUE(window->bring_up_to_date(*store, stamp));
        ContextWindow fresh(window->reader(), within);
        ASSERT_TRUE(fresh.bring_up_to_date(*store, stamp));
        EXPECT_EQ(lines_of(window->preferences()), lines_of(fresh.preferences()));
        EXPECT_EQ(lines_of(window->facts()), lines_of(fresh.facts()));
      }
    }
  }
}

// Writes by another connection to the file are followed from the log too,
// and a log trimmed past the copy's position makes it read everything again.
TEST(ContextWindowTest, FollowsOtherConnectionsAndReadsAgainPastATrimmedLog) {
  test::TempDir dir;
  const std::string path = dir.file("memory.db");
  auto store = test::value_or_fail(open_sqlite_store(path));
  ASSERT_TRUE(store);
  auto fact = [](const std::string& object, float score) {
    MemoryRecord r;
    r.id = Uuid::new_v4();
    r.tier = MemoryTier::Semantic;
    r.content = content::Fact{"User", "likes", object};
    r.temporal.ingestion_time = at("2024-05-01T08:00:00Z");
    r.temporal.last_accessed = r.temporal.ingestion_time;
    r.salience = Salience{score, 0.5f, 1.0f, 1.0f, score};
    return r;
  };
  ASSERT_TRUE(store->insert_memory(fact("tea", 0.9f)));
  ContextWindow window(std::nullopt, 10000);
  ASSERT_TRUE(window.bring_up_to_date(*store, ChangeStamp{0, 0}));
  ASSERT_EQ(window.facts().size(), 1u);

  auto elsewhere = test::value_or_fail(open_sqlite_store(path));
  ASSERT_TRUE(elsewhere->insert_memory(fact("chess", 0.95f)));
  ASSERT_TRUE(window.bring_up_to_date(*store, ChangeStamp{0, 1}));
  ASSERT_EQ(window.facts().size(), 2u);
  EXPECT_EQ(window.facts()[0].line, "- User likes chess (confidence: 95%)\n");

  // The log's older entries gone (as a trim leaves it), with a change in
  // them: the copy cannot follow and reads the window again.
  ASSERT_TRUE(elsewhere->insert_memory(fact("opera", 0.5f)));
  ASSERT_TRUE(elsewhere->insert_memory(fact("kites", 0.4f)));
  test::RawDb(path).exec("DELETE FROM semantic_log WHERE seq < (SELECT max(seq) FROM semantic_log)");
  ASSERT_TRUE(window.bring_up_to_date(*store, ChangeStamp{0, 2}));
  ASSERT_EQ(window.facts().size(), 4u);
  EXPECT_EQ(window.facts()[2].line, "- User likes opera (confidence: 50%)\n");
}

}  // namespace
}  // namespace nerivo
