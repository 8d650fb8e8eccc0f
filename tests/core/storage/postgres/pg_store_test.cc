// The PostgreSQL store against the SQLite store: the same writes on both,
// then every read compared (same rows, same order), and what only several
// hosts sharing one database can show (the change stamp, the change logs,
// write transactions).
#include "core/storage/postgres/pg_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/model/memory_row.h"
#include "core/retrieval/expansion_reads.h"
#include "core/storage/freshness.h"
#include "core/storage/sqlite_store.h"
#include "core/util/time.h"
#include "tests/core/test_support/pg_server.h"
#include "tests/core/test_support/temp_dir.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo::pg {
namespace {

using test::value_or_fail;

// Dereferences the parse result without checking it, so every literal passed here must be valid
// RFC 3339 text.
Timestamp at(const char* text) { return *parse_rfc3339(text); }

// Builds a record with a fresh random id, the given tier and content, ingestion and last-accessed
// times both set to `ingested`, and channel "telegram", which the channel listing below relies on.
// It sets no owner, content hash or embedding; callers add those where a test needs them.
MemoryRecord make_record(MemContent content, MemoryTier tier, const char* ingested) {
  MemoryRecord r;
  r.id = Uuid::new_v4();
  r.tier = tier;
  r.content = std::move(content);
  r.temporal.ingestion_time = at(ingested);
  r.temporal.last_accessed = at(ingested);
  r.source.channel = "telegram";
  r.salience = {0.5f, 0.1f, 0.0f, 1.0f, 0.5f};
  return r;
}

// Keeps the list's order, so two lists compare equal only when they hold the same ids in the same
// order.
std::vector<Uuid> ids_of(const RecordList& list) {
  std::vector<Uuid> out;
  for (const auto& r : list) out.push_back(r->id);
  return out;
}

// For search results, which pair each id with a score: drops the score and keeps the order, so
// result orders can be compared on their own.
template <class T>
std::vector<Uuid> first_ids(const std::vector<std::pair<Uuid, T>>& list) {
  std::vector<Uuid> out;
  for (const auto& [id, _] : list) out.push_back(id);
  return out;
}

// Both stores, written alike.
struct Pair {
  // Declared before the stores, so it is destroyed after them: both stores are closed before the
  // directory holding the SQLite file and the export files is removed.
  test::TempDir dir;
  std::unique_ptr<Storage> sqlite;
  std::unique_ptr<Storage> postgres;
};

// Each test first starts a server with NERIVO_PG_SERVER, then calls open() to get an empty SQLite
// store and an empty PostgreSQL store, and writes to both through both().
class PostgresStoreTest : public ::testing::Test {
 protected:
  // The PostgreSQL store gets a fresh database each time. Its URL is kept in url_ so a test can
  // open a second store or a plain connection on the same database.
  void open(test::PgServer* server) {
    pair_.sqlite = value_or_fail(open_sqlite_store((pair_.dir.path() / "m.db").string()));
    url_ = server->fresh_database();
    pair_.postgres = value_or_fail(open_postgres_store(url_));
  }
  // Runs `write` on both stores; both must succeed.
  void both(const std::function<Status(Storage&)>& write) {
    // SQLite is written first. An ASSERT inside this helper returns only from the helper, so after
    // a SQLite failure the PostgreSQL write is skipped, but the test body goes on.
    ASSERT_TRUE(write(*pair_.sqlite).has_value());
    auto st = write(*pair_.postgres);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // Accessors used by the read comparisons, so each read is written once and run on both stores.
  Storage& sqlite() { return *pair_.sqlite; }
  Storage& postgres() { return *pair_.postgres; }

  Pair pair_;
  std::string url_;
};

// Writes the same person, memories and links to both stores. It then checks that every listing,
// search, filter and count returns the same rows in the same order on both.
TEST_F(PostgresStoreTest, ReadsAgreeWithTheSqliteStore) {
  NERIVO_PG_SERVER(server);
  open(server);

  // Alice has one telegram identity with id "42", which find_person_by_channel looks up later. She
  // becomes the owner of records[5] and records[9].
  Person alice;
  alice.id = Uuid::new_v4();
  alice.display_name = "Alice";
  alice.first_seen = alice.last_seen = at("2024-05-01T10:00:00Z");
  alice.identities.push_back({"telegram", "42", std::string("alice"), std::nullopt});
  both([&](Storage& s) { return s.insert_person(alice); });

  std::vector<MemoryRecord> records;
  // Appends an episodic text record. The texts below cover case folding (Berlin/BERLIN), CJK text,
  // the LIKE specials % and _ plus a backslash, an accented word, and a word repeated for ranking.
  auto text = [&](std::string t, const char* when) {
    records.push_back(make_record(content::Text{std::move(t)}, MemoryTier::Episodic, when));
  };
  text("I moved to Berlin last spring", "2024-05-01T10:00:01Z");
  text("My sister lives in BERLIN too", "2024-05-01T10:00:02Z");
  text("我住在北京，喜欢喝茶", "2024-05-01T10:00:03Z");
  text("100% sure the path is C:\\temp_dir", "2024-05-01T10:00:04Z");
  // Shares its ingestion time with records[3], so the order of those two rows is settled only by
  // the stores' tie-breaks.
  text("Café au lait every morning", "2024-05-01T10:00:04Z");  // same ingestion time
  text("berlin berlin berlin", "2024-05-01T10:00:05Z");
  records.back().source.identity_id = alice.id;
  // Metadata values are JSON text: a string, an integer and a boolean here, and a string plus a
  // float 1.0 on records[0]. The filters below test how each backend compares across these types.
  records.back().metadata = {{"team", "\"blue\""}, {"n", "1"}, {"flag", "true"}};
  records[0].metadata = {{"team", "\"red\""}, {"n", "1.0"}};
  // Only records[1] and records[2] carry embeddings, so the vector change log checked at the end
  // has exactly these two.
  records[1].embedding = std::make_shared<const Embedding>(Embedding{0.1f, 0.2f, 0.3f});
  records[2].embedding = std::make_shared<const Embedding>(Embedding{0.3f, 0.2f, 0.1f});
  // Facts whose subjects differ in case from the lookup terms ("ALICE", "alice"), plus an accented
  // object, for the entity and current-fact lookups.
  records.push_back(make_record(content::Fact{"Alice", "lives_in", "Berlin"}, MemoryTier::Semantic,
                                "2024-05-01T10:00:06Z"));
  records.push_back(make_record(content::Fact{"Bob", "works_at", "Café Müller"}, MemoryTier::Semantic,
                                "2024-05-01T10:00:07Z"));
  records.push_back(make_record(content::Preference{"Drink", "tea", 0.8f}, MemoryTier::Semantic,
                                "2024-05-01T10:00:08Z"));
  // Has the same ingestion time as the preference before it, and is owned by Alice. Alice
  // therefore owns records[5] and records[9], and the other eight rows have no owner.
  records.push_back(make_record(content::Fact{"alice", "likes", "tea"}, MemoryTier::Semantic,
                                "2024-05-01T10:00:08Z"));
  records.back().source.identity_id = alice.id;
  // Hashes are unique, taken from each id's first eight characters, except records[3] and
  // records[4]. Those two share one, so find_by_content_hash_of must choose between two rows the
  // same way on both stores.
  for (auto& r : records) r.content_hash = "h-" + r.id.to_string().substr(0, 8);
  records[3].content_hash = records[4].content_hash = "shared-hash";

  // Half one by one (each its own created_at), half in one batch (equal
  // created_at: the tie-breaks decide).
  const size_t half = records.size() / 2;
  // With 10 records, half is 5. Records 0 to 4 go in one call each and records 5 to 9 in one
  // batch, so both the per-row and the shared created_at orderings are tested.
  for (size_t i = 0; i < half; ++i) both([&](Storage& s) { return s.insert_memory(records[i]); });
  both([&](Storage& s) {
    auto n = s.insert_memories(std::span(records).subspan(half));
    return n ? Status{} : fail(n.error());
  });
  // records[6] supersedes records[9]; superseded_among(records[9]) checks this later.
  both([&](Storage& s) { return s.insert_link(records[6].id, {records[9].id, LinkRelation::Supersedes, 0.9f}); });
  // records[6] is caused by records[0]; list_derived(records[0]) checks this later.
  both([&](Storage& s) { return s.insert_link(records[6].id, {records[0].id, LinkRelation::CausedBy, 1.0f}); });

  // `read` is generic, so one helper covers every RecordList read. Ids are compared as whole
  // ordered lists. Content JSON is compared position by position, up to the shorter length, so a
  // size mismatch is reported once and not as an out-of-range access.
  auto same_records = [&](const char* what, auto read) {
    auto a = read(sqlite());
    auto b = read(postgres());
    ASSERT_TRUE(a.has_value()) << what;
    ASSERT_TRUE(b.has_value()) << what << ": " << b.error().message();
    EXPECT_EQ(ids_of(*a), ids_of(*b)) << what;
    for (size_t i = 0; i < std::min(a->size(), b->size()); ++i)
      EXPECT_EQ(encode_memory_row(*(*a)[i]).content_json, encode_memory_row(*(*b)[i]).content_json) << what;
  };
  // Limit 2 cuts inside groups with equal times, so it fails unless both stores break ties the
  // same way. The final flag of list_visible_by_tier switches to ingestion order.
  for (MemoryTier tier : {MemoryTier::Episodic, MemoryTier::Semantic}) {
    same_records("list_by_tier", [&](Storage& s) { return s.list_by_tier(tier, 100); });
    same_records("list_by_tier limit 2", [&](Storage& s) { return s.list_by_tier(tier, 2); });
    same_records("by ingestion", [&](Storage& s) { return s.list_by_tier_ordered_by_ingestion(tier, 100); });
    same_records("visible", [&](Storage& s) { return s.list_visible_by_tier(tier, alice.id, 100, false); });
    same_records("visible by ingestion", [&](Storage& s) { return s.list_visible_by_tier(tier, alice.id, 100, true); });
    same_records("without embedding", [&](Storage& s) { return s.list_by_tier_without_embedding(tier, 3, 1); });
  }
  // What a person may see: their own and the shared rows, never another's;
  // cap + 1 at most, the person's own first.
  for (const Uuid& person : {alice.id, Uuid::new_v4()}) {
    // Expected visible set: every unowned row plus the person's own. That is all 10 records for
    // Alice and the 8 unowned ones for a random person. Both sides are sorted, because only
    // membership is checked here.
    std::vector<Uuid> expected;
    for (const MemoryRecord& r : records)
      if (!r.source.identity_id || *r.source.identity_id == person) expected.push_back(r.id);
    std::ranges::sort(expected);
    for (Storage* s : {&sqlite(), &postgres()}) {
      auto ids = value_or_fail(s->list_visible_ids(person, 100));
      std::ranges::sort(ids);
      EXPECT_EQ(ids, expected);
      // Both stores return exactly two ids with a cap of 1, for either person. For Alice the first
      // id must be one of her own rows.
      auto capped = value_or_fail(s->list_visible_ids(person, 1));
      ASSERT_EQ(capped.size(), 2u);
      if (person == alice.id) {
        EXPECT_EQ(value_or_fail(s->get_memory(capped[0]))->source.identity_id, alice.id);
      }
    }
  }
  // make_record gives every row the telegram channel, so this lists all ten in the stores' order.
  same_records("channel", [&](Storage& s) { return s.list_by_channel("telegram", 100); });
  // Returns only records[5] and records[9], the two rows owned by Alice.
  same_records("identity", [&](Storage& s) { return s.list_by_identity(alice.id); });
  // The terms cover mixed case, an accent, a LIKE wildcard that must match only literally ("_o"),
  // a term that matches nothing, and a four-byte string with an embedded NUL. That last one is
  // built with an explicit length, so the NUL and the byte after it are kept.
  const std::vector<std::string> terms = {"ALICE", "café", "berlin", "_o", "nobody", std::string("bo\0x", 4)};
  for (const std::string& term : terms) {
    // Each term is looked up alone through a one-element span, and then all together below.
    same_records(("facts " + term).c_str(), [&](Storage& s) { return s.find_facts_by_entities(std::span(&term, 1)); });
  }
  same_records("facts (all terms)", [&](Storage& s) { return s.find_facts_by_entities(terms); });
  // Keys are (subject, predicate) pairs in a different case from the stored facts. The second and
  // third cases list the same keys in opposite order, one with Alice as owner, and results are
  // compared id by id and owner by owner in order.
  for (const auto& [keys, owner] :
       {std::pair{std::vector<FactKey>{{"ALICE", "Lives_In"}}, std::optional<Uuid>()},
        std::pair{std::vector<FactKey>{{"alice", "likes"}, {"bob", "works_at"}}, std::optional<Uuid>(alice.id)},
        std::pair{std::vector<FactKey>{{"bob", "works_at"}, {"alice", "likes"}}, std::optional<Uuid>()}}) {
    auto a = value_or_fail(sqlite().find_current_facts(keys, owner));
    auto b = value_or_fail(postgres().find_current_facts(keys, owner));
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].id, b[i].id);
      EXPECT_EQ(a[i].owner, b[i].owner);
    }
  }
  // Keyword lists include an uppercased path with a backslash, "100%", the prefix "caf" and a
  // two-word CJK-plus-English query. The visible variant is capped at 2 and scoped to Alice.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"berlin"}, {"C:\\TEMP"}, {"100%"}, {"caf"}, {"北京", "tea"}}) {
    auto a = value_or_fail(sqlite().search_keywords(words, 10));
    auto b = value_or_fail(postgres().search_keywords(words, 10));
    EXPECT_EQ(first_ids(a), first_ids(b)) << words[0];
    auto va = value_or_fail(sqlite().search_keywords_visible(words, 2, alice.id));
    auto vb = value_or_fail(postgres().search_keywords_visible(words, 2, alice.id));
    EXPECT_EQ(first_ids(va), first_ids(vb)) << words[0];
  }
  // Besides the ids, scores must agree to 1e-9, so both backends must compute the same ranking
  // values and not just the same order. The questions include an unaccented "cafe", a single CJK
  // character, words stored nowhere, and a trailing *.
  for (const char* question : {"Where does my sister live in Berlin?", "茶", "cafe", "morning coffee", "berl*"}) {
    auto a = value_or_fail(sqlite().search_full_text(question, 10, {}));
    auto b = value_or_fail(postgres().search_full_text(question, 10, {}));
    EXPECT_EQ(first_ids(a), first_ids(b)) << question;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) EXPECT_NEAR(a[i].second, b[i].second, 1e-9);
  }
  {
    // The subject "DRINK" differs in case from the stored preference subject "Drink", and exactly
    // one preference must come back. Each store gets its own ExpansionReads and Freshness, so the
    // PostgreSQL passes never reuse SQLite's copy.
    const std::vector<std::string> expansion = {"alice", "Café"};
    ExpansionReads sqlite_reads, postgres_reads;
    Freshness sqlite_freshness(sqlite()), postgres_freshness(postgres());
    auto a = value_or_fail(
        sqlite_reads.read(sqlite(), value_or_fail(sqlite_freshness.stamp()), expansion, "DRINK"));
    EXPECT_EQ(a.preferences.size(), 1u);
    // The first read walks the rows the store filters, the second copies the
    // whole tier, the third answers from the copy: all three alike.
    for (int pass = 0; pass < 3; ++pass) {
      auto b = value_or_fail(
          postgres_reads.read(postgres(), value_or_fail(postgres_freshness.stamp()), expansion, "DRINK"));
      // facts holds one list per expansion term. Lists are compared by length and then by each
      // fact's object in order.
      ASSERT_EQ(a.facts.size(), b.facts.size());
      for (size_t k = 0; k < a.facts.size(); ++k) {
        ASSERT_EQ(a.facts[k]->size(), b.facts[k]->size()) << k << " pass " << pass;
        for (size_t i = 0; i < a.facts[k]->size(); ++i) EXPECT_EQ((*a.facts[k])[i].object, (*b.facts[k])[i].object);
      }
      EXPECT_EQ(a.preferences, b.preferences) << pass;
    }
  }
  // The filters are: a string against a stored string; an integer against stored 1 and 1.0; a
  // float combined with a choice of two strings; an integer against a stored boolean; and a string
  // against stored numbers. Both stores must apply the same type rules and return the same ids in
  // the same order.
  for (const MetadataFilter& filter :
       {MetadataFilter{{"team", {std::string("blue")}}}, MetadataFilter{{"n", {int64_t{1}}}},
        MetadataFilter{{"n", {1.0}}, {"team", {std::string("red"), std::string("blue")}}},
        MetadataFilter{{"flag", {int64_t{1}}}}, MetadataFilter{{"n", {std::string("1")}}}}) {
    EXPECT_EQ(value_or_fail(sqlite().ids_matching_metadata(filter, std::nullopt, std::nullopt, 10)),
              value_or_fail(postgres().ids_matching_metadata(filter, std::nullopt, std::nullopt, 10)))
        << filter[0].key;
  }
  // records[3] and records[4] share this hash, and both stores must return the same one of the
  // two.
  auto hashed_a = value_or_fail(sqlite().find_by_content_hash_of("shared-hash", std::nullopt));
  auto hashed_b = value_or_fail(postgres().find_by_content_hash_of("shared-hash", std::nullopt));
  ASSERT_TRUE(hashed_a && hashed_b);
  EXPECT_EQ(hashed_a->id, hashed_b->id);
  // records[9] is the target of a Supersedes link from records[6].
  EXPECT_EQ(value_or_fail(sqlite().superseded_among(std::vector{records[9].id})),
            value_or_fail(postgres().superseded_among(std::vector{records[9].id})));
  // records[0] is the target of the CausedBy link from records[6].
  EXPECT_EQ(value_or_fail(sqlite().list_derived(std::vector{records[0].id})),
            value_or_fail(postgres().list_derived(std::vector{records[0].id})));
  // Only the fields listed below are compared; any other count in StoreCounts is not checked.
  auto ca = value_or_fail(sqlite().table_counts());
  auto cb = value_or_fail(postgres().table_counts());
  EXPECT_EQ(ca.memories_by_tier, cb.memories_by_tier);
  EXPECT_EQ(ca.people, cb.people);
  EXPECT_EQ(ca.identities, cb.identities);
  EXPECT_EQ(ca.links, cb.links);
  // Alice's telegram identity is found by channel and external id. Both stores must return the
  // same person with the same number of identities.
  auto pa = value_or_fail(sqlite().find_person_by_channel("telegram", "42"));
  auto pb = value_or_fail(postgres().find_person_by_channel("telegram", "42"));
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->id, pb->id);
  EXPECT_EQ(pa->identities.size(), pb->identities.size());

  // The text index copy: every row, then the changes after an update and a
  // delete, alike on both.
  auto rows_a = value_or_fail(sqlite().full_text_rows());
  // Both copies must list the same ids and texts in the same order. On PostgreSQL, `order` must
  // also strictly increase from row to row.
  auto rows_b = value_or_fail(postgres().full_text_rows());
  ASSERT_EQ(rows_a.rows.size(), rows_b.rows.size());
  for (size_t i = 0; i < rows_a.rows.size(); ++i) {
    EXPECT_EQ(rows_a.rows[i].id, rows_b.rows[i].id);
    EXPECT_EQ(rows_a.rows[i].text, rows_b.rows[i].text);
    if (i > 0) {
      EXPECT_GT(rows_b.rows[i].order, rows_b.rows[i - 1].order);
    }
  }
  // Rewrites records[1]'s text. Then records[2] is erased, so the change feeds below must report
  // one update and one deletion.
  MemoryRecord changed = records[1];
  changed.content = content::Text{"My sister moved to Hamburg"};
  both([&](Storage& s) { return s.update_memory(changed); });
  both([&](Storage& s) {
    auto n = s.erase_memories(std::vector{records[2].id});
    return n ? Status{} : fail(n.error());
  });
  // Each feed is read from the position its own full copy reported before the update and the
  // erase, and the two feeds must match row by row.
  auto text_a = value_or_fail(sqlite().full_text_changes_since(rows_a.position));
  auto text_b = value_or_fail(postgres().full_text_changes_since(rows_b.position));
  ASSERT_EQ(text_a.rows.size(), text_b.rows.size());
  for (size_t i = 0; i < text_a.rows.size(); ++i) {
    EXPECT_EQ(text_a.rows[i].id, text_b.rows[i].id);
    EXPECT_EQ(text_a.rows[i].text, text_b.rows[i].text);
  }
  // From position 0 the vector log holds one entry per embedded memory: records[1] and then
  // records[2]. Because records[2] was erased, its entry comes last and carries no tier.
  auto vec_b = value_or_fail(postgres().vector_changes_since(0));
  ASSERT_EQ(vec_b.changes.size(), 2u);  // both embedded memories, the deleted one without a tier
  EXPECT_EQ(vec_b.changes[1].id, records[2].id);
  EXPECT_FALSE(vec_b.changes[1].tier.has_value());
  // After the change, "Hamburg" must find the rewritten row, and "北京" must no longer find the
  // erased one, identically on both stores.
  for (const char* question : {"sister Hamburg", "Berlin", "北京"}) {
    EXPECT_EQ(first_ids(value_or_fail(sqlite().search_full_text(question, 10, {}))),
              first_ids(value_or_fail(postgres().search_full_text(question, 10, {}))))
        << question;
  }
}

// The Semantic window and log agree with the SQLite store's: the same rows
// in the same order (ties in ingestion time, a person's own rows first),
// and the same memories and people named as changed.
TEST_F(PostgresStoreTest, SemanticWindowAndLogAgreeWithTheSqliteStore) {
  // Checks that the Semantic window and its change log agree between the two stores: same rows in
  // the same order, and the same memories and people reported as changed.
  NERIVO_PG_SERVER(server);
  open(server);
  // Only an id: no Person is inserted for Alice here; she appears only as the owner of memories.
  const Uuid alice = Uuid::new_v4();
  std::vector<MemoryRecord> records;
  // Indexed by i % 4, so records get two equal times, one half a second later, and one a day
  // later. This tests both exact ties and sub-second ordering.
  const char* times[] = {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5Z",
                         "2024-05-02T10:00:00Z"};
  // i % 3 rotates fact, preference and text content. i % 5 == 4 (i = 4 and 9) makes a record
  // Episodic and the rest Semantic. Even i gives Alice as owner.
  for (int i = 0; i < 12; ++i) {
    MemContent content = i % 3 == 0 ? MemContent(content::Fact{"User", "likes", std::to_string(i)})
                         : i % 3 == 1 ? MemContent(content::Preference{"k" + std::to_string(i), "v", 0.5f})
                                      : MemContent(content::Text{"t" + std::to_string(i)});
    records.push_back(make_record(std::move(content), i % 5 == 4 ? MemoryTier::Episodic : MemoryTier::Semantic,
                                  times[i % 4]));
    if (i % 2 == 0) records.back().source.identity_id = alice;
  }
  for (const MemoryRecord& r : records) both([&](Storage& s) { return s.insert_memory(r); });
  auto ids = [](const SemanticWindow& w) {
    std::vector<Uuid> out;
    for (const SemanticEntry& e : w.entries) out.push_back(e.record->id);
    return out;
  };
  // Only the positions from the last loop pass (Alice, within 100) are kept, and they are the
  // starting point for the change logs read below.
  uint64_t since_a = 0, since_b = 0;
  for (const std::optional<Uuid>& person : {std::optional<Uuid>(), std::optional<Uuid>(alice)})
    for (uint64_t within : {uint64_t{3}, uint64_t{100}}) {
      auto a = value_or_fail(sqlite().semantic_window(person, within));
      auto b = value_or_fail(postgres().semantic_window(person, within));
      EXPECT_EQ(ids(a), ids(b)) << within << (person ? ", a person's" : "");
      EXPECT_EQ(a.cut_short, b.cut_short);
      // Each entry's owner field must equal its record's identity, which is empty for unowned
      // rows.
      for (const SemanticEntry& e : b.entries) EXPECT_EQ(e.owner, e.record->source.identity_id);
      since_a = a.position;
      since_b = b.position;
    }
  // Three memory changes follow: records[0] rescored, records[1] moved to Archived, records[2]
  // erased. Then a new person is added. PostgreSQL must report exactly three changed memories, in
  // the same order as SQLite.
  MemoryRecord rescored = records[0];
  rescored.salience.base_score = 0.9f;
  both([&](Storage& s) { return s.update_memory(rescored); });
  MemoryRecord moved = records[1];
  moved.tier = MemoryTier::Archived;
  both([&](Storage& s) { return s.update_memory(moved); });
  both([&](Storage& s) {
    auto n = s.erase_memories(std::vector{records[2].id});
    return n ? Status{} : fail(n.error());
  });
  Person bob;
  bob.id = Uuid::new_v4();
  bob.display_name = "Bob";
  bob.first_seen = bob.last_seen = at("2024-05-01T10:00:00Z");
  both([&](Storage& s) { return s.insert_person(bob); });
  auto a = value_or_fail(sqlite().semantic_changes_since(since_a));
  auto b = value_or_fail(postgres().semantic_changes_since(since_b));
  EXPECT_TRUE(a.complete && b.complete);
  ASSERT_EQ(b.memories.size(), 3u);
  ASSERT_EQ(a.memories.size(), b.memories.size());
  for (size_t i = 0; i < a.memories.size(); ++i) {
    EXPECT_EQ(a.memories[i].id, b.memories[i].id);
    EXPECT_EQ(a.memories[i].now.has_value(), b.memories[i].now.has_value());
  }
  // The first change is the rescore, and its current record must carry the new base score 0.9.
  ASSERT_TRUE(b.memories[0].now);
  EXPECT_EQ(b.memories[0].now->record->salience.base_score, 0.9f);
  // Only Bob is reported as a changed person, on both stores.
  EXPECT_EQ(a.people, b.people);
  EXPECT_EQ(b.people, std::vector<Uuid>{bob.id});
  // A position past the log's end yields an incomplete answer and not an empty complete one.
  EXPECT_FALSE(value_or_fail(postgres().semantic_changes_since(b.position + 3)).complete);
}

// Shows that the file change stamp moves for another client's commits but not for this store's own
// writes.
TEST_F(PostgresStoreTest, AnotherHostsCommitMovesTheStampAndOwnWritesDoNot) {
  NERIVO_PG_SERVER(server);
  open(server);
  // A second store on the same database stands in for another host.
  auto other = value_or_fail(open_postgres_store(url_));
  const uint64_t start = value_or_fail(postgres().file_change_stamp());
  ASSERT_TRUE(postgres().insert_memory(make_record(content::Text{"mine"}, MemoryTier::Episodic,
                                                   "2024-05-01T10:00:00Z")));
  // This store's own insert leaves its stamp as it was.
  EXPECT_EQ(value_or_fail(postgres().file_change_stamp()), start);
  const MemoryRecord theirs = make_record(content::Text{"theirs"}, MemoryTier::Episodic, "2024-05-01T10:00:01Z");
  ASSERT_TRUE(other->insert_memory(theirs));
  // Another store's commit must change the value this store reads.
  const uint64_t moved = value_or_fail(postgres().file_change_stamp());
  EXPECT_NE(moved, start);
  // A second read with no commit in between returns the same value, so one commit moves the stamp
  // once.
  EXPECT_EQ(value_or_fail(postgres().file_change_stamp()), moved);  // once per commit
  // Visible to the other host's next read.
  EXPECT_NE(value_or_fail(postgres().get_memory(theirs.id)), nullptr);
  // Any other client's commit counts too, not only a store's.
  auto conn = value_or_fail(Connection::open(url_, {}));
  // A plain SQL client's DELETE, bypassing any store, must move the stamp as well.
  ASSERT_TRUE(conn->exec("DELETE FROM memories WHERE id = '" + theirs.id.to_string() + "'"));
  EXPECT_NE(value_or_fail(postgres().file_change_stamp()), moved);
}

// Every kind of change must show through the keyword search at once: our
// own write, a transaction's (inside it and after it), another host's, a
// plain SQL client's; and through retrieval's copy of the semantic tier once
// the stamp moves.
TEST_F(PostgresStoreTest, KeywordSearchSeesEveryChangeAtOnce) {
  // Checks that the keyword search, and retrieval's copy of the semantic tier, see every kind of
  // change at once.
  NERIVO_PG_SERVER(server);
  open(server);
  auto other = value_or_fail(open_postgres_store(url_));
  const std::vector<std::string> terms{"zebra"};
  // Counts keyword hits for "zebra", capped at 10.
  auto found = [&](Storage& store) { return value_or_fail(store.search_keywords(terms, 10)).size(); };
  EXPECT_EQ(found(postgres()), 0u);
  // Repeated on purpose: a second read with nothing changed must still report zero.
  EXPECT_EQ(found(postgres()), 0u);
  ASSERT_TRUE(postgres().insert_memory(make_record(content::Text{"a zebra"}, MemoryTier::Episodic,
                                                   "2024-05-01T10:00:00Z")));
  EXPECT_EQ(found(postgres()), 1u);
  // The other store's "zebras" is counted as a second hit, so the search must see the other host's
  // commit right away.
  ASSERT_TRUE(other->insert_memory(make_record(content::Text{"zebras"}, MemoryTier::Episodic, "2024-05-01T10:00:01Z")));
  EXPECT_EQ(found(postgres()), 2u);
  const MemoryRecord third = make_record(content::Text{"Zebra"}, MemoryTier::Episodic, "2024-05-01T10:00:02Z");
  {
    // Inside the transaction, its own store sees the uncommitted row (3 hits). The other store
    // still sees 2 until the commit.
    auto tx = value_or_fail(postgres().begin_write());
    ASSERT_TRUE(tx->store().insert_memory(third));
    EXPECT_EQ(found(tx->store()), 3u);
    EXPECT_EQ(found(*other), 2u);
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(found(postgres()), 3u);
  EXPECT_EQ(found(*other), 3u);
  auto conn = value_or_fail(Connection::open(url_, {}));
  // The row is removed by plain SQL from outside any store, and both stores must drop to 2 hits.
  ASSERT_TRUE(conn->exec("DELETE FROM memories WHERE id = '" + third.id.to_string() + "'"));
  EXPECT_EQ(found(postgres()), 2u);
  EXPECT_EQ(found(*other), 2u);

  // The expansion's rows likewise, once kept whole (the second read). Our
  // own write is marked as the engine marks it.
  const std::vector<std::string> subject{"zed"};
  ExpansionReads reads;
  Freshness freshness(postgres());
  // facts.at(0) is the fact list for the single subject term "zed".
  auto facts = [&] {
    return value_or_fail(reads.read(postgres(), value_or_fail(freshness.stamp()), subject, "none")).facts.at(0)->size();
  };
  EXPECT_EQ(facts(), 0u);
  // Two reads with nothing changed: the second keeps the tier whole, and neither finds a fact.
  EXPECT_EQ(facts(), 0u);
  // Another host's fact with a capitalised subject "Zed" must appear in every one of the next
  // three reads, including the one answered from the kept copy.
  ASSERT_TRUE(other->insert_memory(make_record(content::Fact{"Zed", "lives_in", "Oslo"}, MemoryTier::Semantic,
                                               "2024-05-01T10:00:03Z")));
  EXPECT_EQ(facts(), 1u);
  EXPECT_EQ(facts(), 1u);
  EXPECT_EQ(facts(), 1u);
  // This store's own writes do not move its file stamp, as the test above shows. note_write tells
  // the Freshness object about the write, so the next read does not reuse the stale copy.
  ASSERT_TRUE(postgres().insert_memory(make_record(content::Fact{"zed", "works_at", "Acme"}, MemoryTier::Semantic,
                                                   "2024-05-01T10:00:04Z")));
  freshness.note_write();
  EXPECT_EQ(facts(), 2u);
}

// Checks that write transactions commit, roll back when dropped, and nest with an inner rollback
// that leaves the outer transaction intact.
TEST_F(PostgresStoreTest, WriteTransactionsCommitRollBackAndNest) {
  NERIVO_PG_SERVER(server);
  open(server);
  const MemoryRecord kept = make_record(content::Text{"kept"}, MemoryTier::Episodic, "2024-05-01T10:00:00Z");
  const MemoryRecord undone = make_record(content::Text{"undone"}, MemoryTier::Episodic, "2024-05-01T10:00:01Z");
  const MemoryRecord inner = make_record(content::Text{"inner"}, MemoryTier::Episodic, "2024-05-01T10:00:02Z");
  {
    auto tx = value_or_fail(postgres().begin_write());
    // The same record is then inserted a second time; that failing insert must be undone alone,
    // leaving this one and the transaction usable.
    ASSERT_TRUE(tx->store().insert_memory(kept));
    // A failing statement inside the transaction is undone alone.
    EXPECT_FALSE(tx->store().insert_memory(kept).has_value());
    {
      // A nested transaction is begun from the outer transaction's store. It is dropped without
      // commit at the end of this block, which undoes only its own insert.
      auto nested = value_or_fail(tx->store().begin_write());
      ASSERT_TRUE(nested->store().insert_memory(inner));
    }  // rolled back alone
    EXPECT_EQ(value_or_fail(tx->store().get_memory(inner.id)), nullptr);
    EXPECT_NE(value_or_fail(tx->store().get_memory(kept.id)), nullptr);
    ASSERT_TRUE(tx->commit());
  }
  {
    // Dropped at the end of the block without commit, so this insert must disappear.
    auto tx = value_or_fail(postgres().begin_write());
    ASSERT_TRUE(tx->store().insert_memory(undone));
  }  // never committed
  EXPECT_NE(value_or_fail(postgres().get_memory(kept.id)), nullptr);
  EXPECT_EQ(value_or_fail(postgres().get_memory(undone.id)), nullptr);
  // Only `kept` remains in the Episodic tier.
  EXPECT_EQ(value_or_fail(postgres().count_by_tier(MemoryTier::Episodic)), 1u);
}

// Checks that archiving a list of ids continues past a row the database refuses.
TEST_F(PostgresStoreTest, ArchivingGoesOnPastARefusedRow) {
  NERIVO_PG_SERVER(server);
  open(server);
  std::vector<MemoryRecord> records;
  for (int i = 0; i < 3; ++i)
    records.push_back(make_record(content::Text{"m" + std::to_string(i)}, MemoryTier::Episodic, "2024-05-01T10:00:00Z"));
  // All three rows share one ingestion time and go in as one batch.
  ASSERT_TRUE(postgres().insert_memories(records));
  // A trigger that refuses to archive the second row.
  auto conn = value_or_fail(Connection::open(url_, {}));
  // The trigger fires only for records[1]'s id and raises on any update of it, so archiving that
  // one row fails inside the database.
  ASSERT_TRUE(conn->exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                         "RAISE EXCEPTION 'refused'; END $$; "
                         "CREATE TRIGGER refuse BEFORE UPDATE ON memories FOR EACH ROW WHEN (NEW.id = '" +
                         records[1].id.to_string() + "') EXECUTE FUNCTION refuse()"));
  // Includes an id that was never stored.
  const std::vector<Uuid> ids = {records[0].id, records[1].id, records[2].id, Uuid::new_v4()};
  // One flag per id, in input order. The refused row reports false, and the unknown id reports
  // true.
  EXPECT_EQ(value_or_fail(postgres().archive_memories(ids)), (std::vector<bool>{true, false, true, true}));
  // Only records[0] and records[2] are archived; the unknown id added no row.
  EXPECT_EQ(value_or_fail(postgres().count_by_tier(MemoryTier::Archived)), 2u);
}

// Counting an interaction inside a write transaction goes with the next
// statement: a failure of it is that statement's error and is undone alone,
// or fails the COMMIT when nothing follows; never lost without an error.
TEST_F(PostgresStoreTest, AnInteractionCountedInATransactionIsNeverLostSilently) {
  // Shows how record_interaction inside a write transaction reports a failure: through the next
  // statement, or through the COMMIT when nothing follows.
  NERIVO_PG_SERVER(server);
  open(server);
  Person ann;
  ann.id = Uuid::new_v4();
  ann.display_name = "Ann";
  ann.first_seen = ann.last_seen = at("2024-05-01T10:00:00Z");
  ASSERT_TRUE(postgres().insert_person(ann));
  const Timestamp later = at("2024-05-02T10:00:00Z");
  // Reads outside any transaction, so it shows only committed counts.
  auto count = [&] { return value_or_fail(postgres().get_person(ann.id))->interaction_count; };
  {
    auto tx = value_or_fail(postgres().begin_write());
    ASSERT_TRUE(tx->store().record_interaction(ann.id, later));
    ASSERT_TRUE(tx->store().record_interaction(ann.id, later));
    // Two interactions recorded so far; a read inside the transaction already sees both.
    EXPECT_EQ(value_or_fail(tx->store().get_person(ann.id))->interaction_count, 2u);  // reads see it
    ASSERT_TRUE(tx->store().record_interaction(ann.id, later));
    // The third interaction has no statement after it, so it is applied with the COMMIT; the count
    // afterwards is 3.
    ASSERT_TRUE(tx->commit());  // the third goes with the COMMIT
  }
  EXPECT_EQ(count(), 3u);

  auto conn = value_or_fail(Connection::open(url_, {}));
  // From here every update of people raises, so any later interaction count fails.
  ASSERT_TRUE(conn->exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                         "RAISE EXCEPTION 'refused'; END $$; "
                         "CREATE TRIGGER refuse BEFORE UPDATE ON people FOR EACH ROW EXECUTE FUNCTION refuse()"));
  const MemoryRecord kept = make_record(content::Text{"kept"}, MemoryTier::Episodic, "2024-05-01T10:00:00Z");
  {
    auto tx = value_or_fail(postgres().begin_write());
    // Returns success although the trigger will refuse it, because the failure shows only at the
    // next statement.
    ASSERT_TRUE(tx->store().record_interaction(ann.id, later));
    // The next statement, a read, reports it; the transaction goes on.
    auto read = tx->store().find_by_content_hash_of("none", std::nullopt);
    // The pending count fails this read with the trigger's message. The transaction stays usable.
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().detail().find("refused"), std::string::npos) << read.error().detail();
    // This second pending count makes the insert below fail; that insert never ran.
    ASSERT_TRUE(tx->store().record_interaction(ann.id, later));
    // So does a write, which then did not run.
    EXPECT_FALSE(tx->store().insert_memory(kept).has_value());
    // The retry succeeds and commits, while both refused counts are gone.
    ASSERT_TRUE(tx->store().insert_memory(kept));
    ASSERT_TRUE(tx->commit());
  }
  // Still 3: neither refused interaction was applied.
  EXPECT_EQ(count(), 3u);
  EXPECT_NE(value_or_fail(postgres().get_memory(kept.id)), nullptr);
  {
    // The interaction is the last statement, so the COMMIT itself fails and the "gone" insert is
    // undone with it.
    auto tx = value_or_fail(postgres().begin_write());
    ASSERT_TRUE(tx->store().insert_memory(make_record(content::Text{"gone"}, MemoryTier::Episodic,
                                                      "2024-05-01T10:00:00Z")));
    ASSERT_TRUE(tx->store().record_interaction(ann.id, later));
    EXPECT_FALSE(tx->commit());  // nothing after it: the COMMIT fails, all of it undone
  }
  // Only `kept` from the previous transaction remains in the Episodic tier.
  EXPECT_EQ(value_or_fail(postgres().count_by_tier(MemoryTier::Episodic)), 1u);
}

// An ingest's look-up and insert in one call: the same answers as the two
// steps on SQLite (stored once per owner, the first stored answers), and a
// refused insert inside a transaction is undone alone, after what the
// transaction wrote before it.
TEST_F(PostgresStoreTest, AMessageIsStoredOncePerOwner) {
  // Checks that insert_memory_unless_duplicate stores a message once per owner and that a refused
  // insert inside a transaction is undone alone.
  NERIVO_PG_SERVER(server);
  open(server);
  Person ann;
  ann.id = Uuid::new_v4();
  ann.display_name = "Ann";
  ann.first_seen = ann.last_seen = at("2024-05-01T10:00:00Z");
  both([&](Storage& s) { return s.insert_person(ann); });
  // Builds messages with the same text and time; only the owner and the hash vary, so the
  // duplicate check depends only on those two.
  auto message = [&](std::optional<Uuid> owner, const char* hash) {
    MemoryRecord r = make_record(content::Text{"the same words"}, MemoryTier::Episodic, "2024-05-01T10:00:01Z");
    r.source.identity_id = owner;
    r.content_hash = hash;
    return r;
  };
  const MemoryRecord first = message(ann.id, "h1");
  const MemoryRecord shared = message(std::nullopt, "h1");
  const MemoryRecord again = message(ann.id, "h1");
  MemoryRecord other_text = message(ann.id, "h2");
  // The same steps run on each store in turn. other_text is changed inside the loop but set back
  // to hash "h2" before each pass ends, so both passes start alike.
  for (Storage* store : {&sqlite(), &postgres()}) {
    SCOPED_TRACE(store == &sqlite() ? "sqlite" : "postgres");
    // A null result means the record was inserted, with no earlier duplicate found.
    EXPECT_EQ(value_or_fail(store->insert_memory_unless_duplicate(first)), nullptr);
    EXPECT_EQ(value_or_fail(store->insert_memory_unless_duplicate(shared)), nullptr);  // no owner: apart
    // Same owner and hash as `first`, so the stored `first` is returned and `again` is not stored.
    auto found = value_or_fail(store->insert_memory_unless_duplicate(again));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, first.id);
    EXPECT_EQ(found->source.identity_id, ann.id);
    EXPECT_EQ(value_or_fail(store->insert_memory_unless_duplicate(other_text)), nullptr);
    // Three rows are stored: first, shared and other_text.
    EXPECT_EQ(value_or_fail(store->count_by_tier(MemoryTier::Episodic)), 3u);
    EXPECT_EQ(value_or_fail(store->get_memory(again.id)), nullptr);

    // The same id again: refused by the insert, the count before it kept.
    auto tx = value_or_fail(store->begin_write());
    // Recorded before the clash, so the count surviving the refused insert shows the insert was
    // undone on its own.
    ASSERT_TRUE(tx->store().record_interaction(ann.id, at("2024-05-02T10:00:00Z")));
    // With a new hash the record is no longer a duplicate, but its id is already stored. The
    // insert is refused as a Storage error.
    other_text.content_hash = "h3";
    auto clash = tx->store().insert_memory_unless_duplicate(other_text);
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error().kind(), CoreError::Kind::Storage);
    // Back to "h2": now a duplicate of the stored other_text, which is returned under its own id.
    other_text.content_hash = "h2";
    EXPECT_EQ(value_or_fail(tx->store().insert_memory_unless_duplicate(other_text))->id, other_text.id);
    ASSERT_TRUE(tx->commit());
    // The interaction recorded before the refused insert survived the commit.
    EXPECT_EQ(value_or_fail(store->get_person(ann.id))->interaction_count, 1u);
    EXPECT_EQ(value_or_fail(store->count_by_tier(MemoryTier::Episodic)), 3u);
  }
  // What the store holds is alike, the full-text entries included.
  EXPECT_EQ(first_ids(value_or_fail(sqlite().search_full_text("\"words\"", 10, {}))),
            first_ids(value_or_fail(postgres().search_full_text("\"words\"", 10, {}))));
}

// Sorts the lines so exports can be compared whatever order rows were written in. An unreadable
// file yields an empty list.
std::vector<std::string> sorted_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A store exported from SQLite goes into PostgreSQL and comes out with the
// same rows; what a PostgreSQL text cannot hold is refused by line and
// column, and nothing of that file stays.
TEST_F(PostgresStoreTest, AnExportMovesBetweenTheBackends) {
  // Checks that an export from SQLite imports into PostgreSQL and exports back unchanged, and that
  // a text PostgreSQL cannot hold is refused with nothing left behind.
  NERIVO_PG_SERVER(server);
  open(server);
  Person ann;
  ann.id = Uuid::new_v4();
  // Quotes and a newline in a name test the JSON escaping on export and on import.
  ann.display_name = "Ann \"quoted\"\n";
  ann.first_seen = ann.last_seen = at("2024-05-01T10:00:00Z");
  ann.identities.push_back({"telegram", "42", std::string("ann"), std::nullopt});
  // Everything is written to SQLite only; PostgreSQL receives it only through the import.
  ASSERT_TRUE(sqlite().insert_person(ann));
  MemoryRecord paris = make_record(content::Text{"I live in Paris"}, MemoryTier::Episodic, "2024-05-01T10:00:01Z");
  // Negative and fractional components check that the embedding survives the trip exactly.
  paris.embedding = std::make_shared<const Embedding>(Embedding{0.25f, -1.5f, 3.0f});
  paris.metadata = {{"topic", "\"home\""}};
  paris.source.identity_id = ann.id;
  MemoryRecord tea = make_record(content::Text{"我喜欢喝茶"}, MemoryTier::Semantic, "2024-05-01T10:00:02Z");
  ASSERT_TRUE(sqlite().insert_memory(paris));
  ASSERT_TRUE(sqlite().insert_memory(tea));
  ASSERT_TRUE(sqlite().insert_link(tea.id, MemLink{paris.id, LinkRelation::CausedBy, 0.5f}));
  ASSERT_TRUE(sqlite().insert_belief(BeliefRecord{Uuid::new_v4(), "likes tea", 0.75f, {}, at("2024-05-01T10:00:03Z")}));
  ASSERT_TRUE(sqlite().insert_pattern(PatternRecord{Uuid::new_v4(), "morning", {"coffee"}, 3, at("2024-05-01T10:00:04Z")}));

  const std::string from_sqlite = (pair_.dir.path() / "a.jsonl").string();
  const std::string from_postgres = (pair_.dir.path() / "b.jsonl").string();
  // The export reports how many rows it wrote, and every later import and export must report that
  // same number.
  const uint64_t rows = value_or_fail(sqlite().export_jsonl(from_sqlite));
  EXPECT_EQ(rows, 7u);
  EXPECT_EQ(value_or_fail(postgres().import_jsonl(from_sqlite)), rows);
  // A second import of the same file adds nothing, because every row is already present.
  EXPECT_EQ(value_or_fail(postgres().import_jsonl(from_sqlite)), 0u);  // all present already
  EXPECT_EQ(value_or_fail(postgres().export_jsonl(from_postgres)), rows);
  // The file PostgreSQL writes must hold the same lines as SQLite's, up to order.
  EXPECT_EQ(sorted_lines(from_postgres), sorted_lines(from_sqlite));
  // Read through the store as any other row: the text index and the
  // metadata index were filled too.
  EXPECT_EQ(first_ids(value_or_fail(postgres().search_full_text("Paris", 5, {}))),
            std::vector<Uuid>{paris.id});
  // The imported metadata must be searchable: a filter on topic "home" finds only paris.
  const MetadataFilter home{{"topic", {std::string("home")}}};
  EXPECT_EQ(value_or_fail(postgres().ids_matching_metadata(home, std::nullopt, std::nullopt, 10)),
            std::vector<Uuid>{paris.id});

  // A text that is not UTF-8 travels between SQLite stores, but a
  // PostgreSQL text cannot hold it.
  Person odd = ann;
  odd.id = Uuid::new_v4();
  odd.display_name = "bad \xff bytes";
  odd.identities.clear();
  ASSERT_TRUE(sqlite().insert_person(odd));
  // Overwrites a.jsonl with an export that now includes the odd person.
  ASSERT_TRUE(sqlite().export_jsonl(from_sqlite));
  // A fresh database, so any row left behind by the refused import would show in the counts.
  auto other = value_or_fail(open_postgres_store(server->fresh_database()));
  auto refused = other->import_jsonl(from_sqlite);
  ASSERT_FALSE(refused.has_value());
  // Refused as invalid input. The detail names the offending column.
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::InvalidInput);
  EXPECT_NE(refused.error().detail().find("bad value for display_name"), std::string::npos)
      << refused.error().detail();
  // The sum of these counts, including one tier's memory count, must be zero: the failing file
  // left none of its rows.
  const StoreCounts none = value_or_fail(other->table_counts());
  EXPECT_EQ(none.people + none.links + none.beliefs + none.patterns + none.memories_by_tier[1], 0u);
}

}  // namespace
}  // namespace nerivo::pg
