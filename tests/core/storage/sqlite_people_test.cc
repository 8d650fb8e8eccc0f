// The people, belief, pattern and link operations of the SQLite store, on a
// real database file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/storage/sqlite_store_impl.h"
#include "core/util/time.h"
#include "tests/core/test_support/raw_db.h"
#include "tests/core/test_support/temp_dir.h"
#include "tests/core/test_support/unwrap.h"
#include "core/util/uuid.h"

namespace nerivo {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result without checking it, so only well-formed literals may be passed.
Timestamp at(const char* text) { return *parse_rfc3339(text); }

using test::RawDb;

// The fixed first_seen and last_seen make equality checks between a stored person and its
// read-back deterministic. Only the id is random.
Person make_person(std::string name, std::vector<ChannelIdentity> identities) {
  Person p;
  p.id = Uuid::new_v4();
  p.display_name = std::move(name);
  p.identities = std::move(identities);
  p.first_seen = at("2024-05-01T10:00:00Z");
  p.last_seen = at("2024-05-01T10:00:00Z");
  return p;
}

// Username and display name are left empty, and the raw rows below show them stored as NULL.
ChannelIdentity identity(std::string channel, std::string user) {
  return ChannelIdentity{std::move(channel), std::move(user), std::nullopt, std::nullopt};
}

BeliefRecord make_belief(std::string key, float probability) {
  BeliefRecord b;
  b.id = Uuid::new_v4();
  b.key = std::move(key);
  b.probability = probability;
  b.last_updated = at("2024-05-01T10:00:00Z");
  return b;
}

// Keeps the store's order, so comparing key lists checks ordering as well as membership.
std::vector<std::string> keys_of(const std::vector<BeliefRecord>& beliefs) {
  std::vector<std::string> out;
  for (const auto& b : beliefs) out.push_back(b.key);
  return out;
}

class SqlitePeopleTest : public ::testing::Test {
 protected:
  // The store opens the file first and creates it. RawDb is then a second connection on the same
  // file, used to read and tamper with rows directly. The ASSERT in SetUp stops the test if the
  // open failed.
  void SetUp() override {
    store_ = test::value_or_fail(SqliteStore::open(path_.string()));
    ASSERT_TRUE(store_);
    raw_ = std::make_unique<RawDb>(path_);
  }

  // A lookup error is recorded as a test failure but still returns nullopt, so the calling test
  // continues. nullopt also stands for "no such person".
  std::optional<Person> find(const std::string& channel, const std::string& user) {
    auto found = store_->find_person_by_channel(channel, user);
    EXPECT_TRUE(found) << found.error().message();
    return found ? *found : std::nullopt;
  }

  test::TempDir dir_;
  const fs::path path_ = dir_.path() / "memory.db";
  std::unique_ptr<SqliteStore> store_;
  std::unique_ptr<RawDb> raw_;
};

TEST_F(SqlitePeopleTest, PersonRoundTripsWithIdentities) {
  Person p = make_person("Ann", {ChannelIdentity{"telegram", "42", "ann_t", "Annie"},
                                 identity("discord", "a#1")});
  p.relationship_to_user = "sister";
  p.tags = {"family"};
  p.notes = {"likes tea", "ü"};
  p.communication_style = {{"tone", "warm"}};
  // Millisecond and microsecond fractions and the unsigned 32-bit maximum count check that
  // timestamps and the count survive storage without rounding or truncation.
  p.first_seen = at("2024-05-01T10:00:00.250Z");
  p.last_seen = at("2024-05-02T12:00:00.000001Z");
  p.interaction_count = 4294967295u;
  ASSERT_TRUE(store_->insert_person(p));

  auto got = store_->get_person(p.id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, p);
  EXPECT_EQ(find("discord", "a#1"), p);
  EXPECT_EQ(find("telegram", "42"), p);

  const std::string id = p.id.to_string();
  // RawDb joins columns with '|'. Timestamps are written with a +00:00 offset and keep their
  // fractional digits exactly as given.
  EXPECT_EQ(raw_->rows("SELECT * FROM people"),
            std::vector<std::string>{id + "|Ann|sister|2024-05-01T10:00:00.250+00:00|"
                                          "2024-05-02T12:00:00.000001+00:00|4294967295|"
                                          "[\"family\"]|[\"likes tea\",\"ü\"]|{\"tone\":\"warm\"}"});
  EXPECT_EQ(raw_->rows("SELECT person_id, channel, channel_user_id, username, display_name "
                       "FROM channel_identities ORDER BY channel"),
            (std::vector<std::string>{id + "|discord|a#1|NULL|NULL", id + "|telegram|42|ann_t|Annie"}));
}

TEST_F(SqlitePeopleTest, RecordInteractionCountsUpToTheCeilingAndSkipsStrangers) {
  Person p = make_person("Ann", {identity("telegram", "42")});
  // The count starts one below the unsigned 32-bit maximum. After three interactions it must stay
  // at the maximum rather than wrap to a small number.
  p.interaction_count = 4294967294u;
  ASSERT_TRUE(store_->insert_person(p));
  const Timestamp later = at("2025-01-02T03:04:05.5Z");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->record_interaction(p.id, later));
  // Recording an interaction for an unknown id succeeds and creates no row, as the people count of
  // 1 confirms.
  ASSERT_TRUE(store_->record_interaction(Uuid::new_v4(), later));  // no such person: nothing happens

  auto got = store_->get_person(p.id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got).interaction_count, 4294967295u);
  EXPECT_EQ((**got).last_seen, later);
  EXPECT_EQ((**got).identities, p.identities);
  EXPECT_EQ(raw_->rows("SELECT COUNT(*) FROM people"), std::vector<std::string>{"1"});
}

TEST_F(SqlitePeopleTest, LookupsAreExactAndMissingIsAbsent) {
  Person p = make_person("Ann", {identity("telegram", "Ann")});
  ASSERT_TRUE(store_->insert_person(p));
  // Lookups match channel and user exactly, so case differences in either find nobody.
  EXPECT_EQ(find("telegram", "ann"), std::nullopt);
  EXPECT_EQ(find("Telegram", "Ann"), std::nullopt);
  EXPECT_EQ(find("discord", "Ann"), std::nullopt);
  auto none = store_->get_person(Uuid::new_v4());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  // A person without identities is stored and read, but never found by channel.
  Person lone = make_person("Lone", {});
  ASSERT_TRUE(store_->insert_person(lone));
  EXPECT_EQ(*store_->get_person(lone.id), lone);
}

TEST_F(SqlitePeopleTest, FindRunsTheJoinText) {
  std::mutex mu;
  std::vector<std::string> sql;
  // SQLITE_TRACE_STMT passes the statement's SQL text as the last argument. The mutex guards the
  // shared vector in case the store's connections trace from different threads.
  auto trace = [](unsigned, void* ctx, void*, void* x) -> int {
    auto* self = static_cast<std::pair<std::mutex*, std::vector<std::string>*>*>(ctx);
    std::lock_guard lock(*self->first);
    self->second->push_back(static_cast<const char*>(x));
    return 0;
  };
  std::pair<std::mutex*, std::vector<std::string>*> ctx{&mu, &sql};
  store_->for_each_connection_for_test(
      [&](sqlite3* db) { sqlite3_trace_v2(db, SQLITE_TRACE_STMT, trace, &ctx); });
  Person p = make_person("Ann", {identity("a", "1")});
  ASSERT_TRUE(store_->insert_person(p));
  // Statements from the insert are discarded, so only those run by the lookup remain.
  sql.clear();
  EXPECT_EQ(find("a", "1"), p);
  // Tracing is switched off before the comparison so no later statement can append to the vector.
  store_->for_each_connection_for_test([](sqlite3* db) { sqlite3_trace_v2(db, 0, nullptr, nullptr); });
  // The expected text includes the query's exact whitespace and line breaks, so any reformatting
  // of the store's SQL fails this test. The lookup must be the join followed by one read of the
  // identities.
  const std::vector<std::string> expected = {
      "SELECT p.id, p.display_name, p.relationship, p.first_seen, p.last_seen, "
      "p.interaction_count, p.tags_json, p.notes_json, p.communication_style_json\n"
      "                 FROM people p\n"
      "                 INNER JOIN channel_identities ci ON ci.person_id = p.id\n"
      "                 WHERE ci.channel = ?1 AND ci.channel_user_id = ?2",
      "SELECT channel, channel_user_id, username, display_name FROM channel_identities WHERE "
      "person_id = ?1"};
  EXPECT_EQ(sql, expected);
}

TEST_F(SqlitePeopleTest, InsertingAnIdentityHeldByAnotherPersonMovesIt) {
  Person p = make_person("P", {identity("a", "1"), identity("b", "2")});
  Person q = make_person("Q", {identity("a", "1")});
  ASSERT_TRUE(store_->insert_person(p));
  ASSERT_TRUE(store_->insert_person(q));
  // Inserting Q with the identity (a, 1) moves it away from P rather than failing. P keeps only
  // (b, 2).
  EXPECT_EQ(find("a", "1"), q);
  auto p_now = store_->get_person(p.id);
  ASSERT_TRUE(p_now && *p_now);
  EXPECT_EQ((*p_now)->identities, std::vector<ChannelIdentity>{identity("b", "2")});
}

TEST_F(SqlitePeopleTest, UpdatePersonReplacesRowAndIdentities) {
  Person p = make_person("P", {identity("a", "1"), identity("b", "2")});
  ASSERT_TRUE(store_->insert_person(p));
  p.display_name = "Pat";
  p.interaction_count = 3;
  p.last_seen = at("2024-06-01T00:00:00Z");
  p.identities = {ChannelIdentity{"c", "3", "pat", std::nullopt}};
  // The update replaces P's identities outright, so the old (a, 1) and (b, 2) are no longer found.
  ASSERT_TRUE(test_only(*store_).update_person(p));
  EXPECT_EQ(*store_->get_person(p.id), p);
  EXPECT_EQ(find("a", "1"), std::nullopt);
  EXPECT_EQ(find("c", "3"), p);
  // An update of an id that is not stored changes nothing and succeeds.
  EXPECT_TRUE(test_only(*store_).update_person(make_person("ghost", {})));
  EXPECT_EQ(raw_->rows("SELECT count(*) FROM people"), std::vector<std::string>{"1"});
}

TEST_F(SqlitePeopleTest, FailedPersonWritesLeaveTablesAsTheyWere) {
  Person p = make_person("P", {identity("a", "1"), identity("b", "2")});
  Person q = make_person("Q", {identity("c", "3")});
  ASSERT_TRUE(store_->insert_person(p));
  ASSERT_TRUE(store_->insert_person(q));
  const auto people_before = raw_->rows("SELECT * FROM people ORDER BY id");
  const auto identities_before = raw_->rows("SELECT * FROM channel_identities ORDER BY channel");

  // update_person: P would take Q's identity; the plain insert fails.
  Person changed = p;
  changed.display_name = "Changed";
  changed.identities = {identity("b", "2"), identity("c", "3")};
  // Unlike insert_person, update_person does not move an identity held by Q, so it fails on the
  // UNIQUE constraint. Both tables are then unchanged, including P's new display name.
  auto st = test_only(*store_).update_person(changed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Storage error: UNIQUE constraint failed: channel_identities.channel, "
            "channel_identities.channel_user_id");
  EXPECT_EQ(raw_->rows("SELECT * FROM people ORDER BY id"), people_before);
  EXPECT_EQ(raw_->rows("SELECT * FROM channel_identities ORDER BY channel"), identities_before);
  EXPECT_EQ(find("a", "1"), p);

  // insert_person: an identity write that fails after the person row.
  raw_->exec(
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON channel_identities WHEN NEW.channel = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // R lists (a, 1) before the refused identity, so an identity move left behind would change the
  // tables. Equality with the earlier rows shows the person row and the move were both rolled
  // back.
  Person r = make_person("R", {identity("a", "1"), identity("boom", "9")});
  st = store_->insert_person(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Storage error: refused");
  EXPECT_EQ(raw_->rows("SELECT * FROM people ORDER BY id"), people_before);
  EXPECT_EQ(raw_->rows("SELECT * FROM channel_identities ORDER BY channel"), identities_before);

  // The writer is usable afterwards (no transaction left open).
  Person s = make_person("S", {identity("d", "4")});
  // A write succeeding after the failures shows that no transaction was left open on the writer.
  ASSERT_TRUE(store_->insert_person(s));
  EXPECT_EQ(find("d", "4"), s);
  // Inserting the same person twice fails on the people id, not on the identity.
  st = store_->insert_person(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Storage error: UNIQUE constraint failed: people.id");
}

TEST_F(SqlitePeopleTest, DeletePersonCascadesToIdentities) {
  Person p = make_person("P", {identity("a", "1"), identity("b", "2")});
  Person q = make_person("Q", {identity("c", "3")});
  ASSERT_TRUE(store_->insert_person(p));
  ASSERT_TRUE(store_->insert_person(q));
  ASSERT_TRUE(test_only(*store_).delete_person(p.id));
  EXPECT_EQ(*store_->get_person(p.id), std::nullopt);
  EXPECT_EQ(find("a", "1"), std::nullopt);
  EXPECT_EQ(raw_->rows("SELECT channel FROM channel_identities"), std::vector<std::string>{"c"});
  // Deleting a person who is already gone still succeeds.
  EXPECT_TRUE(test_only(*store_).delete_person(p.id));
}

TEST_F(SqlitePeopleTest, ListPeopleNewestFirstWithIdentities) {
  Person a = make_person("A", {identity("x", "1")});
  Person b = make_person("B", {identity("x", "2"), identity("y", "2")});
  Person c = make_person("C", {});
  a.last_seen = at("2024-05-02T00:00:00Z");
  b.last_seen = at("2024-05-03T00:00:00Z");
  c.last_seen = at("2024-05-01T00:00:00Z");
  for (const Person* p : {&a, &b, &c}) ASSERT_TRUE(store_->insert_person(*p));
  auto people = store_->list_people();
  ASSERT_TRUE(people);
  // The order is by last_seen, newest first. C is listed even though it has no identities.
  EXPECT_EQ(*people, (std::vector<Person>{b, a, c}));
}

TEST_F(SqlitePeopleTest, PeopleRowsReadForgivinglyButIdsAndCountsStrictly) {
  Person p = make_person("P", {identity("a", "1")});
  ASSERT_TRUE(store_->insert_person(p));
  const std::string id = p.id.to_string();
  // The tampered fields are an empty timestamp, text that is not JSON, an array of the wrong
  // element type and JSON followed by trailing text.
  raw_->exec("UPDATE people SET last_seen = '', tags_json = 'not json', notes_json = '[1]', "
             "communication_style_json = '{\"a\":\"b\"} x' WHERE id = '" + id + "'");
  const Timestamp before = now_utc();
  auto got = store_->get_person(p.id);
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().message());
  // An unreadable last_seen reads as the current time, which is why it is compared with a time
  // taken just before the read.
  EXPECT_GE((*got)->last_seen, before);
  EXPECT_EQ((*got)->first_seen, p.first_seen);
  EXPECT_TRUE((*got)->tags.empty());
  EXPECT_TRUE((*got)->notes.empty());
  EXPECT_TRUE((*got)->communication_style.empty());
  EXPECT_EQ((*got)->identities, p.identities);

  // The bad counts are a negative value, one past the unsigned 32-bit maximum, and text. Each must
  // fail the whole listing with a Storage error.
  const char* bad_counts[] = {"-1", "4294967296", "'many'"};
  for (const char* count : bad_counts) {
    raw_->exec(std::string("UPDATE people SET interaction_count = ") + count);
    auto listed = store_->list_people();
    ASSERT_FALSE(listed) << count;
    EXPECT_EQ(listed.error().kind(), CoreError::Kind::Storage);
  }
  raw_->exec("UPDATE people SET interaction_count = 1");
  // A row whose id is not a UUID fails the listing too, even though its empty timestamps would be
  // forgiven.
  raw_->exec("INSERT INTO people (id, display_name, first_seen, last_seen) VALUES "
             "('not-a-uuid', 'X', '', '')");
  auto listed = store_->list_people();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), CoreError::Kind::Storage);
}

TEST_F(SqlitePeopleTest, BeliefsStoreReadAndUpdate) {
  BeliefRecord b = make_belief("likes_tea", 0.9f);
  b.observations = {{at("2024-05-01T10:00:00Z"), {Evidence::Direction::Supports, 0.8f}, 0.5f, 0.9f}};
  ASSERT_TRUE(store_->insert_belief(b));
  auto got = store_->get_belief_by_key("likes_tea");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, b);
  EXPECT_EQ((*got)->probability, 0.9f);
  // 0.9f is stored widened to double, which prints as 0.899999976158142. The observations are
  // stored as JSON with the evidence keyed by its direction.
  EXPECT_EQ(raw_->rows("SELECT probability, observations_json, last_updated FROM beliefs"),
            std::vector<std::string>{
                "0.899999976158142|[{\"timestamp\":\"2024-05-01T10:00:00Z\",\"evidence\":"
                "{\"Supports\":0.8},\"prior\":0.5,\"posterior\":0.9}]|2024-05-01T10:00:00+00:00"});

  auto dup = store_->insert_belief(make_belief("likes_tea", 0.5f));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "Storage error: UNIQUE constraint failed: beliefs.key");

  // The key is never rewritten by an update.
  BeliefRecord changed = b;
  changed.key = "renamed";
  changed.probability = 0.25f;
  changed.last_updated = at("2024-06-01T00:00:00Z");
  ASSERT_TRUE(store_->update_belief(changed));
  // The record is still found under its old key with the new probability and time, so the update
  // is matched by id and leaves the key alone.
  auto after = store_->get_belief_by_key("likes_tea");
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->probability, 0.25f);
  EXPECT_EQ((*after)->last_updated, changed.last_updated);
  EXPECT_EQ(*store_->get_belief_by_key("renamed"), std::nullopt);

  // Broken observations read as none and keep the probability; an integer
  // probability is accepted.
  raw_->exec("UPDATE beliefs SET observations_json = 'oops', probability = 1");
  after = store_->get_belief_by_key("likes_tea");
  ASSERT_TRUE(after && *after);
  EXPECT_TRUE((*after)->observations.empty());
  EXPECT_EQ((*after)->probability, 1.0f);
  // Probability text that is not a number fails the read instead of defaulting.
  raw_->exec("UPDATE beliefs SET probability = 'high'");
  EXPECT_FALSE(store_->get_belief_by_key("likes_tea"));
}

TEST_F(SqlitePeopleTest, BeliefQueriesOrderAndFilter) {
  for (auto [key, p] : std::vector<std::pair<std::string, float>>{
           {"mid", 0.5f}, {"low", 0.15f}, {"high", 0.9f}, {"top", 0.95f}})
    ASSERT_TRUE(store_->insert_belief(make_belief(key, p)));
  // beliefs_above includes a probability equal to the threshold (mid at 0.5) and lists the highest
  // first.
  EXPECT_EQ(keys_of(*test_only(*store_).beliefs_above(0.5f)), (std::vector<std::string>{"top", "high", "mid"}));
  // At 0.8 the low belief (0.15) is included alongside those at 0.8 or more, and mid (0.5) is not.
  // Each expected list is ordered by distance from 0.5, farthest first.
  EXPECT_EQ(keys_of(*store_->polarized_beliefs(0.8f)),
            (std::vector<std::string>{"top", "high", "low"}));
  EXPECT_EQ(keys_of(*store_->polarized_beliefs(0.5f)),
            (std::vector<std::string>{"top", "high", "low", "mid"}));
  // No probability can reach a threshold of 1.5, so the list is empty.
  EXPECT_TRUE(store_->polarized_beliefs(1.5f)->empty());
}

TEST_F(SqlitePeopleTest, PatternsStoreReadAndQuery) {
  PatternRecord p{Uuid::new_v4(), "morning", {"coffee", "news"}, 3, at("2024-05-01T10:00:00Z")};
  PatternRecord q{Uuid::new_v4(), "evening", {}, 7, at("2024-05-01T10:00:00Z")};
  ASSERT_TRUE(store_->insert_pattern(p));
  ASSERT_TRUE(store_->insert_pattern(q));
  EXPECT_EQ(*test_only(*store_).get_pattern_by_trigger("morning"), p);
  EXPECT_EQ(*test_only(*store_).get_pattern_by_trigger("noon"), std::nullopt);
  p.trigger = "dawn";
  p.frequency = 9;
  p.actions = {"run"};
  // The update is matched by id, so it can rename the trigger. The old trigger "morning" is then
  // no longer needed for the lookup.
  ASSERT_TRUE(test_only(*store_).update_pattern(p));
  EXPECT_EQ(*test_only(*store_).get_pattern_by_trigger("dawn"), p);
  auto frequent = store_->patterns_with_min_frequency(7);
  ASSERT_TRUE(frequent);
  // Both patterns meet a minimum of 7 inclusively, listed by frequency from 9 down to 7.
  EXPECT_EQ(*frequent, (std::vector<PatternRecord>{p, q}));
  EXPECT_EQ(store_->patterns_with_min_frequency(8)->size(), 1u);
  // A frequency past the unsigned 32-bit maximum makes the whole query fail.
  raw_->exec("UPDATE patterns SET frequency = 4294967296 WHERE trigger = 'evening'");
  EXPECT_FALSE(store_->patterns_with_min_frequency(0));
}

TEST_F(SqlitePeopleTest, LinksReplaceAndMapRelations) {
  const Uuid source = Uuid::new_v4();
  const Uuid target = Uuid::new_v4();
  EXPECT_TRUE(store_->get_links(source)->empty());
  ASSERT_TRUE(store_->insert_link(source, {target, LinkRelation::PartOf, 0.25f}));
  // A second PartOf link between the same ids replaces the first (0.25 becomes 0.75). The
  // Supersedes link is a separate row, giving two links.
  ASSERT_TRUE(store_->insert_link(source, {target, LinkRelation::PartOf, 0.75f}));
  ASSERT_TRUE(store_->insert_link(source, {target, LinkRelation::Supersedes, 1.0f}));
  auto links = store_->get_links(source);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 2u);
  // Relations are stored as snake_case text and strengths as reals, which is why 1.0 prints with
  // its decimal.
  EXPECT_EQ(raw_->rows("SELECT relation, strength FROM links ORDER BY relation"),
            (std::vector<std::string>{"part_of|0.75", "supersedes|1.0"}));
  for (const MemLink& l : *links) {
    EXPECT_EQ(l.target_id, target);
    EXPECT_EQ(l.strength, l.relation == LinkRelation::PartOf ? 0.75f : 1.0f);
  }
  // Relation text the store does not know reads as RelatedTo rather than failing. The strength of
  // 2 identifies that row.
  raw_->exec("UPDATE links SET relation = 'friend_of', strength = 2 WHERE relation = 'part_of'");
  links = store_->get_links(source);
  ASSERT_TRUE(links);
  bool saw_fallback = false;
  for (const MemLink& l : *links)
    if (l.strength == 2.0f) {
      saw_fallback = true;
      EXPECT_EQ(l.relation, LinkRelation::RelatedTo);
    }
  EXPECT_TRUE(saw_fallback);
  // A target that is not a UUID fails the whole get_links call.
  raw_->exec("UPDATE links SET target_id = 'nope'");
  EXPECT_FALSE(store_->get_links(source));
}

}  // namespace
}  // namespace nerivo
