#include "core/storage/full_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>

#include "core/retrieval/expansion_reads.h"
#include "core/retrieval/read_caches.h"
#include "core/storage/freshness.h"
#include "core/storage/sqlite_store_impl.h"
#include "core/util/text.h"
#include "tests/core/test_support/raw_db.h"
#include "tests/core/test_support/temp_dir.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo {
namespace {

TEST(FtsMatchTextTest, ContentWordsOrCjkBigramsAsStringsOred) {
  struct Case {
    const char* query;
    const char* match;
  } cases[] = {
      {"hello world", "\"hello\" OR \"world\""},
      // Operators are words, stop words and one-letter words drop out.
      {"  cats AND dogs OR NOT NEAR  ", "\"cats\" OR \"dogs\" OR \"near\""},
      {"NEAR(a, b)", "\"near\""},
      {"Where do I live now?", "\"live\""},
      {"What's Caroline's dog called?", "\"caroline\" OR \"dog\" OR \"called\""},
      {"cat*", "\"cat\"*"},
      {"*cat c*t", "\"cat\""},
      {"tea Tea TEA tea* tea", "\"tea\" OR \"tea\"*"},  // repeats once; a prefix is another word
      // CJK runs become bigrams; those of function characters and question
      // words drop out; a lone character searches as a prefix.
      {"我住在北京", "\"我住\" OR \"住在\" OR \"在北\" OR \"北京\""},
      {"你现在住在哪里？", "\"你现\" OR \"在住\" OR \"住在\""},
      {"猫", "\"猫\"*"},
      {"我的猫叫Pepper", "\"的猫\" OR \"猫叫\" OR \"pepper\""},
      {"a\u3000b", ""},
      {"!!! ??? ...", ""},
      {"the and of", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fts_match_text(c.query), c.match) << c.query;

  // Left-out words (a name asked about) are not searched, cut as the query is.
  const std::vector<std::string> names{"Caroline", "li-7", "李伟"};
  EXPECT_EQ(fts_match_text("What did CAROLINE paint?", names), "\"paint\"");
  EXPECT_EQ(fts_match_text("Did li-7 go?", names), "\"go\"");
  EXPECT_EQ(fts_match_text("李伟去哪了", names), "\"伟去\" OR \"去哪\"");
}

TEST(FtsMatchTextTest, IndexedTextSegmentsCjkAndSpellsOutFacts) {
  EXPECT_EQ(segment_cjk("I live in 北京市 now"), "I live in  北京 京市  now");
  EXPECT_EQ(segment_cjk("猫"), " 猫 ");
  EXPECT_EQ(segment_cjk("plain"), "plain");
  EXPECT_EQ(indexed_text(content::Fact{"User", "lives_in", "Paris"}), "User lives in Paris");
  EXPECT_EQ(indexed_text(content::Preference{"favourite_drink", "绿茶", 0.5f}), "favourite drink  绿茶 ");
  EXPECT_EQ(indexed_text(content::Text{"hello"}), "hello");
}

class SqliteSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test::value_or_fail(SqliteStore::open(dir_.file("db.sqlite")));
    ASSERT_TRUE(store_);
  }

  static MemoryRecord make(MemoryTier tier, MemContent content,
                           PrivacyLevel::Kind privacy = PrivacyLevel::Kind::Public) {
    MemoryRecord r;
    r.id = Uuid::new_v4();
    r.tier = tier;
    r.content = std::move(content);
    r.temporal.ingestion_time = r.temporal.last_accessed = now_utc();
    r.source.channel = "chat";
    r.salience.base_score = r.salience.effective_score = 0.5f;
    r.privacy.kind = privacy;
    return r;
  }
  Uuid add(MemoryTier tier, MemContent content,
           PrivacyLevel::Kind privacy = PrivacyLevel::Kind::Public) {
    MemoryRecord r = make(tier, std::move(content), privacy);
    EXPECT_TRUE(store_->insert_memory(r));
    return r.id;
  }
  Uuid text(std::string t, PrivacyLevel::Kind privacy = PrivacyLevel::Kind::Public) {
    return add(MemoryTier::Episodic, content::Text{std::move(t)}, privacy);
  }
  Uuid fact(std::string s, std::string p, std::string o) {
    return add(MemoryTier::Semantic, content::Fact{std::move(s), std::move(p), std::move(o)});
  }

  std::vector<std::pair<Uuid, double>> fts(std::string_view q, uint64_t limit) {
    auto r = test_only(*store_).search_fts(q, limit);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<std::pair<Uuid, double>>{};
  }

  // Counts full-text statements run from now on, over every connection.
  // Counts the statements run from now on whose SQL contains `needle`.
  std::shared_ptr<std::atomic<int>> count_statements(std::string needle) {
    counter_ = std::make_shared<Counter>();
    counter_->needle = std::move(needle);
    store_->for_each_connection_for_test([this](sqlite3* db) {
      sqlite3_trace_v2(
          db, SQLITE_TRACE_STMT,
          [](unsigned, void* ctx, void*, void* x) -> int {
            auto* counter = static_cast<Counter*>(ctx);
            if (std::string_view(static_cast<const char*>(x)).find(counter->needle) != std::string_view::npos)
              ++*counter->count;
            return 0;
          },
          counter_.get());
    });
    return counter_->count;
  }
  std::shared_ptr<std::atomic<int>> count_fts_statements() { return count_statements("memories_fts MATCH"); }

  test::TempDir dir_;
  // Before store_: the connections' trace hooks point into it until they close.
  struct Counter {
    std::string needle;
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  };
  std::shared_ptr<Counter> counter_;
  std::unique_ptr<SqliteStore> store_;
};

std::set<Uuid> ids_of(const auto& pairs) {
  std::set<Uuid> out;
  for (const auto& p : pairs) out.insert(p.first);
  return out;
}

TEST_F(SqliteSearchTest, FullTextFindsAnyContentWordStemmedAndChinese) {
  Uuid a = text("cats AND dogs");
  Uuid b = text("not near the category");
  Uuid c = text("Or whatever");
  Uuid home = text("我住在北京，很喜欢这里。");
  Uuid lives = fact("User", "lives_in", "Paris");
  EXPECT_EQ(ids_of(fts("AND", 10)), std::set<Uuid>{});             // a stop word
  EXPECT_EQ(ids_of(fts("NEAR dogs", 10)), (std::set<Uuid>{a, b}));  // any word
  EXPECT_EQ(ids_of(fts("whatever OR", 10)), std::set<Uuid>{c});
  EXPECT_EQ(ids_of(fts("cat*", 10)), (std::set<Uuid>{a, b}));       // cats, category
  EXPECT_EQ(ids_of(fts("cat", 10)), std::set<Uuid>{a});              // stemmed: cats
  EXPECT_EQ(ids_of(fts("Where does Ann live?", 10)), std::set<Uuid>{lives});
  EXPECT_EQ(ids_of(fts("北京", 10)), std::set<Uuid>{home});
  EXPECT_EQ(ids_of(fts("你住在哪个城市", 10)), std::set<Uuid>{home});
  EXPECT_TRUE(fts("{\"Text\"", 10).empty());  // the stored JSON is not searched

  auto count = count_fts_statements();
  EXPECT_TRUE(fts("?!*( )", 10).empty());
  EXPECT_TRUE(fts("cats", 0).empty());
  EXPECT_EQ(*count, 0);  // neither ran a statement
}

// The score is BM25's share of what the query's terms could give: in
// [0, 1], higher for more and rarer terms, and not relative to the others
// returned.
TEST_F(SqliteSearchTest, FullTextScoresAreBm25SharesOfTheQuery) {
  for (int i = 0; i < 20; ++i) text("filler number " + std::to_string(i));
  for (int i = 0; i < 3; ++i) text("the weather is nice " + std::to_string(i));
  Uuid only = text("solitary walrus");
  auto one = fts("walrus", 5);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].first, only);
  EXPECT_GT(one[0].second, 0.5);
  EXPECT_LE(one[0].second, 1.0);

  Uuid best = text("heron heron heron");
  Uuid mid = text("heron in a lake with some reeds");
  Uuid worst = text("heron and a very long sentence about rivers, lakes, bridges, boats and more");
  auto three = fts("heron", 5);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].first, best);
  EXPECT_EQ(three[1].first, mid);
  EXPECT_EQ(three[2].first, worst);
  EXPECT_GT(three[0].second, three[1].second);
  EXPECT_GT(three[1].second, three[2].second);
  EXPECT_GT(three[2].second, 0.0);
  EXPECT_EQ(fts("heron", 2)[1].second, three[1].second);  // not relative to the rows kept

  // Both terms beat one of them; the rarer one beats the common one.
  Uuid both = text("walrus weather");
  auto two = fts("walrus weather", 30);
  ASSERT_GE(two.size(), 3u);
  EXPECT_EQ(two[0].first, both);
  EXPECT_EQ(two[1].first, only);
}

// Every memory is searched, whatever its privacy.
TEST_F(SqliteSearchTest, FullTextSearchesPrivateMemoriesToo) {
  std::set<Uuid> all;
  for (int i = 0; i < 4; ++i) all.insert(text("zebra zebra " + std::to_string(i), PrivacyLevel::Kind::Private));
  all.insert(text("zebra crossing", PrivacyLevel::Kind::Shared));
  all.insert(text("zebra in the zoo"));
  auto count = count_fts_statements();
  EXPECT_EQ(ids_of(fts("zebra", UINT64_MAX)), all);
  EXPECT_EQ(fts("zebra", 3).size(), 3u);
  EXPECT_EQ(*count, 2);  // one statement per search
}

TEST_F(SqliteSearchTest, SupersededAmongPairsEachTargetWithItsNewerStatement) {
  Uuid old_home = text("I live in Lisbon.");
  Uuid new_home = text("I moved to Porto.");
  Uuid other = text("unrelated");
  ASSERT_TRUE(store_->insert_link(new_home, MemLink{old_home, LinkRelation::Supersedes, 1.0f}));
  ASSERT_TRUE(store_->insert_link(other, MemLink{new_home, LinkRelation::RelatedTo, 1.0f}));
  const std::vector<Uuid> asked{old_home, new_home, other, Uuid::new_v4()};
  EXPECT_EQ(test::value_or_fail(store_->superseded_among(asked)),
            (std::vector<std::pair<Uuid, Uuid>>{{old_home, new_home}}));
  EXPECT_TRUE(test::value_or_fail(store_->superseded_among({})).empty());

  // Retrieval's copy of every Supersedes link answers alike, and is read
  // once while the stamp stays: asked again, nothing reads the links.
  Freshness freshness(*store_);
  SupersedesCache copy;
  auto among_copy = [&](std::span<const Uuid> ids) {
    return test::value_or_fail(copy.among(*store_, test::value_or_fail(freshness.stamp()), ids));
  };
  EXPECT_EQ(among_copy(asked), (std::vector<std::pair<Uuid, Uuid>>{{old_home, new_home}}));
  auto reads = count_statements("FROM links");
  EXPECT_EQ(among_copy(asked), (std::vector<std::pair<Uuid, Uuid>>{{old_home, new_home}}));
  EXPECT_EQ(*reads, 0);
  // A link another connection commits is seen at once; each replaced
  // statement lists what replaced it in the order the links were written.
  Uuid newest = text("I moved to Faro.");
  {
    test::RawDb raw(dir_.file("db.sqlite"));
    raw.exec("INSERT INTO links VALUES ('" + newest.to_string() + "', '" + new_home.to_string() +
             "', 'supersedes', 1.0), ('" + newest.to_string() + "', '" + old_home.to_string() +
             "', 'supersedes', 1.0)");
  }
  EXPECT_EQ(test::value_or_fail(store_->superseded_among(asked)),
            (std::vector<std::pair<Uuid, Uuid>>{{old_home, new_home}, {old_home, newest}, {new_home, newest}}));
  EXPECT_EQ(among_copy(asked),
            (std::vector<std::pair<Uuid, Uuid>>{{old_home, new_home}, {old_home, newest}, {new_home, newest}}));
  // Inside a transaction its own links count; rolled back, they are gone.
  Status rolled_back = store_->write_transaction([&](Storage& tx) -> Status {
    if (auto st = tx.insert_link(other, MemLink{new_home, LinkRelation::Supersedes, 1.0f}); !st) return st;
    EXPECT_EQ(test::value_or_fail(tx.superseded_among(std::vector<Uuid>{new_home})),
              (std::vector<std::pair<Uuid, Uuid>>{{new_home, newest}, {new_home, other}}));
    return storage_error("undone");
  });
  EXPECT_FALSE(rolled_back);
  EXPECT_EQ(test::value_or_fail(store_->superseded_among(std::vector<Uuid>{new_home})),
            (std::vector<std::pair<Uuid, Uuid>>{{new_home, newest}}));
}

TEST(LikePatternTest, CutsAtTheLimitBeforeACharacter) {
  struct Case {
    std::string term;
    size_t max;
    std::string pattern;
  } cases[] = {
      {"Tea", 50, "%tea%"},
      {"abcdef", 8, "%abcdef%"},  // exactly at the limit
      {"abcdefg", 8, "%abcdef%"},
      {"abcdÉf", 8, "%abcdé%"},
      {"abcdeÉ", 8, "%abcde%"},  // é (2 bytes) would end one byte past it
      {"茶茶茶", 8, "%茶茶%"},
      {"茶茶茶", 7, "%茶%"},
      {"x", 2, "%%"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sqlite::like_pattern(c.term, c.max), c.pattern) << c.term << " " << c.max;
}

// SQLite refuses LIKE patterns longer than its limit (50,000 bytes unless
// built otherwise). Terms at and past it, from a query or from a stored
// fact, find what they name instead of failing.
std::set<Uuid> record_ids(const RecordList& records) {
  std::set<Uuid> out;
  for (const auto& r : records) out.insert(r->id);
  return out;
}

TEST_F(SqliteSearchTest, TermsAtAndPastThePatternLimitStillMatch) {
  const std::string at_limit(49'998, 'a');                        // pattern of 50,000 bytes
  const std::string past_limit = std::string(49'997, 'b') + "é" + std::string(10'000, 'c');
  Uuid at_fact = fact("User", "likes", at_limit);
  Uuid past_fact = fact("User", "likes", past_limit);
  Uuid at_pref = add(MemoryTier::Semantic, content::Preference{at_limit, "v", 1.0f});
  Uuid at_text = text(at_limit);
  Uuid past_text = text(past_limit);

  for (const auto& [term, expected] :
       std::vector<std::pair<std::string, Uuid>>{{at_limit, at_fact}, {past_limit, past_fact}}) {
    auto one = test_only(*store_).find_facts_by_entity(term);
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(record_ids(*one), std::set<Uuid>{expected});
    std::vector<std::string> terms = {term, "zzz"};
    auto many = store_->find_facts_by_entities(terms);
    ASSERT_TRUE(many) << many.error().message();
    EXPECT_EQ(record_ids(*many), std::set<Uuid>{expected});
  }
  for (const std::string& key : {at_limit, at_limit + "zz"}) {
    // Past the limit the part that fits decides.
    auto prefs = test_only(*store_).find_preferences_by_key(key);
    ASSERT_TRUE(prefs) << prefs.error().message();
    EXPECT_EQ(record_ids(*prefs), std::set<Uuid>{at_pref});
  }

  std::vector<std::string> keywords = {at_limit, past_limit};
  auto hits = store_->search_keywords(keywords, 10);
  ASSERT_TRUE(hits) << hits.error().message();
  std::set<Uuid> hit_ids;
  for (const auto& [id, json] : *hits) hit_ids.insert(id);
  EXPECT_EQ(hit_ids, (std::set<Uuid>{at_text, past_text}));
}

TEST_F(SqliteSearchTest, KeywordsMatchLowerCasedEpisodicContent) {
  Uuid paris = text("We flew to PARIS in May");
  Uuid rome = text("Rome was hot");
  fact("User", "lives_in", "Paris");  // semantic: never a keyword hit
  text("nothing here");

  auto run = [&](std::vector<std::string> terms, uint64_t limit) {
    auto r = store_->search_keywords(terms, limit);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<std::pair<Uuid, std::string>>{};
  };
  EXPECT_EQ(ids_of(run({"Paris"}, 10)), std::set<Uuid>{paris});
  EXPECT_EQ(ids_of(run({"paris", "rome"}, 10)), (std::set<Uuid>{paris, rome}));
  EXPECT_EQ(ids_of(run({"r%me"}, 10)), std::set<Uuid>{rome});  // "%" is a wildcard
  EXPECT_EQ(run({"paris", "rome"}, 1).size(), 1u);
  EXPECT_TRUE(run({"paris"}, 0).empty());
  EXPECT_EQ(run({"paris", "rome"}, UINT64_MAX).size(), 2u);
  EXPECT_TRUE(run({}, 10).empty());
  auto hit = run({"rome"}, 10);
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_NE(hit[0].second.find("Rome was hot"), std::string::npos);  // the content JSON
}

TEST_F(SqliteSearchTest, FactsByEntitiesAndPreferencesByKey) {
  Uuid alice = fact("Alice", "works_at", "Acme");
  Uuid bob = fact("User", "knows", "Bob Stone");
  fact("Carol", "likes", "tea");
  text("Alice and Bob");  // episodic: not a fact
  Uuid coffee = add(MemoryTier::Semantic, content::Preference{"Coffee Style", "black", 0.9f});
  add(MemoryTier::Semantic, content::Preference{"tea", "green", 0.9f});

  auto facts = store_->find_facts_by_entities(std::vector<std::string>{"ALICE", "stone"});
  ASSERT_TRUE(facts) << facts.error().message();
  std::set<Uuid> got;
  for (const auto& r : *facts) got.insert(r->id);
  EXPECT_EQ(got, (std::set<Uuid>{alice, bob}));
  auto none = store_->find_facts_by_entities(std::vector<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto prefs = test_only(*store_).find_preferences_by_key("coffee");
  ASSERT_TRUE(prefs) << prefs.error().message();
  ASSERT_EQ(prefs->size(), 1u);
  EXPECT_EQ(prefs->at(0)->id, coffee);
  auto whole_query = test_only(*store_).find_preferences_by_key("what coffee style do i like");
  ASSERT_TRUE(whole_query);
  EXPECT_TRUE(whole_query->empty());  // the key must contain the whole text
}

// What a new statement supersedes: only the owner's facts of a stated
// (subject, predicate), compared in lower case, that nothing supersedes yet;
// every other row near that key is one a wrong restriction would let in or
// leave out.
TEST_F(SqliteSearchTest, CurrentFactsAreTheOwnersUnsupersededFactsOfTheStatedKeys) {
  const Uuid ann = Uuid::new_v4(), ben = Uuid::new_v4();
  const Timestamp t0 = now_utc();
  int serial = 0;
  auto owned = [&](std::optional<Uuid> owner, std::string s, std::string p, std::string o,
                   MemoryTier tier = MemoryTier::Semantic) {
    MemoryRecord r = make(tier, content::Fact{std::move(s), std::move(p), std::move(o)});
    r.source.identity_id = owner;
    r.temporal.ingestion_time = r.temporal.last_accessed = t0 + std::chrono::seconds(++serial);
    r.salience.base_score = 0.1f * static_cast<float>(serial % 10);
    EXPECT_TRUE(store_->insert_memory(r));
    return r.id;
  };
  const Uuid ann_paris = owned(ann, "User", "lives_in", "Paris");
  const Uuid ann_rome = owned(ann, "user", "LIVES_IN", "Rome");          // case differs
  const Uuid ann_old = owned(ann, "User", "lives_in", "Oslo");
  ASSERT_TRUE(store_->insert_link(ann_rome, MemLink{ann_old, LinkRelation::Supersedes, 1.0f}));
  owned(ann, "User", "likes", "tea");                                     // other predicate
  owned(ann, "Bob", "lives_in", "Paris");                                 // other subject
  owned(ann, "Paris", "lives_in", "User");                                // subject as object
  owned(ben, "User", "lives_in", "Lima");                                 // other owner
  const Uuid quito = owned(std::nullopt, "User", "lives_in", "Quito");    // shared
  owned(ann, "User", "lives_in", "Kyiv", MemoryTier::Episodic);           // not Semantic
  const Uuid ann_wife_city = owned(ann, "Émilie", "Lives_In", "Nice");    // non-ASCII subject
  // A link of another relation does not make a fact superseded.
  ASSERT_TRUE(store_->insert_link(ann_paris, MemLink{ann_rome, LinkRelation::RelatedTo, 1.0f}));

  struct Case {
    std::vector<FactKey> keys;
    std::optional<Uuid> owner;
    std::vector<Uuid> want;  // newest first
  };
  const std::optional<Uuid> shared;
  const Case cases[] = {
      {{{"USER", "Lives_In"}}, ann, {ann_rome, ann_paris}},
      {{{"User", "lives_in"}, {"émilie", "lives_in"}}, ann, {ann_wife_city, ann_rome, ann_paris}},
      {{{"User", "lives_in"}}, shared, {quito}},
      {{{"User", "works_at"}}, ann, {}},
      {{}, ann, {}},
  };
  for (const Case& c : cases) {
    auto found = store_->find_current_facts(c.keys, c.owner);
    ASSERT_TRUE(found) << found.error().message();
    std::vector<Uuid> got;
    for (const StoredFact& f : *found) {
      got.push_back(f.id);
      EXPECT_FALSE(f.superseded);
      EXPECT_EQ(f.owner, c.owner);
      auto full = store_->get_memory(f.id);
      ASSERT_TRUE(full && *full);
      EXPECT_EQ(f.fact, std::get<content::Fact>((*full)->content));
      EXPECT_EQ(f.salience, (*full)->salience);
    }
    EXPECT_EQ(got, c.want);
  }
}

// search_fts reads memories on the reader it holds: with every other reader
// taken it must still finish instead of waiting for itself.
TEST_F(SqliteSearchTest, FullTextNeverWaitsWhileOtherReadersAreBusy) {
  std::vector<Uuid> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(text("kingfisher " + std::to_string(i)));
  // Drop the cached records so that the search has to read rows.
  auto reopened = SqliteStore::open(dir_.file("db.sqlite"));
  ASSERT_TRUE(reopened);
  store_ = std::move(*reopened);

  std::vector<sqlite::ConnectionLease> held;
  for (size_t i = 0; i + 1 < SqliteStore::kReaderCount; ++i) held.push_back(store_->acquire_reader());
  EXPECT_EQ(fts("kingfisher", 10).size(), 5u);
}

// The keyword search as one SQL statement, the way the store once ran it:
// the answer search_keywords must keep giving.
std::vector<std::string> keyword_oracle(test::RawDb& raw, const std::vector<std::string>& terms,
                                        uint64_t limit) {
  std::string sql = "SELECT id FROM memories WHERE tier = 'episodic' AND (";
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) sql += " OR ";
    std::string quoted;
    for (char c : sqlite::like_pattern(terms[i], 50'000)) {
      quoted += c;
      if (c == '\'') quoted += '\'';
    }
    sql += "LOWER(content_json) LIKE '" + quoted + "'";
  }
  sql += ") ORDER BY created_at DESC LIMIT " + std::to_string(limit);
  return raw.column(sql);
}

TEST_F(SqliteSearchTest, KeywordSearchGivesWhatTheLikeQueryGives) {
  // One batch: every row shares one created_at, so the order of ties counts too.
  std::vector<MemoryRecord> batch;
  for (const char* t : {"We flew to PARIS in May", "paris again", "lives in Lyon", "lives_in Lyon",
                        "100% sure", "Café ÉTÉ à Paris", "ÉTÉ", "我住在巴黎", "tab\there \"quoted\"",
                        "back\\slash", "Rome was hot", "rOmE", "nothing here", "x_y", "xzy",
                        "PARIS PARIS", "Straße", "STRASSE"})
    batch.push_back(make(MemoryTier::Episodic, content::Text{t}));
  batch.push_back(make(MemoryTier::Semantic, content::Fact{"User", "lives_in", "Paris"}));
  ASSERT_TRUE(store_->insert_memories(batch));
  Uuid paris_later = text("Paris, later");  // newer than the batch
  // A row whose content is not text matches through its text form and counts
  // against the limit, but is not returned.
  Uuid odd = text("placeholder 12345");
  test::RawDb raw(dir_.file("db.sqlite"));
  raw.exec("UPDATE memories SET content_json = X'3132333435' WHERE id = '" + odd.to_string() + "'");

  const std::vector<std::vector<std::string>> term_sets = {
      {"paris"}, {"PARIS", "rome"}, {"lives_in"}, {"lives in"}, {"x_y"}, {"r%me"}, {"100%"},
      {"été"}, {"ÉTÉ"}, {"é"}, {"巴黎"}, {"\"quoted\""}, {"\\"}, {"\t"}, {"straße"}, {"234"},
      {"zzz", "nothing"}, {"text"}, {"'"}};
  auto compare = [&](const std::vector<std::string>& terms, uint64_t limit) {
    auto got = store_->search_keywords(terms, limit);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> ids;
    for (const auto& [id, json] : *got) ids.push_back(id.to_string());
    std::vector<std::string> expected = keyword_oracle(raw, terms, limit);
    std::erase(expected, odd.to_string());
    EXPECT_EQ(ids, expected) << terms[0] << " limit " << limit;
  };
  // Twice: the second round is answered from the store's cache.
  for (int round = 0; round < 2; ++round)
    for (const auto& terms : term_sets)
      for (uint64_t limit : {1u, 2u, 3u, 100u}) compare(terms, limit);

  // A write through this store, then one through another, changes the answer.
  text("PARIS newest");
  compare({"rome", "paris"}, 3);
  {
    auto other = test::value_or_fail(SqliteStore::open(dir_.file("db.sqlite")));
    ASSERT_TRUE(other);
    ASSERT_TRUE(test_only(*other).archive_memory(paris_later));
  }
  compare({"rome", "paris"}, 3);
}

// Retrieval's expansion reads over this store's walk of the semantic tier
// (filtered by its SQL function, or whole for the copy it keeps).
TEST_F(SqliteSearchTest, ExpansionReadAnswersTheFactAndPreferenceLookUps) {
  Freshness freshness(*store_);
  ExpansionReads reads;
  // One batch: rows tie on created_at, so the order of ties counts too.
  std::vector<MemoryRecord> batch;
  batch.push_back(make(MemoryTier::Semantic, content::Fact{"Alice", "works_at", "Acme"}));
  batch.push_back(make(MemoryTier::Semantic, content::Fact{"User", "knows", "ALICE Stone"}));
  batch.push_back(make(MemoryTier::Semantic, content::Preference{"alice", "tea", 0.5f}));
  batch.push_back(make(MemoryTier::Semantic, content::Fact{"Élise", "knows", "Alice"}));
  batch.push_back(make(MemoryTier::Semantic, content::Preference{"coffee style", "black", 0.5f}));
  batch.push_back(make(MemoryTier::Semantic, content::Fact{"Bob", "likes", "x_y"}));
  batch.push_back(make(MemoryTier::Semantic, content::Preference{"Coffee", "flat white", 0.5f}));
  batch.push_back(make(MemoryTier::Episodic, content::Text{"Alice"}));
  ASSERT_TRUE(store_->insert_memories(batch));
  fact("Bob", "fears", "malice");

  auto render = [](const FactTexts& f) {
    return f.subject + "|" + f.predicate + "|" + f.object + "|" + f.lower_subject + "|" + f.lower_object;
  };
  // The answers of the look-ups one at a time: what one read must give.
  auto expected_facts = [&](std::string_view term) {
    std::vector<std::string> out;
    auto records = test_only(*store_).find_facts_by_entity(term);
    EXPECT_TRUE(records) << records.error().message();
    for (const SharedRecord& r : records ? *records : RecordList{})
      if (const auto* f = std::get_if<content::Fact>(&r->content))
        out.push_back(render({f->subject, f->predicate, f->object, to_lower(f->subject), to_lower(f->object)}));
    return out;
  };
  auto expected_preferences = [&](std::string_view term) {
    std::vector<std::pair<std::string, std::string>> out;
    auto records = test_only(*store_).find_preferences_by_key(term);
    EXPECT_TRUE(records) << records.error().message();
    for (const SharedRecord& r : records ? *records : RecordList{})
      if (const auto* p = std::get_if<content::Preference>(&r->content)) out.emplace_back(p->key, p->value);
    return out;
  };
  auto read = [&](std::vector<std::string> terms, std::string_view preference_term) {
    auto stamp = test::value_or_fail(freshness.stamp());
    auto got = reads.read(*store_, stamp, terms, preference_term);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : ExpansionRead{};
  };
  auto rendered = [&](const SharedFactTexts& facts) {
    std::vector<std::string> out;
    for (const FactTexts& f : *facts) out.push_back(render(f));
    return out;
  };

  const std::vector<std::string> terms = {"Alice", "ÉLISE", "stone", "x_y", "xzy", "nobody", "ALICE"};
  // From the second term on every fact term is cached, so only the
  // preference look-up can make the read walk: terms as long as the longest
  // key, one longer, and wildcards that let a long pattern match a short key.
  for (std::string_view preference_term :
       {"coffee", "alice", "", "coffee style please", "COFFEE STYLE", "coffee_style", "c%e", "coffee style_",
        "cof%fee style please"}) {
    auto got = read(terms, preference_term);
    ASSERT_EQ(got.facts.size(), terms.size());
    for (size_t i = 0; i < terms.size(); ++i)
      EXPECT_EQ(rendered(got.facts[i]), expected_facts(terms[i])) << terms[i];
    EXPECT_EQ(got.preferences, expected_preferences(preference_term)) << preference_term;
  }
  // The tier was walked more than once at this epoch, so new terms are now
  // answered from its copy in memory, with no walk in SQL.
  auto walks = count_statements("nerivo_expansion_match");
  const std::vector<std::string> fresh = {"bob", "MALICE", "é", "ston", "a_i", "acme", "%", "zzz"};
  for (std::string_view preference_term : {"coffee", "COFFEE_", ""}) {
    auto got = read(fresh, preference_term);
    ASSERT_EQ(got.facts.size(), fresh.size());
    for (size_t i = 0; i < fresh.size(); ++i)
      EXPECT_EQ(rendered(got.facts[i]), expected_facts(fresh[i])) << fresh[i];
    EXPECT_EQ(got.preferences, expected_preferences(preference_term)) << preference_term;
  }
  EXPECT_EQ(*walks, 0);
  EXPECT_EQ(read({"alice"}, "").facts[0]->size(), 4u);  // Bob's "malice" too; not the preference

  // Answered from the cache while nothing is written...
  auto first = read({"alice"}, "");
  auto again = read({"ALICE"}, "");
  EXPECT_EQ(first.facts[0].get(), again.facts[0].get());
  // ...and read anew after a write through this store (which the engine
  // marks as one) or through another.
  fact("Alicia", "likes", "jazz");
  freshness.note_write();
  EXPECT_EQ(read({"alice"}, "").facts[0]->size(), 4u);
  fact("Alice", "likes", "jazz");
  freshness.note_write();
  EXPECT_EQ(read({"alice"}, "").facts[0]->size(), 5u);
  {
    auto other = test::value_or_fail(SqliteStore::open(dir_.file("db.sqlite")));
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->insert_memory(make(MemoryTier::Semantic, content::Fact{"Al", "knows", "Alice B"})));
  }
  EXPECT_EQ(rendered(read({"alice"}, "").facts[0]), expected_facts("alice"));
  EXPECT_EQ(read({"alice"}, "").facts[0]->size(), 6u);

  // A key longer than any before, written by another store, is found by a
  // read whose terms are all cached.
  EXPECT_TRUE(read({"alice"}, "coffee style please").preferences.empty());
  {
    auto other = test::value_or_fail(SqliteStore::open(dir_.file("db.sqlite")));
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->insert_memory(make(MemoryTier::Semantic, content::Preference{"coffee style please", "oat", 0.5f})));
  }
  EXPECT_EQ(read({"alice"}, "coffee style please").preferences,
            (std::vector<std::pair<std::string, std::string>>{{"coffee style please", "oat"}}));
}

}  // namespace
}  // namespace nerivo
