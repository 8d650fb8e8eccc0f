/*
 * Exercises MemoryEngine ingestion and its direct write calls against a fresh on-disk database in
 * each test. The tests cover the stored episodic record, salience clamping, duplicate detection
 * per owner, facts read out of messages and how they supersede older ones, the retrieval
 * generation counter, which embeddings reach the index, the trigger for the background cycle, and
 * rollback when an ingestion throws. The IngestTest fixture opens the engine in SetUp on a file
 * inside a temporary directory. Its helpers record a test failure when a call fails and hand back
 * an empty record, a null pointer or the value. Tests read results back through the engine's store
 * and index, and in one place through raw SQL on the same file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/engine/engine.h"
#include "core/index/memory_index.h"
#include "core/model/content_hash.h"
#include "tests/core/test_support/raw_db.h"
#include "tests/core/test_support/sources.h"
#include "tests/core/test_support/temp_dir.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo {
namespace {

using test::channel_only;

// Members are built in declaration order: dir_ must exist before path_ asks it for a file name.
// They are destroyed in reverse order, so engine_ is closed before the temporary directory goes
// away.
class IngestTest : public testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp stops the test before any test body dereferences a null engine_.
    engine_ = test::value_or_fail(MemoryEngine::open(path_));
    ASSERT_TRUE(engine_);
  }

  // The defaults give an unowned message on "slack" with no salience and no embedding. The gtest
  // streamed message is only evaluated when the check fails, so r.error() is read only for a
  // failed result. On failure a default MemoryRecord is returned so the test can go on and report
  // further mismatches.
  MemoryRecord ingest(std::string_view text, std::string_view channel = "slack",
                      std::optional<std::string_view> user = std::nullopt,
                      std::optional<float> salience = std::nullopt,
                      std::optional<Embedding> embedding = std::nullopt) {
    auto r = engine_->ingest(text, channel, user, salience, std::move(embedding));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : MemoryRecord{};
  }

  // Returns nullptr when the lookup fails, so callers ASSERT on the pointer before they
  // dereference it.
  SharedRecord stored(const Uuid& id) {
    auto r = engine_->store().get_memory(id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nullptr;
  }

  uint64_t count(MemoryTier tier) { return test::value_or_fail(engine_->store().count_by_tier(tier)); }

  // "subject|predicate|object" of every stored Semantic fact, newest first.
  std::vector<std::string> facts() {
    std::vector<std::string> out;
    // Records whose content is not a Fact, such as preferences or promoted text, are skipped. The
    // listing is capped at 1000, which is more than any test here stores.
    for (const SharedRecord& r : test::value_or_fail(engine_->store().list_by_tier(MemoryTier::Semantic, 1000))) {
      if (const auto* f = std::get_if<content::Fact>(&r->content))
        out.push_back(f->subject + "|" + f->predicate + "|" + f->object);
    }
    return out;
  }

  test::TempDir dir_;
  const std::string path_ = dir_.file("memory.db");
  std::unique_ptr<MemoryEngine> engine_;
};

TEST_F(IngestTest, BuildsTheEpisodicRecord) {
  // The padding is there to prove the stored text keeps its surrounding spaces.
  const std::string text = "  Busy right now, call me later.  ";
  MemoryRecord r = ingest(text, "Telegram", "u-1", 0.7f, Embedding{1, 0, 0});
  SharedRecord s = stored(r.id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tier, MemoryTier::Episodic);
  EXPECT_EQ(std::get<content::Text>(s->content).text, text);  // not trimmed
  ASSERT_TRUE(s->embedding);
  EXPECT_EQ(*s->embedding, (Embedding{1, 0, 0}));
  EXPECT_EQ(s->source.channel, "Telegram");
  ASSERT_TRUE(s->source.identity_id);
  EXPECT_FALSE(s->source.chat_id || s->source.thread_id || s->source.message_id);
  // The given salience 0.7 appears in both the first and the last field; the three middle fields
  // start at 1.0.
  EXPECT_EQ(s->salience, (Salience{0.7f, 1.0f, 1.0f, 1.0f, 0.7f}));
  EXPECT_EQ(s->temporal.ingestion_time, s->temporal.last_accessed);
  EXPECT_FALSE(s->temporal.event_time || s->temporal.relevance_schedule);
  EXPECT_EQ(s->temporal.access_count, 0u);
  // "right now" marks a passing state.
  EXPECT_EQ(s->temporal.durability, Durability::Temporary);
  EXPECT_EQ(s->privacy.kind, PrivacyLevel::Kind::Private);
  EXPECT_TRUE(s->links.empty() && s->tags.empty() && s->metadata.empty());
  EXPECT_EQ(s->content_hash, compute_content_hash(content::Text{text}));
  EXPECT_FALSE(s->namespace_);
  // The vector may still be waiting to enter the index, so indexed and pending are summed: exactly
  // one vector in total.
  EXPECT_EQ(engine_->index().stats().indexed + engine_->index().stats().pending, 1u);

  // Ingesting with a user id creates a person whose display name is that raw id.
  auto person = test::value_or_fail(engine_->store().get_person(*s->source.identity_id));
  ASSERT_TRUE(person);
  EXPECT_EQ(person->display_name, "u-1");

  EXPECT_EQ(ingest("no sender").source.identity_id, std::nullopt);
}

TEST_F(IngestTest, SalienceIsClampedWithAnEvenChanceForUnknown) {
  struct Case {
    std::optional<float> given;
    float stored;
  } cases[] = {
      {1.7f, 1.0f},
      {-0.2f, 0.0f},
      {std::numeric_limits<float>::quiet_NaN(), 0.5f},
      {std::nullopt, 0.5f},
      {0.25f, 0.25f},
      {std::numeric_limits<float>::infinity(), 1.0f},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a distinct text ("message 0", "message 1", ...) so no case is folded into an
    // earlier one as a duplicate.
    MemoryRecord r = ingest("message " + std::to_string(n++), "slack", std::nullopt, c.given);
    SharedRecord s = stored(r.id);
    ASSERT_TRUE(s);
    // For example, 1.7 is stored as 1.0, -0.2 as 0.0, and both NaN and a missing value as 0.5. The
    // given value is streamed only so a failure can name its case.
    EXPECT_EQ(s->salience, (Salience{c.stored, 1.0f, 1.0f, 1.0f, c.stored}))
        << (c.given ? std::to_string(*c.given) : "none");
  }
}

TEST_F(IngestTest, ExactDuplicatesReturnTheStoredMemory) {
  MemoryRecord first = ingest("See you at noon", "slack", "alice");
  auto fact = engine_->store_fact("User", "lives_in", "Paris", 0.9f, channel_only("x"),
                                  std::nullopt);
  ASSERT_TRUE(fact);
  const uint64_t episodes = count(MemoryTier::Episodic);
  const uint64_t semantic = count(MemoryTier::Semantic);

  struct Case {
    std::string text, channel;
    std::optional<std::string> user;
    Uuid expected;
  } duplicates[] = {
      {"See you at noon", "slack", "alice", first.id},
      // The canonical text of a stored fact is that fact's content.
      {"fact:User:lives_in:Paris", "slack", std::nullopt, fact->id},
  };
  for (const Case& c : duplicates) {
    // A duplicate must return the stored id without moving the retrieval generation, so cached
    // retrievals stay valid.
    const uint64_t generation = engine_->retrieval_generation();
    std::optional<std::string_view> user;
    if (c.user) user = *c.user;
    MemoryRecord r = ingest(c.text, c.channel, user);
    EXPECT_EQ(r.id, c.expected) << c.text << " on " << c.channel;
    EXPECT_EQ(engine_->retrieval_generation(), generation) << c.text;
  }
  EXPECT_EQ(count(MemoryTier::Episodic), episodes);
  EXPECT_EQ(count(MemoryTier::Semantic), semantic);

  // Duplicates are per owner: the same words from another sender, or from
  // nobody, are their own memory.
  MemoryRecord bobs = ingest("See you at noon", "wechat", "bob");
  MemoryRecord nobodys = ingest("See you at noon", "discord");
  EXPECT_NE(bobs.id, first.id);
  EXPECT_NE(nobodys.id, first.id);
  EXPECT_NE(nobodys.id, bobs.id);
  // With no sender, the channel does not separate duplicates: "email" gets back the memory first
  // stored from "discord".
  EXPECT_EQ(ingest("See you at noon", "email").id, nobodys.id);

  // Letter case and leading or trailing spaces make a different text, so none of these matches the
  // first message.
  for (const char* other : {"see you at noon", "See you at noon ", " See you at noon"}) {
    MemoryRecord r = ingest(other);
    EXPECT_NE(r.id, first.id) << '"' << other << '"';
    EXPECT_TRUE(stored(r.id)) << '"' << other << '"';
  }
  // Five new episodes: bob's, nobody's, and the three variants. The "email" call was a duplicate
  // and added nothing.
  EXPECT_EQ(count(MemoryTier::Episodic), episodes + 5);
}

TEST_F(IngestTest, EveryMessageOfASenderCountsDuplicatesIncluded) {
  MemoryRecord r = ingest("hello", "slack", "U42");
  // Dereferenced without a check because the message came with a user, so ingest attached an
  // identity.
  const Uuid person_id = *r.source.identity_id;
  auto interactions = [&] {
    auto p = test::value_or_fail(engine_->store().get_person(person_id));
    return p ? p->interaction_count : 0u;
  };
  EXPECT_EQ(interactions(), 1u);
  ingest("hello", "slack", "U42");  // duplicate
  ingest("something else", "slack", "U42");
  // Three messages, one of them a duplicate, give an interaction count of 3.
  EXPECT_EQ(interactions(), 3u);
  // Another channel is another account, hence another person.
  MemoryRecord elsewhere = ingest("hi", "discord", "U42");
  EXPECT_NE(*elsewhere.source.identity_id, person_id);
  EXPECT_EQ(interactions(), 3u);
}

TEST_F(IngestTest, ANewFactSupersedesTheOldOneIgnoringLetterCase) {
  // Subject and predicate differ from the later fact only in letter case, yet this is the fact
  // that gets superseded.
  auto paris = engine_->store_fact("user", "LIVES_IN", "Paris", 0.8f, channel_only("x"),
                                   std::nullopt);
  auto same = engine_->store_fact("User", "lives_in", "berlin", 0.6f, channel_only("x"),
                                  std::nullopt);
  auto other = engine_->store_fact("User", "works_at", "Acme", 0.6f, channel_only("x"),
                                   std::nullopt);
  ASSERT_TRUE(paris && same && other);

  // A message from nobody in particular: its facts are shared, like these.
  const MemoryRecord message = ingest("I live in Berlin.", "telegram");
  std::vector<std::string> all = facts();
  // Three direct facts plus the one read out of the message.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.front(), "User|lives_in|Berlin");

  auto list = test::value_or_fail(engine_->store().list_by_tier(MemoryTier::Semantic, 1));
  ASSERT_EQ(list.size(), 1u);
  const SharedRecord& berlin = list.front();
  EXPECT_EQ(berlin->source, channel_only("telegram"));
  // It points back at the message it was read out of, and at what it replaced.
  auto links = test::value_or_fail(engine_->store().get_links(berlin->id));
  // Sorting by the relation's numeric value fixes the order that the two expectations below depend
  // on.
  std::ranges::sort(links, {}, [](const MemLink& l) { return static_cast<int>(l.relation); });
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0], (MemLink{paris->id, LinkRelation::Supersedes, 1.0f}));
  EXPECT_EQ(links[1], (MemLink{message.id, LinkRelation::CausedBy, 1.0f}));

  // Superseding multiplies the old fact's scores by 0.3: 0.8 becomes 0.24, and base and effective
  // scores move together.
  EXPECT_EQ(stored(paris->id)->salience.base_score, 0.8f * 0.3f);
  EXPECT_EQ(stored(paris->id)->salience.effective_score, 0.8f * 0.3f);
  // The same fact in other letter case is not replaced; other predicates are untouched.
  EXPECT_EQ(stored(same->id)->salience.base_score, 0.6f);
  EXPECT_EQ(stored(other->id)->salience.base_score, 0.6f);

  // Stating it again stores a second, identical fact beside the first.
  ingest("I live in Berlin!");
  all = facts();
  EXPECT_EQ(std::count(all.begin(), all.end(), "User|lives_in|Berlin"), 2);
  // Paris was superseded already: it is neither linked nor demoted again.
  EXPECT_EQ(stored(paris->id)->salience.base_score, 0.8f * 0.3f);

  // A sender's facts are theirs, and replace only their own.
  const MemoryRecord sent = ingest("I live in Tokyo.", "telegram", "u1");
  list = test::value_or_fail(engine_->store().list_by_tier(MemoryTier::Semantic, 1));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front()->source.identity_id, sent.source.identity_id);
  EXPECT_EQ(stored(paris->id)->salience.base_score, 0.8f * 0.3f);
  EXPECT_EQ(stored(same->id)->salience.base_score, 0.6f);
}

TEST_F(IngestTest, AFactRestatedAgainAndAgainFormsAChain) {
  // "Paris" appears twice; the second time it is a separate fact that supersedes Berlin, not a
  // reuse of the first.
  const std::vector<std::string> cities = {"Paris", "Berlin", "Paris", "Oslo", "Rome"};
  std::vector<Uuid> ids;
  for (size_t i = 0; i < cities.size(); ++i) {
    // Each message differs, so none is a duplicate of an earlier one.
    ingest("I live in " + cities[i] + std::string(i + 1, '.'), "telegram", "u1");
    auto newest = test::value_or_fail(engine_->store().list_by_tier(MemoryTier::Semantic, 1));
    ASSERT_EQ(newest.size(), 1u);
    // The newest Semantic record after each message is the fact that message produced, so ids ends
    // up in statement order.
    ids.push_back(newest.front()->id);
  }
  test::RawDb raw(path_);
  std::vector<std::string> expected;
  // Each fact points at the one stated just before it: four links for five statements, such as
  // ids[1]>ids[0].
  for (size_t i = 1; i < ids.size(); ++i)
    expected.push_back(ids[i].to_string() + ">" + ids[i - 1].to_string());
  // Sorted so the list matches the SQL ORDER BY 1 on the same concatenated strings.
  std::sort(expected.begin(), expected.end());
  // The messages that stated the values are chained beside the facts; only the facts' chain is checked here.
  EXPECT_EQ(raw.rows("SELECT l.source_id || '>' || l.target_id FROM links l JOIN memories m ON m.id = l.source_id "
                     "WHERE l.relation = 'supersedes' AND m.tier = 'semantic' ORDER BY 1"),
            expected);
  // The episodic messages form a chain of their own, with the same count of 4.
  EXPECT_EQ(raw.rows("SELECT count(*) FROM links l JOIN memories m ON m.id = l.source_id "
                     "WHERE l.relation = 'supersedes' AND m.tier = 'episodic'"),
            std::vector<std::string>{"4"});
  const float base = stored(ids.back())->salience.base_score;
  for (size_t i = 0; i + 1 < ids.size(); ++i)
    EXPECT_FLOAT_EQ(stored(ids[i])->salience.base_score, base * 0.3f) << i;
  EXPECT_FLOAT_EQ(stored(ids.back())->salience.base_score, base);
}

TEST_F(IngestTest, PreferencesAndRelationshipsAreStored) {
  ingest("I like green tea", "slack");
  ingest("Bob is Tom's brother", "wechat");
  std::vector<std::string> prefs;
  for (const SharedRecord& r : test::value_or_fail(engine_->store().list_by_tier(MemoryTier::Semantic, 100))) {
    // Only preferences are collected here; facts() gathers the relationship facts separately.
    if (const auto* p = std::get_if<content::Preference>(&r->content)) prefs.push_back(p->key + "=" + p->value);
  }
  EXPECT_EQ(prefs, std::vector<std::string>{"likes=green tea"});
  std::vector<std::string> all = facts();
  std::sort(all.begin(), all.end());
  // One relationship sentence yields two facts, one in each direction.
  EXPECT_EQ(all, (std::vector<std::string>{"Bob|sibling_of|Tom", "Tom|sibling_of|Bob"}));
}

TEST_F(IngestTest, StoredMessagesAndDirectWritesMoveTheGeneration) {
  uint64_t g = engine_->retrieval_generation();
  ingest("first");
  EXPECT_GT(engine_->retrieval_generation(), g);
  g = engine_->retrieval_generation();
  ASSERT_TRUE(engine_->store_fact("User", "likes", "tea", 0.5f, channel_only("x"), std::nullopt));
  EXPECT_GT(engine_->retrieval_generation(), g);
  g = engine_->retrieval_generation();
  ASSERT_TRUE(engine_->store_preference("drink", "tea", 0.5f));
  EXPECT_GT(engine_->retrieval_generation(), g);
  g = engine_->retrieval_generation();
  // Resolving a person and observing a belief are writes that leave the generation where it was.
  ASSERT_TRUE(engine_->resolve_person("slack", "u9", "Ann"));
  ASSERT_TRUE(engine_->observe_belief("k", Evidence::Direction::Supports, 0.5f));
  EXPECT_EQ(engine_->retrieval_generation(), g);
}

TEST_F(IngestTest, AVectorOfAnotherDimensionIsStoredButNotIndexed) {
  // The first vector fixes the index dimension at three.
  ingest("three", "slack", std::nullopt, std::nullopt, Embedding{1, 0, 0});
  // Capture starts before the mismatched ingest so that the warning it prints can be checked.
  testing::internal::CaptureStderr();
  MemoryRecord two = ingest("two", "slack", std::nullopt, std::nullopt, Embedding{1, 0});
  const std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(warning.empty());
  SharedRecord s = stored(two.id);
  ASSERT_TRUE(s && s->embedding);
  EXPECT_EQ(*s->embedding, (Embedding{1, 0}));
  const auto stats = engine_->index().stats();
  // Only the three-dimensional vector counts; the two-dimensional one is stored on the record but
  // kept out of the index.
  EXPECT_EQ(stats.indexed + stats.pending, 1u);
}

TEST_F(IngestTest, EveryHundredthStoredMessageAsksForABackgroundCycle) {
  // Atomic because the hook is called from the background cycle while the test thread reads the
  // count.
  std::atomic<int> cycles{0};
  engine_->set_cycle_hook_for_test([&](CycleStep step) {
    if (step == CycleStep::Counts) ++cycles;
  });
  // Three texts equal but for letter case form a group the cycle promotes to
  // one Semantic memory, once.
  auto promoted = [&] {
    uint64_t n = 0;
    for (const SharedRecord& r : test::value_or_fail(engine_->store().list_by_tier(MemoryTier::Semantic, 1000)))
      n += std::holds_alternative<content::Text>(r->content);
    return n;
  };
  ingest("Good morning");
  ingest("GOOD MORNING");
  ingest("good morning");
  // 3 greetings plus 96 distinct messages (i from 3 to 98) make 99 stored ingestions. The repeats
  // add nothing.
  for (int i = 3; i < 99; ++i) {
    ingest("message number " + std::to_string(i));
    ingest("message number " + std::to_string(i));  // duplicates do not count
  }
  // The cycle runs in the background, so the count is read only after the engine is idle.
  engine_->wait_idle();
  EXPECT_EQ(cycles.load(), 0);
  // The 100th stored message triggers the first cycle.
  ingest("the hundredth");
  engine_->wait_idle();
  EXPECT_EQ(cycles.load(), 1);
  // The three greetings become a single promoted memory.
  EXPECT_EQ(promoted(), 1u);
  // 99 more messages bring the total to 199, one short of the next trigger.
  for (int i = 100; i < 199; ++i) ingest("more " + std::to_string(i));
  engine_->wait_idle();
  EXPECT_EQ(cycles.load(), 1);
  ingest("the two hundredth");
  engine_->wait_idle();
  EXPECT_EQ(cycles.load(), 2);
  // The second cycle does not promote the greeting group again.
  EXPECT_EQ(promoted(), 1u);
}

// A throw in the middle of an ingestion (after its memory, person and vector
// were written, before its facts) leaves the store, the index and the
// counters as they were, for one message and for a batch, and the next
// call works: nothing holds the write lock or a dangling batch.
TEST_F(IngestTest, AThrowMidIngestLeavesNothingBehind) {
  ingest("I live in Paris", "chat", "ann", std::nullopt, Embedding{1, 0, 0});
  // Snapshot of every counter a half-done ingestion could leave changed: tier counts, people,
  // links, vectors, stored ingestions and the generation.
  auto state = [&] {
    const StoreCounts c = test::value_or_fail(engine_->store().table_counts());
    const auto index = engine_->index().stats();
    std::string out;
    for (uint64_t n : c.memories_by_tier) out += std::to_string(n) + ",";
    out += " people " + std::to_string(c.people) + " links " + std::to_string(c.links);
    out += " vectors " + std::to_string(index.indexed + index.pending);
    out += " stored " + std::to_string(engine_->stored_ingestions());
    out += " generation " + std::to_string(engine_->retrieval_generation());
    return out;
  };
  const std::string before = state();
  const auto sender = test::value_or_fail(engine_->store().find_person_by_channel("chat", "ann"));
  ASSERT_TRUE(sender);

  int calls = 0;
  engine_->set_ingest_hook_for_test([&] {
    // Throws on the hook call that brings the counter to 2.
    if (++calls == 2) throw std::runtime_error("midway");
  });
  // Starting at 1, the very first hook call reaches 2 and throws.
  calls = 1;  // the first message throws
  EXPECT_THROW((void)engine_->ingest("I work at Acme", "chat", "bob", std::nullopt, Embedding{0, 1, 0}),
               std::runtime_error);
  EXPECT_EQ(state(), before);

  // Starting at 0, the first message passes and the second throws. The first message's writes must
  // be undone as well.
  calls = 0;  // the second message of the batch throws
  std::vector<IngestMessage> batch(3);
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i].text = "I moved to Berlin " + std::to_string(i);
    batch[i].channel = "chat";
    batch[i].user_id = "cleo";
    // Each message gets its own text and vector so that none is a duplicate of another.
    batch[i].embedding = Embedding{0, 0, 1.0f + static_cast<float>(i)};
  }
  EXPECT_THROW((void)engine_->ingest_many(batch), std::runtime_error);
  EXPECT_EQ(state(), before);
  const auto again = test::value_or_fail(engine_->store().get_person(sender->id));
  ASSERT_TRUE(again);
  // Compared with the count read before either throw.
  EXPECT_EQ(again->interaction_count, sender->interaction_count);

  // Clearing the hook makes the same calls succeed. This shows that no lock or open batch was left
  // behind.
  engine_->set_ingest_hook_for_test(nullptr);
  MemoryRecord next = ingest("I work at Acme", "chat", "bob", std::nullopt, Embedding{0, 1, 0});
  EXPECT_TRUE(stored(next.id));
  EXPECT_EQ(facts().front(), "User|works_at|Acme");
  // 2 = ann's first message plus bob's. After the batch of three, the total becomes 5.
  EXPECT_EQ(engine_->stored_ingestions(), 2u);
  auto many = engine_->ingest_many(batch);
  ASSERT_TRUE(many);
  EXPECT_EQ(engine_->stored_ingestions(), 5u);
}

}  // namespace
}  // namespace nerivo
