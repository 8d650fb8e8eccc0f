// The consolidation cycle's narrow reads and batch archive, checked against
// the whole-record operations they stand in for.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/storage/sqlite_store_impl.h"
#include "tests/core/test_support/raw_db.h"
#include "tests/core/test_support/temp_dir.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo {
namespace {

namespace fs = std::filesystem;
using test::RawDb;

// Builds an Episodic text record whose fields follow score. Above 0.5, last_accessed is one hour
// ago; otherwise it is 300 hours ago. Above 0.7 the record is Temporary, otherwise Normal. The
// first salience field is score and the last is half of it, so score 0.4 gives {0.4, 1, 1, 0.5,
// 0.2}. Each call draws a fresh v4 id.
MemoryRecord episode(std::string text, float score) {
  MemoryRecord r;
  r.id = Uuid::new_v4();
  r.tier = MemoryTier::Episodic;
  r.content = content::Text{std::move(text)};
  r.temporal.last_accessed = now_utc() - std::chrono::hours(score > 0.5f ? 1 : 300);
  r.temporal.durability = score > 0.7f ? Durability::Temporary : Durability::Normal;
  r.source.channel = "telegram";
  r.salience = {score, 1, 1, 0.5f, score / 2};
  return r;
}

// Each test gets its own temporary directory holding memory.db. path_ is declared after dir_, so
// dir_ is constructed before path_'s initializer reads it. open_store fails the test through
// value_or_fail when the open fails.
class SqliteConsolidationTest : public ::testing::Test {
 protected:
  std::unique_ptr<SqliteStore> open_store() { return test::value_or_fail(SqliteStore::open(path_.string())); }

  test::TempDir dir_;
  const fs::path path_ = dir_.path() / "memory.db";
};

TEST_F(SqliteConsolidationTest, NarrowPagesMatchTheWholeRecordPages) {
  auto store = open_store();
  // Two batches share their created_at, so the pages also cut through ties.
  std::vector<MemoryRecord> first, second;
  // The first batch has 7 episodes and the second has 6, so 13 Episodic rows exist. The Semantic
  // record inserted between them must never appear in the Episodic pages.
  for (int i = 0; i < 7; ++i) first.push_back(episode("first " + std::to_string(i), 0.1f * i));
  for (int i = 0; i < 6; ++i) second.push_back(episode("second " + std::to_string(i), 0.05f + 0.1f * i));
  // Fact and Preference content and one embedding vary the rows, so the content page must carry
  // each content kind and the embedding-free listing is really exercised.
  second[2].content = content::Fact{"User", "Likes", "Tea"};
  second[3].content = content::Preference{"Drink", "Tea"};
  second[1].embedding = std::make_shared<const Embedding>(Embedding{1, 2, 3});
  MemoryRecord semantic = episode("not an episode", 0.5f);
  semantic.tier = MemoryTier::Semantic;
  ASSERT_TRUE(store->insert_memories(first));
  ASSERT_TRUE(store->insert_memory(semantic));
  ASSERT_TRUE(store->insert_memories(second));

  // Page size 4 gives pages of 4, 4, 4 and 1 at offsets 0, 4, 8 and 12. Size 13 reads one full
  // page at offset 0 and an empty page at offset 13. Size 100 reads everything at offset 0.
  for (uint64_t page_size : {4u, 13u, 100u}) {
    for (uint64_t offset = 0; offset < 16; offset += page_size) {
      const RecordList whole =
          test::value_or_fail(store->list_by_tier_without_embedding(MemoryTier::Episodic, page_size, offset));
      const auto saliences =
          test::value_or_fail(store->list_salience_by_tier(MemoryTier::Episodic, page_size, offset));
      const auto contents = test::value_or_fail(store->list_content_by_tier(MemoryTier::Episodic, page_size, offset));
      // The sizes are asserted before the index loop so that a short narrow page stops the test
      // instead of indexing past its end.
      ASSERT_EQ(saliences.size(), whole.size());
      ASSERT_EQ(contents.size(), whole.size());
      for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(saliences[i].id, whole[i]->id);
        EXPECT_EQ(saliences[i].temporal, whole[i]->temporal);
        EXPECT_EQ(saliences[i].salience, whole[i]->salience);
        EXPECT_EQ(contents[i].id, whole[i]->id);
        EXPECT_EQ(contents[i].content, whole[i]->content);
      }
    }
  }

  // The ids below a salience score, as the whole-record listing finds them.
  std::vector<Uuid> expected;
  for (const SharedRecord& r : test::value_or_fail(test_only(*store).list_by_tier_below_salience(MemoryTier::Episodic, 0.21f))) {
    expected.push_back(r->id);
  }
  std::vector<Uuid> got = test::value_or_fail(store->list_ids_by_tier_below_salience(MemoryTier::Episodic, 0.21f));
  // Both lists are sorted because the two listings need not return ids in the same order.
  std::ranges::sort(got);
  std::ranges::sort(expected);
  EXPECT_EQ(got, expected);
  // Pinning the count keeps the comparison above from passing when both lists are empty.
  EXPECT_EQ(expected.size(), 9u);

  // A row whose read columns do not decode fails the page; the columns a
  // page does not read do not matter to it.
  RawDb(path_).exec("UPDATE memories SET salience_json = '{' WHERE id = '" + first[3].id.to_string() + "'");
  auto broken = store->list_salience_by_tier(MemoryTier::Episodic, 100, 0);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().detail().find("invalid salience_json"), std::string::npos) << broken.error().detail();
  // The content page reads none of the salience JSON, so all 13 rows still come back.
  EXPECT_EQ(test::value_or_fail(store->list_content_by_tier(MemoryTier::Episodic, 100, 0)).size(), 13u);
}

TEST_F(SqliteConsolidationTest, EmbeddingsComeAsGetMemoryLoadsThem) {
  auto store = open_store();
  MemoryRecord with = episode("with", 0.5f);
  with.embedding = std::make_shared<const Embedding>(Embedding{0.25f, -1.5f, 3});
  MemoryRecord without = episode("without", 0.5f);
  MemoryRecord empty_blob = episode("empty", 0.5f);
  ASSERT_TRUE(store->insert_memories(std::vector{with, without, empty_blob}));
  RawDb raw(path_);
  // An empty blob is different from NULL, so this row tests the empty-blob reading separately from
  // the row that never had an embedding.
  raw.exec("UPDATE memories SET embedding_blob = X'' WHERE id = '" + empty_blob.id.to_string() + "'");

  // The results line up by position: a row with no embedding, the stored vector, an unknown id,
  // the empty blob, and a repeat of the first id, which must be answered again.
  const std::vector<Uuid> ids = {without.id, with.id, Uuid::new_v4(), empty_blob.id, with.id};
  const auto got = test::value_or_fail(store->get_embeddings(ids));
  ASSERT_EQ(got.size(), ids.size());
  const SharedRecord loaded = test::value_or_fail(store->get_memory(with.id));
  ASSERT_TRUE(loaded->embedding);
  EXPECT_FALSE(got[0]) << "no embedding";
  ASSERT_TRUE(got[1]);
  EXPECT_EQ(*got[1], *loaded->embedding);
  EXPECT_FALSE(got[2]) << "not stored";
  EXPECT_FALSE(got[3]) << "an empty blob is no embedding, as get_memory reads it";
  ASSERT_TRUE(got[4]);
  EXPECT_TRUE(test::value_or_fail(store->get_embeddings({})).empty());

  // An integer where a blob is expected fails the whole call with a Storage error, not just that
  // id.
  raw.exec("UPDATE memories SET embedding_blob = 7 WHERE id = '" + with.id.to_string() + "'");
  auto bad = store->get_embeddings(ids);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Storage);
}

TEST_F(SqliteConsolidationTest, ArchiveManySkipsRefusedRowsAndKeepsTheCacheTrue) {
  auto store = open_store();
  std::vector<MemoryRecord> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(episode("row " + std::to_string(i), 0.01f));
  ASSERT_TRUE(store->insert_memories(rows));
  // Loading each row puts it in the cache as Episodic, so the later reads show whether archiving
  // updated the cache as well as the table.
  for (const MemoryRecord& r : rows) ASSERT_TRUE(store->get_memory(r.id));  // cached as Episodic
  RawDb raw(path_);
  // The full-text rowids are recorded so the test can show afterwards that archiving rewrote no
  // index rows.
  const std::string fts_before = raw.scalar("SELECT group_concat(rowid) FROM memories_fts");
  // RAISE(ABORT) undoes only the refused statement and leaves the surrounding transaction open, so
  // the other ids in the batch still archive.
  raw.exec("CREATE TRIGGER refuse BEFORE UPDATE OF tier ON memories WHEN OLD.id = '" + rows[2].id.to_string() +
           "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  const Uuid missing = Uuid::new_v4();
  const std::vector<Uuid> ids = {rows[0].id, rows[1].id, rows[2].id, missing, rows[3].id};
  // The refused row reports false. The unknown id reports true, as the expectation states. rows[4]
  // is not in the batch.
  EXPECT_EQ(test::value_or_fail(store->archive_memories(ids)), (std::vector<bool>{true, true, false, true, true}));
  for (int i = 0; i < 5; ++i) {
    // Row 2 stays Episodic because its update was refused, and row 4 because it was never listed.
    // The cached record and the raw column must agree for every row.
    const MemoryTier expected = (i == 2 || i == 4) ? MemoryTier::Episodic : MemoryTier::Archived;
    EXPECT_EQ(test::value_or_fail(store->get_memory(rows[i].id))->tier, expected) << i;
    EXPECT_EQ(raw.scalar("SELECT tier FROM memories WHERE id = '" + rows[i].id.to_string() + "'"),
              std::string(tier_text(expected)));
  }
  EXPECT_EQ(raw.scalar("SELECT group_concat(rowid) FROM memories_fts"), fts_before) << "only the tier is written";
  EXPECT_TRUE(test::value_or_fail(store->archive_memories({})).empty());

  // A failure that ends the transaction fails the call and writes nothing.
  raw.exec("DROP TRIGGER refuse");
  // RAISE(ROLLBACK) ends the whole transaction, so rows[4], archived earlier in the same call, is
  // undone and the call fails.
  raw.exec("CREATE TRIGGER refuse BEFORE UPDATE OF tier ON memories WHEN OLD.id = '" + rows[2].id.to_string() +
           "' BEGIN SELECT RAISE(ROLLBACK, 'refused'); END;");
  auto lost = store->archive_memories(std::vector<Uuid>{rows[4].id, rows[2].id});
  ASSERT_FALSE(lost);
  EXPECT_EQ(raw.scalar("SELECT tier FROM memories WHERE id = '" + rows[4].id.to_string() + "'"), "episodic");
  // The cache must not keep an Archived tier that the rollback undid on disk.
  EXPECT_EQ(test::value_or_fail(store->get_memory(rows[4].id))->tier, MemoryTier::Episodic);
}

}  // namespace
}  // namespace nerivo
