/*
 * Checks that the Postgres full-text index answers as the SQLite store's FTS5 index does. An
 * in-memory FTS5 table with the store's registered functions serves as the reference. The same
 * corpus is indexed on both sides, each question is turned into one match string by
 * fts_match_text, and both sides must return the same ids in the same rank order, with scores
 * equal to a relative 1e-9. After re-indexing and removing documents, the comparison runs again. A
 * second test checks the tokenizer and which query forms search_full_text accepts or refuses.
 */
#include "core/storage/postgres/pg_full_text.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/model/memory_json.h"
#include "core/storage/full_text.h"
#include "core/storage/postgres/pg_pool.h"
#include "core/storage/postgres/pg_schema.h"
#include "tests/core/test_support/pg_server.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo::pg {
namespace {

using test::value_or_fail;

// The SQLite store's full-text index, as its schema and search declare it.
class SqliteIndex {
 public:
  // Each instance owns a fresh in-memory database. The functions must be registered on this
  // connection before index() and search() call them.
  SqliteIndex() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    EXPECT_TRUE(register_full_text_functions(db_));
    // id is stored but not tokenized, so matches and document lengths come from content alone.
    exec("CREATE VIRTUAL TABLE memories_fts USING fts5(id UNINDEXED, content, tokenize='porter unicode61')");
  }
  ~SqliteIndex() { sqlite3_close(db_); }

  void index(const std::string& id, const std::string& content_json) {
    // An FTS5 table does not enforce a unique id, so the old row is deleted first. The new row
    // gets a higher rowid, which moves it ahead in the rowid DESC tie-break.
    remove(id);
    run("INSERT INTO memories_fts(id, content) VALUES (?1, nerivo_fts_text(?2))", {id, content_json});
  }
  void remove(const std::string& id) { run("DELETE FROM memories_fts WHERE id = ?1", {id}); }

  // Ties in score go to the most recently inserted row, because the query orders by rowid DESC
  // after score.
  std::vector<FullTextHit> search(const std::string& match, int limit) {
    std::vector<FullTextHit> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_,
                                 "SELECT id, nerivo_bm25(memories_fts) AS score FROM memories_fts "
                                 "WHERE memories_fts MATCH ?1 ORDER BY score DESC, rowid DESC LIMIT ?2",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(stmt, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 2, limit);
    int rc;
    // A bad match string ends the loop with an error code instead of SQLITE_DONE, and the failure
    // is reported together with that string.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), sqlite3_column_double(stmt, 1)});
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db_) << " for " << match;
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  void exec(const char* sql) { EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_); }
  // An ASSERT failure here returns only from run; the calling test goes on.
  void run(const char* sql, const std::vector<std::string>& args) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    for (size_t i = 0; i < args.size(); ++i)
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
  }
  sqlite3* db_ = nullptr;
};

// Content is encoded as JSON, the form the store keeps, so both indexes see the same input.
std::string text(const char* t) { return encode_content_json(content::Text{t}); }
std::string fact(const char* s, const char* p, const char* o) { return encode_content_json(content::Fact{s, p, o}); }

TEST(PgFullText, SameMatchesOrderAndScoresAsFts5) {
  NERIVO_PG_SERVER(server);
  auto pool = value_or_fail(Pool::open(server->url()));
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->read([](Connection& conn) { return ensure_schema(conn); }));

  // e02 and e13 are identical, so their scores tie and only insertion order can rank them. e05
  // repeats a word to raise its term frequency.
  const std::vector<std::pair<std::string, std::string>> corpus = {
      {"e01", text("Alice lives in Berlin and works as a nurse at the Charité hospital")},
      {"e02", text("Bob lives in Paris")},
      {"e03", text("Alice moved to Berlin last year, she said Berlin is big")},
      {"e04", text("I love drinking coffee every morning")},
      {"e05", text("Coffee with oat milk is my favourite; coffee, coffee, coffee")},
      {"e06", text("The coffee shop near the office closes at six")},
      {"e07", text("We talked about the weather in Berlin")},
      {"e08", text("My sister is living in Tokyo")},
      {"e09", text("He lived in Shanghai for ten years")},
      {"e10", text("Café au lait in Paris, naïve résumé")},
      {"e11", text("Running a marathon in under four hours")},
      {"e12", text("She runs every weekend, runner's high")},
      {"e13", text("Bob lives in Paris")},
      {"e14", text("Meeting Li Wei in 北京 next week")},
      {"e15", fact("alice", "lives_in", "Berlin")},
      {"e16", fact("bob", "works_at", "Acme Corp")},
      {"e17", encode_content_json(content::Preference{"favorite_drink", "coffee", 0.9f})},
      {"z01", text("我住在北京")},
      {"z02", text("我喜欢喝咖啡")},
      {"z03", text("北京的天气很冷")},
      {"z04", text("她在上海工作")},
      {"z05", text("上海和北京都是大城市")},
      {"z06", text("我的妹妹住在东京")},
      {"z07", text("周末我们去北京看长城")},
      {"z08", fact("我", "住在", "北京")},
      {"z09", text("not JSON at all: 北京 coffee")},
  };
  SqliteIndex sqlite;
  // Each Postgres document goes through its own write, after document_text extracts its text.
  auto index_all = [&](const std::vector<std::pair<std::string, std::string>>& docs) {
    for (const auto& [id, json] : docs) {
      sqlite.index(id, json);
      ASSERT_TRUE(pool->write([&](Connection& conn) { return index_document(conn, id, document_text(json)); }));
    }
  };
  // The last one is stored as it is, not as content JSON, on both sides.
  index_all(corpus);

  // The questions cover stemming, prefixes (cof*, run*), CJK phrases and a single CJK character,
  // diacritic folding, and a question that matches nothing.
  const char* questions[] = {
      "Where does Alice live?", "coffee", "Berlin", "Paris café", "lives", "cof*", "run*", "She runs",
      "她住在哪里", "北京天气", "上海", "喝咖啡", "北", "marathon", "Acme", "favorite drink",
      "Tokyo or Shanghai", "Li Wei 北京", "xyzzy nothing", "resume naive",
  };
  auto compare_all = [&](int& nonempty, int& several) {
    for (const char* question : questions) {
      const std::string match = fts_match_text(question);
      SCOPED_TRACE(std::string(question) + " -> " + match);
      ASSERT_FALSE(match.empty());
      const auto expected = sqlite.search(match, 10);
      std::vector<FullTextHit> got;
      ASSERT_TRUE(pool->read([&](Connection& conn) -> Status {
        auto hits = search_full_text(conn, match, 10);
        if (!hits) return fail(hits.error());
        got = std::move(*hits);
        return {};
      }));
      // Equal ids at every rank also check the tie order. The two scores come from separate
      // computations, so an expected score of 2.5 allows a gap of up to 2.5e-9.
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].memory_id, expected[i].memory_id) << "rank " << i;
        EXPECT_NEAR(got[i].score, expected[i].score, 1e-9 * std::abs(expected[i].score)) << "rank " << i;
      }
      // These counts ensure that the questions actually produce rankings rather than empty
      // results.
      nonempty += expected.empty() ? 0 : 1;
      several += expected.size() > 1 ? 1 : 0;
    }
  };
  int nonempty = 0, several = 0;
  compare_all(nonempty, several);
  // The table exercises ranking, not just matching.
  EXPECT_GE(nonempty, 17);
  EXPECT_GE(several, 8);

  // Re-indexed and removed documents change the counts, lengths and the
  // tie-break order alike on both sides.
  index_all({{"e02", text("Bob lives in Paris near the coffee shop")}, {"e04", text("no longer anything")}});
  sqlite.remove("z03");
  ASSERT_TRUE(pool->write([](Connection& conn) { return remove_document(conn, "z03"); }));
  // Removing an id that was never indexed must succeed, not fail.
  ASSERT_TRUE(pool->write([](Connection& conn) { return remove_document(conn, "never indexed"); }));
  // The second pass only compares the two sides; the thresholds are not rechecked.
  nonempty = several = 0;
  compare_all(nonempty, several);
}

TEST(PgFullText, QueryFormsAndTokens) {
  // The tokenizer is the index's own: stems, folds case and diacritics, and
  // reads a prefix query's last word as typed.
  auto tokens = value_or_fail(fts_tokens("Running CAFÉS naïve 北京", FtsTokenize::Document));
  // Document mode keeps 北京 as one token rather than splitting it by character.
  EXPECT_EQ(tokens, (std::vector<std::string>{"run", "cafe", "naiv", "北京"}));

  NERIVO_PG_SERVER(server);
  auto conn = value_or_fail(Connection::open(server->url(), {}));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(ensure_schema(*conn));
  // Both documents hold the same words in a different order, so only a phrase query can tell them
  // apart.
  ASSERT_TRUE(index_document(*conn, "m1", "new york pizza"));
  ASSERT_TRUE(index_document(*conn, "m2", "york new pizza"));
  // A quoted string of several words is a phrase: its words in order.
  auto phrase = value_or_fail(search_full_text(*conn, "\"new york\"", 10));
  ASSERT_EQ(phrase.size(), 1u);
  EXPECT_EQ(phrase[0].memory_id, "m1");
  // A quoted phrase followed by * reads its last word as a prefix, so "new yo" still matches only
  // m1.
  EXPECT_EQ(value_or_fail(search_full_text(*conn, "\"new yo\"*", 10)).size(), 1u);
  // An empty match string and a limit of 0 each give an empty list, not an error.
  EXPECT_TRUE(value_or_fail(search_full_text(*conn, "", 10)).empty());
  EXPECT_TRUE(value_or_fail(search_full_text(*conn, "\"pizza\"", 0)).empty());
  // Accepted input is quoted terms of the form fts_match_text builds. A bare word, an unclosed
  // quote, AND between terms and a dangling OR are each refused as invalid input.
  for (const char* bad : {"pizza", "\"pizza", "\"a\" AND \"b\"", "\"a\"\"b\" OR"}) {
    auto refused = search_full_text(*conn, bad, 10);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::InvalidInput);
  }
}

}  // namespace
}  // namespace nerivo::pg
