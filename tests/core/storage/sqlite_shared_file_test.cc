// Several processes on one store file: kills at any moment, concurrent
// read-modify-writes, and caches that notice other processes' commits. Each
// test forks children that open their own store on the file (no connection
// is open in the parent at the fork) and talk to the parent over pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/beliefs/belief_update.h"
#include "core/engine/engine.h"
#include "core/people/person_registry.h"
#include "core/storage/sqlite_store.h"
#include "core/storage/sqlite_store_impl.h"
#include "core/util/time.h"
#include "tests/core/test_support/raw_db.h"
#include "tests/core/test_support/temp_dir.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo {
namespace {

namespace fs = std::filesystem;
using test::RawDb;

MemoryRecord record(MemContent content, MemoryTier tier) {
  MemoryRecord r;
  r.id = Uuid::new_v4();
  r.tier = tier;
  r.content = std::move(content);
  r.temporal.ingestion_time = now_utc();
  r.temporal.last_accessed = r.temporal.ingestion_time;
  r.source.channel = "cli";
  r.privacy = PrivacyLevel{PrivacyLevel::Kind::Public, {}};
  r.salience = {0.5f, 0.0f, 0.0f, 1.0f, 0.5f};
  return r;
}

MemoryRecord text_record(std::string text) {
  return record(content::Text{std::move(text)}, MemoryTier::Episodic);
}

MemoryRecord fact_record(std::string subject, std::string object) {
  return record(content::Fact{std::move(subject), "likes", std::move(object)},
                MemoryTier::Semantic);
}

// A forked child running `body` with a pipe to write to the parent and one
// to read from it. The child ends with _exit: 0 when the body returned true.
class Child {
 public:
  explicit Child(const std::function<bool(int to_parent, int from_parent)>& body) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      bool ok = body(up[1], down[0]);
      _exit(ok ? 0 : 1);
    }
    close(up[1]);
    close(down[0]);
    from_child_ = up[0];
    to_child_ = down[1];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      wait();
    }
    close(from_child_);
    close(to_child_);
  }

  void kill_now() { kill(pid_, SIGKILL); }
  // The exit status as waitpid gives it.
  int wait() {
    if (!reaped_) {
      waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    return status_;
  }
  bool exited_cleanly() {
    const int status = wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  int from_child() const { return from_child_; }
  int to_child() const { return to_child_; }

  // Everything the child wrote until it closed its end (or died).
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(from_child_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int from_child_ = -1;
  int to_child_ = -1;
};

bool write_line(int fd, const std::string& line) {
  std::string text = line + "\n";
  return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// One byte each way: the parent's "go" and the child's "done".
bool send_byte(int fd) { return write(fd, "x", 1) == 1; }
bool receive_byte(int fd) {
  char c;
  return read(fd, &c, 1) == 1;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;  // a last line without its newline was cut by the kill: left out
}

class SharedFileTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  const fs::path path_ = dir_.path() / "memory.db";
};

// A child creates the store, then writes singly and in batches, reporting
// each id once its write has returned; it is killed at a random moment, the
// first open included (about the first tens of milliseconds). Every reopen
// must succeed on a sound file that holds every reported id.
TEST_F(SharedFileTest, KillAtAnyMomentLeavesAUsableFileWithEveryReportedWrite) {
  std::mt19937 random(std::random_device{}());
  // How long creating a store takes here, so that the kills spread over it.
  int open_us = 0;
  {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(SqliteStore::open((dir_.path() / "timed.db").string()));
    open_us = static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
  }
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path path = dir_.path() / ("kill" + std::to_string(round) + ".db");
    Child child([&](int to_parent, int) {
      auto store = SqliteStore::open(path.string());
      if (!store) return false;
      for (int i = 0;; ++i) {
        if (i % 3 == 0) {
          std::vector<MemoryRecord> batch = {text_record("batch a"), fact_record("u", "tea")};
          if (!(*store)->insert_memories(batch)) return false;
          for (const auto& r : batch) write_line(to_parent, r.id.to_string());
        } else {
          MemoryRecord r = i % 2 ? text_record("single") : fact_record("u", "coffee");
          if (!(*store)->insert_memory(r)) return false;
          write_line(to_parent, r.id.to_string());
        }
        if (!beliefs::observe(**store, "k", Evidence::Direction::Supports, 0.1f)) return false;
      }
    });
    // Most rounds aim at the first open (the fork itself takes a moment),
    // the others at the writes.
    const int max_us = round < kRounds * 3 / 4 ? 2 * open_us : 150'000;
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_us)(random)));
    child.kill_now();
    const std::string reported = child.read_all();
    child.wait();

    auto store = SqliteStore::open(path.string());
    ASSERT_TRUE(store) << "round " << round << ": " << store.error().message();
    {
      RawDb raw(path.string());
      EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok") << "round " << round;
      EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM pragma_table_info('memories')"), "21");
    }
    for (const std::string& line : lines_of(reported)) {
      auto id = Uuid::parse(line);
      ASSERT_TRUE(id) << line;
      auto got = (*store)->get_memory(*id);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got) << "round " << round << ": reported id " << line << " is missing";
    }
    // The store is fully usable after the kill.
    EXPECT_TRUE((*store)->insert_memory(fact_record("u", "water")));
    EXPECT_TRUE(beliefs::observe(**store, "k", Evidence::Direction::Supports, 0.1f));
  }
}

// Two processes observe one new key 1,000 times each: every observation is
// kept, and the stored history is one chain (each prior is the posterior
// before it) ending at the stored probability.
TEST_F(SharedFileTest, TwoProcessesObservingOneBeliefLoseNothing) {
  { ASSERT_TRUE(SqliteStore::open(path_.string())); }
  constexpr int kEach = 1000;
  auto observer = [&](Evidence::Direction direction) {
    return [&, direction](int, int from_parent) {
      auto store = SqliteStore::open(path_.string());
      if (!store || !receive_byte(from_parent)) return false;
      std::mt19937 random(std::random_device{}());
      for (int i = 0; i < kEach; ++i) {
        // Workers do other things between observations; without any gap,
        // one process can hold the lock for long stretches.
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(random)));
        auto observed = beliefs::observe(**store, "user likes tea", direction, 0.05f);
        if (!observed) {
          std::fprintf(stderr, "observe failed: %s\n", observed.error().message().c_str());
          return false;
        }
      }
      return true;
    };
  };
  Child a(observer(Evidence::Direction::Supports));
  Child b(observer(Evidence::Direction::Contradicts));
  send_byte(a.to_child());
  send_byte(b.to_child());
  EXPECT_TRUE(a.exited_cleanly());
  EXPECT_TRUE(b.exited_cleanly());

  auto store = test::value_or_fail(SqliteStore::open(path_.string()));
  ASSERT_TRUE(store);
  auto belief = store->get_belief_by_key("user likes tea");
  ASSERT_TRUE(belief && *belief);
  const auto& observations = (*belief)->observations;
  ASSERT_EQ(observations.size(), 2u * kEach);
  int supports = 0;
  float previous = 0.5f;
  for (const Observation& o : observations) {
    EXPECT_EQ(o.prior, previous);
    EXPECT_EQ(o.posterior, beliefs::posterior(o.prior, o.evidence.direction, 0.05f));
    previous = o.posterior;
    supports += o.evidence.direction == Evidence::Direction::Supports;
  }
  EXPECT_EQ(supports, kEach);
  EXPECT_EQ((*belief)->probability, previous);
}

// Two processes resolve the same 300 new identities at the same moment:
// each identity gets one person, and both processes are handed it.
TEST_F(SharedFileTest, TwoProcessesResolvingOneIdentityGetOnePerson) {
  { ASSERT_TRUE(SqliteStore::open(path_.string())); }
  constexpr int kIdentities = 300;
  auto resolver = [&](int to_parent, int from_parent) {
    auto store = SqliteStore::open(path_.string());
    if (!store || !receive_byte(from_parent)) return false;
    for (int i = 0; i < kIdentities; ++i) {
      auto person = people::resolve(**store, "telegram", "user" + std::to_string(i), "Name");
      if (!person) {
        std::fprintf(stderr, "resolve failed: %s\n", person.error().message().c_str());
        return false;
      }
      write_line(to_parent, person->id.to_string());
    }
    return true;
  };
  Child a(resolver);
  Child b(resolver);
  send_byte(a.to_child());
  send_byte(b.to_child());
  const auto from_a = lines_of(a.read_all());
  const auto from_b = lines_of(b.read_all());
  EXPECT_TRUE(a.exited_cleanly());
  EXPECT_TRUE(b.exited_cleanly());
  ASSERT_EQ(from_a.size(), size_t{kIdentities});
  EXPECT_EQ(from_a, from_b);
  RawDb raw(path_.string());
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM people"), std::to_string(kIdentities));
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM channel_identities"), std::to_string(kIdentities));
}

// One process changes the file step by step while the other, whose row
// cache and retrieval caches all hold the old answers, must see each change
// on its very next call.
TEST_F(SharedFileTest, CachesSeeAnotherProcessesCommitsOnTheNextCall) {
  MemoryRecord tea = fact_record("User", "green tea");
  MemoryRecord note = text_record("a note about green tea");
  MemoryRecord other = text_record("another note about green tea");
  {
    auto store = test::value_or_fail(SqliteStore::open(path_.string()));
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->insert_memory(tea));
    ASSERT_TRUE(store->insert_memory(note));
    ASSERT_TRUE(store->insert_memory(other));
  }
  // The writer's steps, one per byte from the parent.
  MemoryRecord changed = note;
  changed.content = content::Text{"a note about black coffee"};
  MemoryRecord matcha = fact_record("User", "matcha tea");
  Child writer([&](int to_parent, int from_parent) {
    auto store = SqliteStore::open(path_.string());
    if (!store) return false;
    const std::vector<std::function<Status()>> steps = {
        [&] { return (*store)->update_memory(changed); },
        [&] { return (*store)->insert_memory(matcha); },
        [&] { return test_only(**store).archive_memory(tea.id); },
        [&] { return test_only(**store).delete_memory(other.id); },
    };
    for (const auto& step : steps) {
      if (!receive_byte(from_parent) || !step()) return false;
      send_byte(to_parent);
    }
    return true;
  });
  auto do_step = [&] {
    ASSERT_TRUE(send_byte(writer.to_child()));
    ASSERT_TRUE(receive_byte(writer.from_child()));
  };

  auto engine = test::value_or_fail(MemoryEngine::open(path_.string()));
  ASSERT_TRUE(engine);
  Storage& store = engine->store();
  auto summaries = [&](std::string_view query) {
    std::set<std::string> out;
    auto found = engine->retrieve(query, 10, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(found) << found.error().message();
    if (found)
      for (const auto& m : *found) out.insert(m.summary);
    return out;
  };
  auto fact_objects = [&](std::string_view term) {
    std::set<std::string> out;
    auto found = test_only(store).find_facts_by_entity(term);
    EXPECT_TRUE(found);
    if (found)
      for (const auto& r : *found) out.insert(std::get<content::Fact>(r->content).object);
    return out;
  };
  auto text_of = [&](const Uuid& id) -> std::string {
    auto got = store.get_memory(id);
    EXPECT_TRUE(got);
    if (!got || !*got) return "<none>";
    return std::get<content::Text>((*got)->content).text;
  };

  // Fill every cache.
  EXPECT_EQ(text_of(note.id), "a note about green tea");
  EXPECT_EQ(fact_objects("tea"), (std::set<std::string>{"green tea"}));
  EXPECT_TRUE(summaries("green tea").contains("a note about green tea"));

  do_step();  // update
  EXPECT_EQ(text_of(note.id), "a note about black coffee");
  EXPECT_TRUE(summaries("note about").contains("a note about black coffee"));

  do_step();  // a new fact
  EXPECT_EQ(fact_objects("tea"), (std::set<std::string>{"green tea", "matcha tea"}));

  do_step();  // archive
  auto archived = store.get_memory(tea.id);
  ASSERT_TRUE(archived && *archived);
  EXPECT_EQ((*archived)->tier, MemoryTier::Archived);
  EXPECT_EQ(fact_objects("tea"), (std::set<std::string>{"matcha tea"}));
  EXPECT_TRUE(summaries("green tea").contains("User likes green tea"));  // archived, still found

  do_step();  // delete
  EXPECT_EQ(text_of(other.id), "<none>");
  EXPECT_FALSE(summaries("green tea").contains("another note about green tea"));
  EXPECT_TRUE(writer.exited_cleanly());

  // And with no other process writing, the caches serve again.
  auto again = store.file_change_stamp();
  ASSERT_TRUE(again);
  EXPECT_EQ(*store.file_change_stamp(), *again);
}

}  // namespace
}  // namespace nerivo
