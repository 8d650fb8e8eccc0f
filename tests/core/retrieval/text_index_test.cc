#include "core/retrieval/text_index.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/storage/full_text.h"
#include "core/storage/sqlite_store_impl.h"
#include "tests/core/test_support/temp_dir.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo {
namespace {

// The copy must answer exactly as the store's FTS5 search: same ids, same
// scores to the bit, same order (ties included), before and after this
// store's and another store's writes.
class TextIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test::value_or_fail(SqliteStore::open(dir_.file("db.sqlite")));
    ASSERT_TRUE(store_);
  }

  Uuid add(Storage& store, MemContent content) {
    MemoryRecord r;
    r.id = Uuid::new_v4();
    r.tier = std::holds_alternative<content::Text>(content) ? MemoryTier::Episodic : MemoryTier::Semantic;
    r.content = std::move(content);
    r.temporal.ingestion_time = r.temporal.last_accessed = now_utc();
    r.source.channel = "chat";
    r.salience.base_score = r.salience.effective_score = 0.5f;
    EXPECT_TRUE(store.insert_memory(r));
    added_.push_back(r.id);
    return r.id;
  }
  Uuid text(std::string t) { return add(*store_, content::Text{std::move(t)}); }

  void sync() {
    ASSERT_TRUE(index_.sync(*store_));
  }

  // Every query of the table, through the copy and through the store.
  void expect_same_as_store(const std::string& when) {
    const std::vector<std::string> names{"Caroline", "李伟"};
    const char* queries[] = {
        "Where does Caroline live now?", "cat", "cats and dogs", "cat*", "pepper the dog",
        "lives in Paris", "running runner runs", "我住在北京", "猫", "北京 Paris", "李伟去哪了",
        "nothing matches zzzqx", "the and of", "hiking trip photos", "green tea",
    };
    for (const char* q : queries) {
      for (uint64_t limit : {uint64_t{1}, uint64_t{3}, uint64_t{50}}) {
        for (bool named : {false, true}) {
          const std::span<const std::string> left_out =
              named ? std::span<const std::string>(names) : std::span<const std::string>();
          auto expected = store_->search_full_text(q, limit, left_out);
          ASSERT_TRUE(expected);
          auto got = index_.search(q, limit, left_out);
          ASSERT_TRUE(got) << q;
          ASSERT_EQ(got->size(), expected->size()) << when << ": " << q;
          for (size_t i = 0; i < got->size(); ++i) {
            EXPECT_EQ((*got)[i].first, (*expected)[i].first) << when << ": " << q << " #" << i;
            EXPECT_EQ((*got)[i].second, (*expected)[i].second) << when << ": " << q << " #" << i;
          }
          expect_among_is_kept_search(q, limit, left_out, when);
        }
      }
    }
  }

  // search_among over every other row written here (with a repeat, a
  // deleted row and an unknown id) is the whole search's list kept to those
  // rows: same scores, same order, only no longer cut short by the others.
  void expect_among_is_kept_search(const std::string& q, uint64_t limit, std::span<const std::string> left_out,
                                   const std::string& when) {
    std::vector<Uuid> among;
    for (size_t i = 0; i < added_.size(); i += 2) among.push_back(added_[i]);
    among.push_back(added_[0]);
    among.push_back(Uuid::new_v4());
    auto got = index_.search_among(q, limit, left_out, among);
    if (std::ranges::any_of(fts_query_terms(q, left_out), [](const FtsTerm& t) { return t.prefix; })) {
      EXPECT_FALSE(got) << q;  // a prefix ("cat*", a lone CJK character): the whole search answers
      return;
    }
    ASSERT_TRUE(got) << q;
    auto whole = index_.search(q, 1000, left_out);
    ASSERT_TRUE(whole);
    std::vector<std::pair<Uuid, double>> kept;
    for (const auto& hit : *whole)
      if (kept.size() < limit && std::ranges::find(among, hit.first) != among.end()) kept.push_back(hit);
    EXPECT_EQ(*got, kept) << when << ": " << q << " limit " << limit;
  }

  test::TempDir dir_;
  std::unique_ptr<SqliteStore> store_;
  TextIndex index_;
  std::vector<Uuid> added_;
};

TEST_F(TextIndexTest, RanksAsTheStoreDoesThroughWritesOfThisAndAnotherStore) {
  EXPECT_FALSE(index_.search("cat", 5, {}));  // not read yet: the store answers
  std::vector<Uuid> ids;
  for (const char* t : {"My cat Pepper sleeps all day.", "Cats and dogs, cats and more cats.",
                        "I live in Paris.", "She lives in Paris with her cat.", "My dog is called Pepper.",
                        "Caroline went hiking with a camera.", "Caroline's trip photos", "The runner was running",
                        "我住在北京。", "我的猫叫小白，它很可爱。", "李伟去上海了", "I like green tea",
                        "green tea", "green tea", "catalogue of catapults"})
    ids.push_back(text(t));
  add(*store_, content::Fact{"User", "lives_in", "北京"});
  add(*store_, content::Preference{"favourite_drink", "green tea", 0.5f});
  sync();
  expect_same_as_store("first read");

  // This store's writes: a new row, a rewritten one (re-indexed last), a
  // deleted one, a row deleted and stored again.
  text("A new cat arrived");
  MemoryRecord changed = *test::value_or_fail(store_->get_memory(ids[2]));
  changed.content = content::Text{"I moved to Porto, near the green tea shop."};
  ASSERT_TRUE(store_->update_memory(changed));
  ASSERT_TRUE(test_only(*store_).delete_memory(ids[0]));
  ASSERT_TRUE(test_only(*store_).delete_memory(ids.back()));
  text("catalogue of catapults");
  sync();
  expect_same_as_store("after this store's writes");

  // Another process's writes, seen through the file's change stamp.
  {
    auto other = test::value_or_fail(SqliteStore::open(dir_.file("db.sqlite")));
    add(*other, content::Text{"Another cat, another Paris morning"});
    ASSERT_TRUE(test_only(*other).delete_memory(ids[4]));
  }
  sync();
  expect_same_as_store("after another store's writes");
  EXPECT_EQ(index_.live_rows(), 17u);
}

}  // namespace
}  // namespace nerivo
