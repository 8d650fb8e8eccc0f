/*
 * Tests MemoryEngine::resolve_person against a database in a fresh temporary file. A call creates
 * a person the first time an exact channel and user pair is seen and returns the stored person
 * after that. Store queries and a raw SQLite connection then check what was actually written.
 */
#include "core/people/person_registry.h"

#include <gtest/gtest.h>

#include "core/engine/engine.h"
#include "tests/core/test_support/raw_db.h"
#include "tests/core/test_support/temp_dir.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo {
namespace {

class PersonRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = test::value_or_fail(MemoryEngine::open(path_));
    ASSERT_TRUE(engine_);
  }

  // A failure is recorded but a default Person is returned, so the test keeps running.
  Person resolve(std::string_view channel, std::string_view user,
                 std::optional<std::string_view> name) {
    auto p = engine_->resolve_person(channel, user, name);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : Person{};
  }

  // dir_ must be declared before path_, because path_ is initialised from it.
  test::TempDir dir_;
  const std::string path_ = dir_.file("memory.db");
  std::unique_ptr<MemoryEngine> engine_;
};

TEST_F(PersonRegistryTest, NewPersonFromAddPerson) {
  const Timestamp before = now_utc();
  Person p = resolve("telegram", "42", "Ann");
  EXPECT_EQ(p.display_name, "Ann");
  // A new person's first and last seen times are equal and no earlier than the call.
  EXPECT_EQ(p.first_seen, p.last_seen);
  EXPECT_GE(p.first_seen, before);
  EXPECT_EQ(p.interaction_count, 0u);
  EXPECT_EQ(p.relationship_to_user, "");
  EXPECT_TRUE(p.tags.empty() && p.notes.empty() && p.communication_style.empty());
  EXPECT_EQ(p.identities,
            (std::vector<ChannelIdentity>{{"telegram", "42", std::nullopt, std::string("Ann")}}));
  // The stored row must equal what resolve_person returned.
  auto stored = engine_->store().get_person(p.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, p);
}

TEST_F(PersonRegistryTest, FoundPersonIsReturnedAsStored) {
  Person first = resolve("telegram", "42", "Ann");
  // A later name does not update an existing person.
  Person again = resolve("telegram", "42", "Annabel");
  EXPECT_EQ(again, first);
  EXPECT_EQ(again.display_name, "Ann");

  // Exact matching: another channel or another letter case is another account.
  EXPECT_NE(resolve("discord", "42", "Ann").id, first.id);
  EXPECT_NE(resolve("telegram", "42 ", "Ann").id, first.id);
  Person upper = resolve("chat", "Bob", std::nullopt);
  EXPECT_NE(resolve("chat", "bob", std::nullopt).id, upper.id);
  auto all = engine_->store().list_people();
  ASSERT_TRUE(all);
  // Five people exist: telegram "42", discord "42", telegram "42 ", chat "Bob" and chat "bob". The
  // repeated telegram "42" added nobody.
  EXPECT_EQ(all->size(), 5u);
}

TEST_F(PersonRegistryTest, PersonFromIngestionHasNoDisplayName) {
  Person p = resolve("sms", "+4912345", std::nullopt);
  // With no name given, the user id becomes the display name, while the identity's own name stays
  // empty.
  EXPECT_EQ(p.display_name, "+4912345");
  EXPECT_EQ(p.identities,
            (std::vector<ChannelIdentity>{{"sms", "+4912345", std::nullopt, std::nullopt}}));
  EXPECT_EQ(resolve("sms", "+4912345", "Carl"), p);
}

TEST_F(PersonRegistryTest, StorageErrorsComeBack) {
  // A second connection adds a trigger that aborts every insert into people.
  test::RawDb(path_).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON people BEGIN SELECT RAISE(ABORT, 'full'); END");
  auto p = engine_->resolve_person("telegram", "1", "X");
  ASSERT_FALSE(p);
  // The SQLite abort message comes back with a "Storage error: " prefix.
  EXPECT_EQ(p.error().message(), "Storage error: full");
  auto found = engine_->store().find_person_by_channel("telegram", "1");
  ASSERT_TRUE(found);
  // No channel mapping is left behind by the failed resolve.
  EXPECT_EQ(*found, std::nullopt);
}

}  // namespace
}  // namespace nerivo
