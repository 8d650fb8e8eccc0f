#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "core/context/context_builder.h"
#include "core/context/context_lines.h"
#include "core/engine/engine.h"
#include "tests/core/test_support/raw_db.h"
#include "tests/core/test_support/temp_dir.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo {
namespace {

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

Timestamp at(const char* text) { return *parse_rfc3339(text); }

class GetContextTest : public testing::Test {
 protected:
  void SetUp() override {
    engine_ = test::value_or_fail(MemoryEngine::open(path_));
    ASSERT_TRUE(engine_);
  }

  // Stores a memory as given: ingestion is another unit's work.
  void put(MemoryTier tier, MemContent content, const char* ingested, float base_score,
           std::string channel = "cli", std::optional<Uuid> identity = std::nullopt) {
    MemoryRecord r;
    r.id = Uuid::new_v4();
    r.tier = tier;
    r.content = std::move(content);
    r.temporal.ingestion_time = at(ingested);
    r.temporal.last_accessed = r.temporal.ingestion_time;
    r.source.channel = std::move(channel);
    r.source.identity_id = identity;
    r.salience = Salience{base_score, 0.5f, 1.0f, 1.0f, base_score};
    ASSERT_TRUE(engine_->store().insert_memory(r));
  }
  void fact(const char* s, const char* p, const char* o, float score, const char* ingested) {
    put(MemoryTier::Semantic, content::Fact{s, p, o}, ingested, score);
  }
  void preference(const char* key, const char* value, float confidence, float score,
                  const char* ingested) {
    put(MemoryTier::Semantic, content::Preference{key, value, confidence}, ingested, score);
  }
  void episode(std::string text, const char* ingested, float score, std::string channel = "cli") {
    put(MemoryTier::Episodic, content::Text{std::move(text)}, ingested, score, std::move(channel));
  }

  std::string context(uint64_t max_tokens, std::optional<std::string_view> channel = std::nullopt,
                      std::optional<Uuid> person = std::nullopt) {
    auto text = engine_->get_context(max_tokens, channel, person);
    if (!text) {
      ADD_FAILURE() << text.error().message();
      return "<error>";
    }
    return *text;
  }

  // The store of someone who has talked to the system for a few days.
  Uuid fill_realistic_store() {
    preference("coffee", "black", 0.9f, 0.9f, "2024-05-01T08:00:00Z");
    preference("editor", "vim", 0.8f, 0.6f, "2024-05-02T08:00:00Z");
    preference("music", "jazz", 0.25f, 0.95f, "2024-05-02T09:00:00Z");
    fact("User", "lives_in", "Paris", 0.95f, "2024-05-01T09:00:00Z");
    fact("User", "works_at", "Acme", 0.7f, "2024-05-01T10:00:00Z");
    fact("Alice", "sister_of", "User", 0.5f, "2024-05-03T12:01:00Z");
    fact("Bob", "knows", "Carol", 0.2f, "2024-05-03T12:02:00Z");

    Person alice;
    alice.id = *Uuid::parse("6f1c2a4e-0b7d-4c1e-9a55-3d2f8e9b0c11");
    alice.identities = {ChannelIdentity{"telegram", "alice42", std::nullopt, "Alice"}};
    alice.display_name = "Alice";
    alice.relationship_to_user = "sister";
    alice.tags = {"family"};
    alice.first_seen = alice.last_seen = at("2024-05-03T12:00:00Z");
    alice.interaction_count = 12;
    EXPECT_TRUE(engine_->store().insert_person(alice));
    put(MemoryTier::Episodic, content::Text{"Lunch on Sunday?"}, "2024-05-03T12:00:00Z", 0.6f,
        "telegram", alice.id);
    put(MemoryTier::Episodic, content::Event{"Birthday", at("2024-06-02T18:00:00Z"), std::nullopt},
        "2024-05-03T12:05:00Z", 0.8f, "telegram", alice.id);
    episode("Finished the quarterly report.", "2024-05-04T17:30:00Z", 0.3f);

    const Timestamp seen = at("2024-05-04T07:00:00Z");
    EXPECT_TRUE(engine_->store().insert_pattern({Uuid::new_v4(), "morning", {"coffee", "news"}, 7, seen}));
    EXPECT_TRUE(engine_->store().insert_pattern({Uuid::new_v4(), "friday", {"movie"}, 3, seen}));
    EXPECT_TRUE(engine_->store().insert_pattern({Uuid::new_v4(), "rarely", {"x"}, 2, seen}));
    EXPECT_TRUE(engine_->store().insert_belief({Uuid::new_v4(), "user_is_vegetarian", 0.85f, {}, seen}));
    EXPECT_TRUE(engine_->store().insert_belief({Uuid::new_v4(), "user_prefers_tea", 0.1f, {}, seen}));
    EXPECT_TRUE(engine_->store().insert_belief({Uuid::new_v4(), "weekend_hiker", 0.6f, {}, seen}));
    return alice.id;
  }

  test::TempDir dir_;
  const std::string path_ = dir_.file("memory.db");
  std::unique_ptr<MemoryEngine> engine_;
};

TEST_F(GetContextTest, RealisticStoreWholeBlock) {
  const Uuid alice = fill_realistic_store();
  const std::string expected =
      "[Nerivo Memory Context]"
      "\n## User Profile\n"
      "- coffee = black (confidence: 90%)\n"
      "- editor = vim (confidence: 80%)\n"
      "\n## Known Facts\n"
      "- User lives_in Paris (confidence: 95%)\n"
      "- User works_at Acme (confidence: 70%)\n"
      "- Alice sister_of User (confidence: 50%)\n"
      "\n## Current Conversation Partner\n"
      "- Name: Alice\n"
      "- Relationship: sister\n"
      "  - Event: Birthday at 2024-06-02 18:00\n"
      "  - Lunch on Sunday?\n"
      "- Interactions: 12\n"
      "- Tags: family\n"
      "\n## Recent Context\n"
      "- [2024-05-04 17:30] Finished the quarterly report.\n"
      "- [2024-05-03 12:05] Event: Birthday at 2024-06-02 18:00\n"
      "- [2024-05-03 12:00] Lunch on Sunday?\n"
      "\n## Active Patterns\n"
      "- When \"morning\": coffee, news (seen 7x)\n"
      "- When \"friday\": movie (seen 3x)\n"
      "\n## Beliefs\n"
      "- user_prefers_tea (unlikely, 10%)\n"
      "- user_is_vegetarian (likely, 85%)\n";
  EXPECT_EQ(context(4000, std::nullopt, alice), expected);
  // B = 4 × max_tokens saturates instead of wrapping to a small budget.
  EXPECT_EQ(context(kNoLimit, std::nullopt, alice), expected);
  EXPECT_EQ(context(kNoLimit / 4 + 1, std::nullopt, alice), expected);

  // By channel, the recent lines are that channel's, newest stored first; an
  // another person sees neither Alice nor what she owns, only what is shared.
  const std::string by_channel = context(4000, "telegram");
  EXPECT_NE(by_channel.find("\n## Recent Context\n"
                            "- [2024-05-03 12:05] Event: Birthday at 2024-06-02 18:00\n"
                            "- [2024-05-03 12:00] Lunch on Sunday?\n"
                            "\n## Active Patterns\n"),
            std::string::npos)
      << by_channel;
  const std::string someone_else = context(4000, "telegram", Uuid::new_v4());
  EXPECT_EQ(someone_else.find("## Current Conversation Partner"), std::string::npos);
  EXPECT_EQ(someone_else.find("Lunch on Sunday"), std::string::npos) << someone_else;
  EXPECT_EQ(someone_else.find("Birthday"), std::string::npos) << someone_else;
  EXPECT_NE(someone_else.find("- User lives_in Paris"), std::string::npos) << someone_else;

  // 60 tokens: 217 bytes shared as 60, 60, 48, 24 and 24 among the five
  // sections; the first pass leaves 108 unused, 21 more each is still too
  // little for any further line, so three sections stay out.
  EXPECT_EQ(context(60),
            "[Nerivo Memory Context]"
            "\n## User Profile\n- coffee = black (confidence: 90%)\n"
            "\n## Known Facts\n- User lives_in Paris (confidence: 95%)\n");
}

TEST_F(GetContextTest, TinyBudgetsCutTheHeader) {
  fill_realistic_store();
  EXPECT_EQ(context(0), "...[truncated]\n");
  EXPECT_EQ(context(5), "[Nerivo Memory Conte...[truncated]\n");
}

TEST_F(GetContextTest, EmptyStoreIsTheHeaderAlone) {
  EXPECT_EQ(context(4000), "[Nerivo Memory Context]");
  EXPECT_EQ(context(kNoLimit, "cli", Uuid::new_v4()), "[Nerivo Memory Context]");
  EXPECT_EQ(context(0), "...[truncated]\n");
}

TEST_F(GetContextTest, PreferenceShownFromConfidencePointThree) {
  preference("tea", "green", 0.25f, 0.9f, "2024-05-01T08:00:00Z");
  preference("juice", "apple", 0.3f, 0.9f, "2024-05-01T09:00:00Z");
  EXPECT_EQ(context(1000),
            "[Nerivo Memory Context]\n## User Profile\n- juice = apple (confidence: 30%)\n");
}

TEST_F(GetContextTest, NearDuplicatesAndEqualKeys) {
  fact("Alice", "likes", "tea", 0.8f, "2024-05-01T08:00:00Z");
  fact("Alice", "likes", "tea", 0.9f, "2024-05-01T09:00:00Z");
  // Equal keys once punctuation and letter case are ignored; equal priority,
  // so the one read first (ingested last) wins.
  fact("bob", "LIKES", "coffee", 0.5f, "2024-05-01T10:00:00Z");
  fact("Bob,", "likes:", "coffee!", 0.5f, "2024-05-01T11:00:00Z");
  EXPECT_EQ(context(1000),
            "[Nerivo Memory Context]\n## Known Facts\n"
            "- Alice likes tea (confidence: 90%)\n"
            "- Alice likes tea (confidence: 80%)\n"
            "- Bob, likes: coffee! (confidence: 50%)\n");
}

// A statement repeated by its owner shows once, under that owner's name, at
// the place of its first copy; the same words from another owner, or at
// another score, are other statements. Enough owners that their names are
// read all at once; one owner has no stored person and keeps "User".
TEST_F(GetContextTest, RepeatedStatementsShowOnceUnderTheirOwnersNames) {
  const char* const names[] = {"Ann", "Ben", "Cat", "Dan", "Eve", "Fay", "Gus", "Hal", "Ida",
                               "Jon", "Kim", "Lou", "Max", "Ned", "Oli", "Pam", "Quin", "Rex"};
  std::vector<Uuid> owners;
  for (const char* name : names) {
    Person p;
    p.id = Uuid::new_v4();
    p.display_name = name;
    p.first_seen = p.last_seen = at("2024-05-01T00:00:00Z");
    ASSERT_TRUE(engine_->store().insert_person(p));
    owners.push_back(p.id);
  }
  owners.push_back(Uuid::new_v4());  // never stored as a person
  int minute = 0;
  auto said = [&](size_t owner, MemContent content, float score) {
    char when[32];
    std::snprintf(when, sizeof when, "2024-05-02T%02d:%02d:00Z", minute / 60, minute % 60);
    ++minute;
    put(MemoryTier::Semantic, std::move(content), when, score, "cli", owners[owner]);
  };
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < owners.size(); ++i) {
      said(i, content::Fact{"User", "owns", std::string(i + 1, 'k') + " kites"},
           0.3f + 0.03f * static_cast<float>(i));
      said(i, content::Preference{"drink", std::string(i + 1, 't') + " tea", 0.9f}, 0.5f);
    }
  }
  said(0, content::Fact{"User", "owns", "k kites"}, 0.95f);  // the same words, another score
  const std::string block = context(4000);
  auto count = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = block.find(line); at != std::string::npos; at = block.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("- Ann owns k kites (confidence: 95%)\n"), 1u);
  // Its 30% copies are near-duplicates of that line, shown at most once.
  EXPECT_EQ(count("- Ann owns k kites (confidence: 30%)\n"), 0u);
  for (size_t i = 1; i < std::size(names); ++i) {
    const std::string kites = std::string(i + 1, 'k') + " kites";
    EXPECT_EQ(count("- " + std::string(names[i]) + " owns " + kites + " (confidence: "), 1u) << names[i];
  }
  EXPECT_EQ(count("- User owns " + std::string(owners.size(), 'k') + " kites (confidence: 84%)\n"), 1u);
  // Preferences of another owner than the reader carry the owner's name.
  EXPECT_EQ(count("- Rex: drink = " + std::string(std::size(names), 't') + " tea (confidence: 90%)\n"), 1u);
  EXPECT_EQ(count("- drink = " + std::string(owners.size(), 't') + " tea (confidence: 90%)\n"), 1u);
  // Highest priority first: the 95% line opens the facts.
  EXPECT_NE(block.find("## Known Facts\n- Ann owns k kites (confidence: 95%)\n"), std::string::npos);
}

// A channel's recent lines may be facts; one read out of Ann's message reads
// under her name there as among the known facts, never as "User".
TEST_F(GetContextTest, RecentFactsReadUnderTheirOwnersNames) {
  Person ann;
  ann.id = Uuid::new_v4();
  ann.display_name = "Ann";
  ann.first_seen = ann.last_seen = at("2024-05-01T00:00:00Z");
  ASSERT_TRUE(engine_->store().insert_person(ann));
  put(MemoryTier::Semantic, content::Fact{"User", "lives_in", "Porto"}, "2024-05-02T10:00:00Z",
      0.9f, "telegram", ann.id);
  put(MemoryTier::Semantic, content::Fact{"User", "owns", "a kite"}, "2024-05-02T10:01:00Z", 0.9f,
      "telegram", Uuid::new_v4());  // an owner never stored as a person keeps the placeholder
  const std::string block = context(4000, "telegram");
  EXPECT_NE(block.find("\n## Recent Context\n"
                       "- [2024-05-02 10:01] User owns a kite\n"
                       "- [2024-05-02 10:00] Ann lives_in Porto\n"),
            std::string::npos)
      << block;
  EXPECT_EQ(block.find("User lives_in"), std::string::npos) << block;
}

TEST_F(GetContextTest, FirstLineThatDoesNotFitEndsItsSection) {
  fact("User", "wrote", std::string(400, 'w').c_str(), 0.9f, "2024-05-01T08:00:00Z");
  fact("User", "owns", "cat", 0.5f, "2024-05-01T09:00:00Z");
  // 50 tokens: 177 bytes shared, 354 after the second pass; the section's
  // first line needs 448 with the title, and the short second line is not
  // shown although it would fit.
  EXPECT_EQ(context(50), "[Nerivo Memory Context]");
  EXPECT_EQ(context(200),
            "[Nerivo Memory Context]\n## Known Facts\n"
            "- User wrote " + std::string(400, 'w') + " (confidence: 90%)\n"
            "- User owns cat (confidence: 50%)\n");
}

// Facts and preferences are read a page at a time in the order they are
// shown, and no further than the budget reaches: the block must be the one
// built from the whole listing, sorted. Many rows per page, ties in score
// and in ingestion time, scores that are not numbers or below the shown
// threshold, preferences below their confidence, near-duplicate lines and
// rows of other people.
TEST_F(GetContextTest, PagedReadsGiveTheBlockOfAWholeRead) {
  const Uuid reader = Uuid::new_v4(), other = Uuid::new_v4();
  std::mt19937 rng(23);
  auto pick = [&](auto const& options) { return options[rng() % std::size(options)]; };
  const float scores[] = {0.9f, 0.7f, 0.7f, 0.5f, 0.3f, 0.29f, 0.1f, std::nanf("")};
  const char* times[] = {"2024-05-01T08:00:00Z", "2024-05-01T09:00:00Z", "2024-05-02T08:00:00Z",
                         "2024-05-02T08:00:00.5Z", "2024-05-03T08:00:00Z"};
  // A long line skipped as a repeat still ends its section where it does
  // not fit: the long word makes such lines.
  const std::string long_word(150, 'q');
  const char* words[] = {"tea", "green tea", "Paris", "paris", "Acme", "a red bike", "chess",
                         long_word.c_str()};
  const std::optional<Uuid> owners[] = {std::nullopt, reader, other};
  for (int i = 0; i < 400; ++i) {
    const std::string word = pick(words);
    MemContent content;
    switch (i % 5) {
      case 0: case 1: content = content::Fact{"User", pick(std::array{"likes", "owns"}), word}; break;
      case 2: content = content::Fact{"Bob " + std::to_string(i % 13), "knows", word}; break;
      case 3: content = content::Preference{"drink " + std::to_string(i % 17), word,
                                            pick(std::array{0.9f, 0.5f, 0.3f, 0.2f})}; break;
      default: content = content::Text{"said " + word}; break;
    }
    put(MemoryTier::Semantic, std::move(content), pick(times), pick(scores), "cli", pick(owners));
  }

  for (const std::optional<Uuid>& person : {std::optional<Uuid>(), std::optional<Uuid>(reader)}) {
    auto listing = person ? engine_->store().list_visible_by_tier(MemoryTier::Semantic, *person, 10000, true)
                          : engine_->store().list_by_tier_ordered_by_ingestion(MemoryTier::Semantic, 10000);
    ASSERT_TRUE(listing);
    std::vector<ContextSection> whole = {make_context_section(ContextSectionKind::UserProfile),
                                         make_context_section(ContextSectionKind::KnownFacts)};
    add_semantic_items(*listing, whole[0], whole[1], {}, person);
    for (uint64_t tokens = 10; tokens < 6000; tokens = tokens * 6 / 5 + 7) {
      SCOPED_TRACE(testing::Message() << tokens << " tokens" << (person ? ", a person's" : ""));
      EXPECT_EQ(context(tokens, std::nullopt, person), assemble_context(whole, context_byte_budget(tokens)));
    }
    EXPECT_EQ(context(kNoLimit, std::nullopt, person), assemble_context(whole, kNoLimit));
  }
}

// What a block read is kept for the next blocks only while it holds: a new
// fact, a changed score and a name found for an owner show at once.
TEST_F(GetContextTest, KeptLinesGiveWayToChanges) {
  const Uuid ann = Uuid::new_v4();
  put(MemoryTier::Semantic, content::Fact{"User", "likes", "tea"}, "2024-05-01T08:00:00Z", 0.9f, "cli", ann);
  EXPECT_EQ(context(500), "[Nerivo Memory Context]\n## Known Facts\n- User likes tea (confidence: 90%)\n");
  fact("User", "owns", "a bike", 0.5f, "2024-05-02T08:00:00Z");
  engine_->advance_retrieval_generation();
  EXPECT_EQ(context(500),
            "[Nerivo Memory Context]\n## Known Facts\n- User likes tea (confidence: 90%)\n"
            "- User owns a bike (confidence: 50%)\n");
  Person person;
  person.id = ann;
  person.display_name = "Ann";
  person.identities = {ChannelIdentity{"cli", "ann", std::nullopt, "Ann"}};
  person.first_seen = person.last_seen = at("2024-05-01T08:00:00Z");
  ASSERT_TRUE(engine_->store().insert_person(person));
  engine_->advance_retrieval_generation();  // written past the engine: it is told
  EXPECT_EQ(context(500),
            "[Nerivo Memory Context]\n## Known Facts\n- Ann likes tea (confidence: 90%)\n"
            "- User owns a bike (confidence: 50%)\n");
}

// The lines kept between blocks follow every write to the Semantic tier and
// to people's names, by this engine or by another one on the same file: each
// block is the one an engine opened afresh on the file builds.
TEST_F(GetContextTest, KeptLinesFollowWritesAsAFreshReadShowsThem) {
  auto other = test::value_or_fail(MemoryEngine::open(path_));
  ASSERT_TRUE(other);
  std::vector<Uuid> people;
  for (const char* user : {"ann", "ben", "cat"})
    people.push_back(test::value_or_fail(engine_->resolve_person("telegram", user, user)).id);
  auto say = [&](MemoryEngine& by, const char* user, const std::string& text) {
    ASSERT_TRUE(by.ingest(text, "telegram", user, std::nullopt, std::nullopt));
  };
  int step = 0;
  auto same_as_fresh = [&](const char* what) {
    SCOPED_TRACE(testing::Message() << "after " << what << " (step " << ++step << ")");
    auto fresh = test::value_or_fail(MemoryEngine::open(path_));
    ASSERT_TRUE(fresh);
    for (const std::optional<Uuid>& reader : {std::optional<Uuid>(), std::optional<Uuid>(people[0]),
                                              std::optional<Uuid>(people[1])})
      for (uint64_t tokens : {uint64_t{40}, uint64_t{300}, kNoLimit}) {
        auto expected = fresh->get_context(tokens, std::nullopt, reader);
        ASSERT_TRUE(expected);
        EXPECT_EQ(context(tokens, std::nullopt, reader), *expected)
            << tokens << " tokens" << (reader ? ", a person's" : "");
      }
  };
  say(*engine_, "ann", "I like green tea very much");
  say(*engine_, "ben", "I like green tea a lot");
  say(*engine_, "cat", "I live in Porto");
  same_as_fresh("the first messages");
  say(*engine_, "ann", "I like chess");
  same_as_fresh("a preference");
  say(*engine_, "ben", "I live in Lyon");
  same_as_fresh("a fact");
  say(*engine_, "ben", "I live in Graz now");
  same_as_fresh("a superseding fact");
  say(*engine_, "cat", "nothing new today");
  same_as_fresh("a plain message");
  auto stored = engine_->store_preference("tea", "oolong", 0.95f, people[0]);
  ASSERT_TRUE(stored);
  auto shared = engine_->store_fact("Alice", "sister_of", "User", 0.9f, MemSource{}, std::nullopt);
  ASSERT_TRUE(shared);
  same_as_fresh("direct writes");
  ASSERT_TRUE(engine_->update_memory(stored->id, "jasmine", 0.2f));
  same_as_fresh("an update of a preference");
  ASSERT_TRUE(engine_->update_memory(shared->id, std::nullopt, 0.1f));
  same_as_fresh("a fact's salience lowered");
  ASSERT_TRUE(test::value_or_fail(engine_->forget(shared->id)));
  same_as_fresh("a forgotten fact");
  say(*other, "cat", "I like opera");
  say(*other, "ann", "I live in Bari");
  same_as_fresh("another engine's messages");
  test::RawDb(path_).exec("UPDATE people SET display_name = 'Benedict' WHERE id = '" +
                          people[1].to_string() + "'");
  same_as_fresh("a person renamed by another process");
  ASSERT_TRUE(other->forget_person(people[2]));
  same_as_fresh("a person forgotten by another engine");
  say(*engine_, "ann", "I like chess");
  ASSERT_TRUE(other->run_consolidation());
  same_as_fresh("a consolidation cycle of another engine");
}

TEST_F(GetContextTest, RecentContextKeepsStoreOrderAndSummarisesLongText) {
  episode("old but salient", "2024-05-01T08:00:00Z", 1.0f);
  episode(std::string(500, 'z'), "2024-05-02T08:00:00Z", 0.1f);
  episode("newest, faint", "2024-05-03T08:00:00Z", 0.0f);
  EXPECT_EQ(context(1000),
            "[Nerivo Memory Context]\n## Recent Context\n"
            "- [2024-05-03 08:00] newest, faint\n"
            "- [2024-05-02 08:00] " + std::string(300, 'z') + "...\n"
            "- [2024-05-01 08:00] old but salient\n");
}

TEST_F(GetContextTest, StorageErrorsEndTheCallExceptForThePartner) {
  const Uuid alice = fill_realistic_store();
  test::RawDb(path_).exec("DROP TABLE people");
  const std::string without_partner = context(4000, std::nullopt, alice);
  EXPECT_EQ(without_partner.find("Conversation Partner"), std::string::npos);
  EXPECT_NE(without_partner.find("## Beliefs"), std::string::npos);

  test::RawDb(path_).exec("DROP TABLE patterns");
  auto failed = engine_->get_context(4000, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Storage error: no such table: patterns");
}

}  // namespace
}  // namespace nerivo
