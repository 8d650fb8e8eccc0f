// The SQLite store on real database files: opening, schema, migrations, the
// memories table operations and the two caches.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/model/memory_row.h"
#include "core/storage/sqlite_store.h"
#include "core/storage/sqlite_store_impl.h"
#include "core/util/time.h"
#include "core/util/uuid.h"
#include "tests/core/test_support/raw_db.h"
#include "tests/core/test_support/temp_dir.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo {
namespace {

namespace fs = std::filesystem;

using test::RawDb;

// Parses an RFC 3339 text and dereferences the result without a check, so callers pass only
// literal texts that parse. An offset such as +02:00 is kept in the parsed instant, and the
// listing tests rely on that.
Timestamp at(const char* text) { return *parse_rfc3339(text); }

// Uses fixed ingestion and access times, a fixed channel and a fixed salience, so two encodings of
// a record compare equal and listings order only by what each test sets. The id is fresh on every
// call, so two calls never collide on the primary key.
MemoryRecord make_record(MemContent content, MemoryTier tier = MemoryTier::Episodic) {
  MemoryRecord r;
  r.id = Uuid::new_v4();
  r.tier = tier;
  r.content = std::move(content);
  r.temporal.ingestion_time = at("2024-05-01T10:00:00Z");
  r.temporal.last_accessed = at("2024-05-01T10:00:00Z");
  r.source.channel = "telegram";
  r.salience = {0.5f, 0.1f, 0.0f, 1.0f, 0.5f};
  return r;
}

MemoryRecord text_record(std::string text, MemoryTier tier = MemoryTier::Episodic) {
  return make_record(content::Text{std::move(text)}, tier);
}

// Facts go to the Semantic tier, the tier that the fact look-up and the Semantic window read.
MemoryRecord fact_record(std::string subject, std::string object) {
  return make_record(content::Fact{std::move(subject), "lives_in", std::move(object)},
                     MemoryTier::Semantic);
}

// Two records are the same when every encoded column but the embedding
// blob is the same (the blob is quantised; embeddings are compared apart).
void expect_same(const MemoryRecord& a, const MemoryRecord& b) {
  // Comparing encoded rows rather than records makes every JSON column count, so a field lost on
  // the round trip shows up as a differing text.
  auto ea = encode_memory_row(a);
  auto eb = encode_memory_row(b);
  EXPECT_EQ(ea.id, eb.id);
  EXPECT_EQ(ea.tier, eb.tier);
  EXPECT_EQ(ea.content_json, eb.content_json);
  EXPECT_EQ(ea.temporal_json, eb.temporal_json);
  EXPECT_EQ(ea.source_json, eb.source_json);
  EXPECT_EQ(ea.salience_json, eb.salience_json);
  EXPECT_EQ(ea.privacy_json, eb.privacy_json);
  EXPECT_EQ(ea.tags_json, eb.tags_json);
  EXPECT_EQ(ea.metadata_json, eb.metadata_json);
  EXPECT_EQ(ea.links_json, eb.links_json);
  EXPECT_EQ(ea.content_hash, eb.content_hash);
  EXPECT_EQ(ea.namespace_, eb.namespace_);
}

// Keeps the listing's order, so tests check both membership and order.
std::vector<Uuid> ids_of(const RecordList& list) {
  std::vector<Uuid> out;
  for (const auto& r : list) out.push_back(r->id);
  return out;
}

// Counts the statements every connection of a store runs, triggers
// included, from the moment it is attached.
class StatementCounter {
 public:
  // Installs the hook on each connection the store reports at this moment.
  explicit StatementCounter(SqliteStore& store) : store_(store) {
    store_.for_each_connection_for_test([this](sqlite3* db) {
      // SQLITE_TRACE_STMT fires when a statement starts running and again at the start of each
      // trigger program. One insert that fires several triggers therefore counts several times.
      sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementCounter::on_statement, this);
    });
  }
  // Clears the hook on every connection, because the callback holds a pointer to this counter and
  // must not outlive it.
  ~StatementCounter() {
    store_.for_each_connection_for_test(
        [](sqlite3* db) { sqlite3_trace_v2(db, 0, nullptr, nullptr); });
  }
  // count_ is atomic so that a hook firing on another thread's connection can bump it.
  int count() const { return count_.load(); }
  void reset() { count_ = 0; }

 private:
  // The look for other connections' commits reads no table; it is left out.
  static int on_statement(unsigned, void* self, void*, void* sql) {
    if (std::string_view(static_cast<const char*>(sql)) != "PRAGMA data_version")
      ++static_cast<StatementCounter*>(self)->count_;
    // The trace API expects 0 from the callback.
    return 0;
  }
  SqliteStore& store_;
  std::atomic<int> count_{0};
};

class SqliteStoreTest : public ::testing::Test {
 protected:
  // Each call opens a separate store on the same file, with its own connections and caches. Tests
  // use a second store to force reads past the first store's cache.
  std::unique_ptr<SqliteStore> open_store() {
    return test::value_or_fail(SqliteStore::open(path_.string()));
  }

  test::TempDir dir_;
  // Every test uses the same file name, inside a directory the fixture owns.
  const fs::path path_ = dir_.path() / "memory.db";
};

// ---- Opening, schema, migrations ----

const std::vector<std::string> kTables = {
    "beliefs",     "channel_identities",        "links",
    "memories",    "memories_fts",              "memory_metadata", "patterns",
    "people",      "semantic_log",              "sync_cursors",
    "sync_device", "sync_hlc",    "sync_manifest_accepted",    "sync_manifest_generation",
    "sync_manifest_key_version", "sync_settings", "sync_tombstones", "text_log", "vector_log"};

// Sorted by name to match the ORDER BY name query. Only idx_ names are listed, so SQLite's
// automatic primary-key indexes are not included.
const std::vector<std::string> kIndexes = {
    "idx_beliefs_key",
    "idx_channel_identities_person",
    "idx_links_supersedes",
    "idx_links_target",
    "idx_memories_content_hash",
    "idx_memories_created",
    "idx_memories_fact_object",
    "idx_memories_fact_owner",
    "idx_memories_fact_subject",
    "idx_memories_namespace",
    "idx_memories_not_private",
    "idx_memories_owner",
    "idx_memories_pref_key",
    "idx_memories_source_channel",
    "idx_memories_source_channel_mat",
    "idx_memories_source_identity",
    "idx_memories_tier",
    "idx_memories_tier_created",
    "idx_memories_tier_ingestion",
    "idx_memories_tier_salience",
    "idx_memory_metadata_key_value",
    "idx_patterns_trigger"};

// Listed in column id order. Its length, 21, is also the column count the kill test checks on
// every reopen.
const std::vector<std::string> kMemoryColumns = {
    "id",           "tier",          "content_json",   "embedding_blob", "temporal_json",
    "source_json",  "salience_json", "privacy_json",   "tags_json",      "metadata_json",
    "links_json",   "created_at",    "updated_at",     "content_hash",   "namespace",
    "salience_score", "fact_subject", "fact_object",   "pref_key",       "source_channel",
    "source_identity_id"};

// Reopening a file that already holds the schema and a row must rewrite nothing, so the whole
// sqlite_master text is compared before and after.
TEST_F(SqliteStoreTest, OpenCreatesWholeSchemaAndReopenChangesNothing) {
  {
    auto store = open_store();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->insert_memory(text_record("kept across reopen")));
  }
  RawDb raw(path_);
  // WAL mode is a property of the file, so a raw connection opened after the store closes still
  // reports it.
  EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
  // Names starting memories_fts_ are FTS5 shadow tables and sqlite_ names are SQLite's internal
  // tables. Both are left out, so only the store's own tables are compared.
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                       "'memories_fts_%' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            kTables);
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE "
                       "'idx_%' ORDER BY name"),
            kIndexes);
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
            (std::vector<std::string>{"memories_fts_ad", "memories_fts_ai", "memories_fts_au",
                                      "memories_fts_bd", "memories_fts_bu",
                                      "memories_metadata_ad", "memories_metadata_ai",
                                      "memories_metadata_au", "semantic_log_ad", "semantic_log_ai",
                                      "semantic_log_au", "semantic_log_person_ad",
                                      "semantic_log_person_ai", "semantic_log_person_au",
                                      "semantic_log_trim", "text_log_ad", "text_log_ai", "text_log_au", "text_log_trim", "vector_log_ad", "vector_log_ai",
                                      "vector_log_au", "vector_log_trim"}));
  EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('memories') ORDER BY cid"),
            kMemoryColumns);

  // Concatenates type, name and sql for each object, so any changed definition, added object or
  // dropped object shows as a differing entry.
  const auto schema_before = raw.column("SELECT type || name || sql FROM sqlite_master ORDER BY name");
  {
    auto again = open_store();
    ASSERT_TRUE(again);
    // The reopened store counts the row written by the first one, so the reopen kept the data too.
    auto counted = again->count_by_tier(MemoryTier::Episodic);
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, 1u);
  }
  EXPECT_EQ(raw.column("SELECT type || name || sql FROM sqlite_master ORDER BY name"),
            schema_before);
  // The full-text table holds exactly one row, so reopening did not index the memory a second
  // time.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM memories_fts"), "1");
}

TEST_F(SqliteStoreTest, NewestOfATierListingsDoNotSortTheTier) {
  { ASSERT_TRUE(open_store()); }
  // The table is empty; only the query plans matter here, not the rows.
  RawDb raw(path_);
  // These queries mirror the listings: the newest rows of a tier, a content filter, and the fact
  // and preference look-ups.
  for (const char* query :
       {"SELECT id FROM memories WHERE tier = 'episodic' ORDER BY created_at DESC LIMIT 10",
        "SELECT id, content_json FROM memories WHERE tier = 'episodic' AND "
        "(LOWER(content_json) LIKE '%x%') ORDER BY created_at DESC LIMIT 10",
        "SELECT id FROM memories WHERE tier = 'semantic' AND (fact_subject LIKE '%x%' OR "
        "fact_object LIKE '%x%') ORDER BY created_at DESC",
        "SELECT id FROM memories WHERE tier = 'semantic' AND pref_key LIKE '%x%' "
        "ORDER BY created_at DESC"}) {
    // Column 3 of EXPLAIN QUERY PLAN is the detail text. "USE TEMP B-TREE FOR ORDER BY" there
    // would mean SQLite sorts the matching rows itself instead of walking an index in created_at
    // order.
    const auto plan = raw.column(std::string("EXPLAIN QUERY PLAN ") + query, 3);
    std::string joined;
    for (const auto& row : plan) joined += row + "\n";
    EXPECT_EQ(joined.find("TEMP B-TREE"), std::string::npos) << query << "\n" << joined;
  }
}

// The Semantic window is the head of the ingestion listing, in its order,
// on ties in ingestion time and rows of others, cut short or not; its keys
// sort it as the listing does; and the log names what changed after it.
TEST_F(SqliteStoreTest, SemanticWindowIsTheHeadOfTheListing) {
  auto store = open_store();
  ASSERT_TRUE(store);
  const Uuid person = Uuid::new_v4();
  const std::optional<Uuid> owners[] = {std::nullopt, person, Uuid::new_v4()};
  // NaN is among the scores, so the window must cope with a score that compares unequal to
  // everything.
  const float scores[] = {0.9f, 0.5f, 0.5f, 0.2f, std::nanf("")};
  // The two equal times create ties in ingestion time, and the fractional second tests ordering
  // below one second. The +02:00 text is the instant 2024-05-03T06:00Z.
  const char* times[] = {"2024-05-01T08:00:00Z", "2024-05-01T08:00:00Z", "2024-05-02T08:00:00.25Z",
                         "2024-05-03T08:00:00+02:00"};
  // The fixed seed makes the 120 rows the same on every run, so a failure repeats.
  std::mt19937 rng(26);
  auto pick = [&](const auto& options) { return options[rng() % std::size(options)]; };
  std::vector<MemoryRecord> rows;
  // i % 3 cycles through Facts, Preferences and Texts. i % 7 == 6 puts 17 of the 120 rows (6, 13,
  // ..., 118) in Episodic, which leaves 103 in Semantic, Texts among them.
  for (int i = 0; i < 120; ++i) {
    MemContent content = i % 3 == 0   ? MemContent(content::Fact{"User", "likes", std::to_string(i)})
                         : i % 3 == 1 ? MemContent(content::Preference{"k" + std::to_string(i), "v", 0.5f})
                                      : MemContent(content::Text{"t"});
    MemoryRecord r = make_record(std::move(content), i % 7 == 6 ? MemoryTier::Episodic : MemoryTier::Semantic);
    r.temporal.ingestion_time = at(pick(times));
    r.salience.base_score = pick(scores);
    r.source.identity_id = pick(owners);
    rows.push_back(std::move(r));
  }
  ASSERT_TRUE(store->insert_memories(rows));

  // Without a reader, the window is compared with the ingestion listing of the whole tier. With a
  // person, it is compared with what list_visible_by_tier gives that person.
  for (const std::optional<Uuid>& reader : {std::optional<Uuid>(), std::optional<Uuid>(person)})
    for (uint64_t within : {uint64_t{1}, uint64_t{29}, uint64_t{10000}}) {
      SCOPED_TRACE(testing::Message() << (reader ? "a person's" : "all") << ", within " << within);
      auto window = store->semantic_window(reader, within);
      ASSERT_TRUE(window);
      // The expected answer comes from the ordinary listings, so the window must give the same ids
      // in the same order.
      auto expected = reader ? store->list_visible_by_tier(MemoryTier::Semantic, *reader, within, true)
                             : store->list_by_tier_ordered_by_ingestion(MemoryTier::Semantic, within);
      ASSERT_TRUE(expected);
      std::vector<Uuid> ids;
      for (const SemanticEntry& e : window->entries) ids.push_back(e.record->id);
      EXPECT_EQ(ids, ids_of(*expected));
      // The test requires cut_short exactly when within is below 10000. Only 10000 exceeds the 103
      // Semantic rows.
      EXPECT_EQ(window->cut_short, within < 10000);
      for (size_t i = 1; i < window->entries.size(); ++i) {
        const SemanticEntry& a = window->entries[i - 1];
        const SemanticEntry& b = window->entries[i];
        // Each entry's owner must equal its record's identity_id.
        EXPECT_EQ(a.owner, a.record->source.identity_id);
        const auto key = [&](const SemanticEntry& e) {
          // Entries must fall strictly in descending order of (ingestion, owned, order). For a
          // person, a row with an owner comes before an unowned row at the same ingestion time.
          // For everyone, ownership is ignored and order breaks the tie. Strict order means no two
          // entries share a key.
          return std::tuple(e.ingestion, reader ? !e.owner.has_value() ? 0 : 1 : 0, e.order);
        };
        EXPECT_GT(key(a), key(b));
      }
    }

  // Only this window's position is used; the changes made after it are read from the log.
  auto before = store->semantic_window(std::nullopt, 1);
  ASSERT_TRUE(before);
  // An Episodic insert must not appear among the Semantic changes.
  MemoryRecord episode = make_record(content::Text{"not semantic"}, MemoryTier::Episodic);
  ASSERT_TRUE(store->insert_memory(episode));
  // Moving a Semantic row out of the tier is reported with no current record (now is empty).
  MemoryRecord moved = rows[0];
  moved.tier = MemoryTier::Archived;
  ASSERT_TRUE(store->update_memory(moved));
  // A changed Semantic row is reported with its new record, which carries base_score 0.75.
  MemoryRecord restated = rows[1];
  restated.salience.base_score = 0.75f;
  ASSERT_TRUE(store->update_memory(restated));
  Person someone;
  someone.id = Uuid::new_v4();
  someone.display_name = "Ada";
  someone.first_seen = someone.last_seen = at("2024-05-01T10:00:00Z");
  // An inserted person is reported in changes->people, apart from the memories.
  ASSERT_TRUE(store->insert_person(someone));
  auto changes = store->semantic_changes_since(before->position);
  ASSERT_TRUE(changes);
  EXPECT_TRUE(changes->complete);
  // Exactly two memory changes are reported, in write order; the Episodic insert is absent.
  ASSERT_EQ(changes->memories.size(), 2u);
  EXPECT_EQ(changes->memories[0].id, moved.id);
  EXPECT_FALSE(changes->memories[0].now);
  EXPECT_EQ(changes->memories[1].id, restated.id);
  ASSERT_TRUE(changes->memories[1].now);
  EXPECT_EQ(changes->memories[1].now->record->salience.base_score, 0.75f);
  EXPECT_EQ(changes->people, std::vector<Uuid>{someone.id});
  // Asking again from the returned position yields nothing new and is still complete.
  auto none = store->semantic_changes_since(changes->position);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->complete && none->memories.empty() && none->people.empty());
  // A position five past the end of the log cannot be answered from the log, so the answer is
  // marked incomplete.
  auto ahead = store->semantic_changes_since(changes->position + 5);
  ASSERT_TRUE(ahead);
  EXPECT_FALSE(ahead->complete);
}

TEST_F(SqliteStoreTest, ConnectionsHaveTheirFlagsAndPragmas) {
  auto store = open_store();
  ASSERT_TRUE(store);
  // The writer is visited first, as the rw value in seen[0] shows.
  std::vector<std::vector<std::string>> seen;
  store->for_each_connection_for_test([&](sqlite3* db) {
    std::vector<std::string> values;
    values.push_back(sqlite3_db_readonly(db, "main") ? "ro" : "rw");
    for (const char* pragma : {"journal_mode", "synchronous", "cache_size", "mmap_size", "temp_store",
                               "foreign_keys", "wal_autocheckpoint", "busy_timeout"}) {
      sqlite3_stmt* raw = nullptr;
      sqlite3_prepare_v2(db, (std::string("PRAGMA ") + pragma).c_str(), -1, &raw, nullptr);
      sqlite::StmtHandle stmt(raw);
      values.push_back(sqlite3_step(raw) == SQLITE_ROW
                           ? reinterpret_cast<const char*>(sqlite3_column_text(raw, 0))
                           : "?");
    }
    seen.push_back(values);
  });
  // Five connections: one writer and four readers. In SQLite's terms, the writer's synchronous 1
  // is NORMAL, cache_size -64000 means about 64000 KiB, temp_store 2 keeps temporary tables in
  // memory, wal_autocheckpoint 0 turns automatic checkpoints off, and busy_timeout waits 5000 ms
  // for a lock.
  ASSERT_EQ(seen.size(), 5u);
  // No connection maps the file: mapped pages would count as the process's
  // memory once per connection. The writer leaves its checkpoints to the
  // store's checkpointer (0: none inside its commits).
  EXPECT_EQ(seen[0], (std::vector<std::string>{"rw", "wal", "1", "-64000", "0", "2", "1", "0", "5000"}));
  // Readers have synchronous 2 (FULL), a cache of about 16000 KiB, and the 1000-page
  // autocheckpoint that is SQLite's default.
  for (size_t i = 1; i < seen.size(); ++i) {
    // journal_mode is a property of the file; foreign keys stay off on readers.
    EXPECT_EQ(seen[i], (std::vector<std::string>{"ro", "wal", "2", "-16000", "0", "2", "0", "1000", "5000"}))
        << "reader " << i;
  }
}

TEST_F(SqliteStoreTest, LogIsCheckpointedBesideTheWriter) {
  auto store = open_store();
  ASSERT_TRUE(store);
  // SQLite names the write-ahead log by appending -wal to the database path.
  const fs::path wal = path_.string() + "-wal";
  // About 12 pages a row: each batch takes the log well past the 1000 pages
  // at which a checkpoint is due.
  constexpr int kRows = 200;
  // 200 rows of 48 KiB is about 9.4 MiB per batch.
  constexpr uintmax_t kRowBytes = 48 * 1024;
  const auto write_batch = [&](int batch) {
    for (int i = 0; i < kRows; ++i) {
      // Cycles the fill letter so rows differ. For example, batch 1, row 3 gives 203 % 26 = 21,
      // which is 'v'.
      std::string text(kRowBytes, static_cast<char>('a' + (batch * kRows + i) % 26));
      text += " " + std::to_string(batch) + "-" + std::to_string(i);
      // Each insert is its own commit, so the log grows one commit at a time.
      ASSERT_TRUE(store->insert_memory(text_record(std::move(text))));
    }
  };
  write_batch(0);
  // The commits only asked; the checkpoints run on the checkpointer's thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 5 ms for up to 30 s and stops at the first counted checkpoint.
  while (store->wal_checkpoints_for_test() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(store->wal_checkpoints_for_test(), 0u);
  // Two more batches are written after checkpoints have started, to check that the log is
  // restarted rather than only extended.
  write_batch(1);
  write_batch(2);
  // However fast the writes come, the log is started over instead of
  // growing with everything ever written (200 MB here): it stays within
  // about twice the length at which a commit checkpoints itself.
  ASSERT_TRUE(fs::exists(wal));
  // 64 << 20 bytes is 64 MiB.
  EXPECT_LT(fs::file_size(wal), uintmax_t{64} << 20);
  // Closing folds what is left into the file.
  store.reset();
  // After the store closes, the log must be gone or empty.
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
}

TEST_F(SqliteStoreTest, OpenFailuresAreStorageErrors) {
  // The directory does not exist, so SQLite cannot create the file. The message is SQLite's own
  // text behind the store's prefix.
  auto missing_dir = SqliteStore::open((dir_.path() / "no_such_dir" / "memory.db").string());
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(missing_dir.error().message(), "Storage error: unable to open database file");

  // SQLite's C API reads the path as a NUL-terminated string, so this path would be cut at the NUL
  // and create ".../a". The check below requires the open to be refused instead.
  const std::string with_nul = (dir_.path() / "a").string() + std::string(1, '\0') + "b.db";
  auto nul = SqliteStore::open(with_nul);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), CoreError::Kind::Storage);
  EXPECT_FALSE(fs::exists(dir_.path() / "a")) << "nothing may be opened for a path with NUL";

  // A file that is not a database fails on the first statement; nothing stays open.
  { std::FILE* f = std::fopen(path_.c_str(), "wb"); std::fputs("definitely not sqlite, just some text padding it out", f); std::fclose(f); }
  auto garbage = SqliteStore::open(path_.string());
  ASSERT_FALSE(garbage);
  // SQLite's reason carries the same "Storage error: " prefix as every storage error here.
  EXPECT_EQ(garbage.error().message(), "Storage error: file is not a database");
}

TEST_F(SqliteStoreTest, OpensFileUri) {
  // A file: URI with a query parameter is accepted as the path.
  auto store = SqliteStore::open("file:" + path_.string() + "?cache=private");
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE((*store)->insert_memory(text_record("via uri")));
  // The database lands at the plain path, so the URI was interpreted rather than used as a literal
  // file name.
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(SqliteStoreTest, SyncTableFailureIsNamed) {
  {
    // The raw connection creates the file, with a table and an index, before the store ever opens
    // it.
    RawDb raw(path_);
    // An index under a sync table's name makes its CREATE TABLE fail.
    raw.exec("CREATE TABLE t(x); CREATE INDEX sync_device ON t(x);");
  }
  auto store = SqliteStore::open(path_.string());
  ASSERT_FALSE(store);
  // The error names the failing step and carries SQLite's reason.
  EXPECT_EQ(store.error().message(),
            "Storage error: Failed to init sync tables: there is already an index named sync_device");
  // Opening is all or nothing: the steps before the failing one are undone.
  RawDb raw(path_);
  // Only the test's own table remains: every table the store created before the sync step was
  // rolled back.
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            std::vector<std::string>{"t"});
  // user_version is still 0, so the schema version was not stamped either.
  EXPECT_EQ(raw.scalar("PRAGMA user_version"), "0");
}

// The memories table as the first schema wrote it: no derived columns, no
// full-text table.
void build_old_schema(RawDb& raw) {
  // These are the first thirteen of kMemoryColumns. The defaults on privacy, tags, metadata and
  // links let old_row leave those columns out.
  raw.exec(
      "CREATE TABLE memories (id TEXT PRIMARY KEY, tier TEXT NOT NULL, content_json TEXT NOT NULL, "
      "embedding_blob BLOB, temporal_json TEXT NOT NULL, source_json TEXT NOT NULL, "
      "salience_json TEXT NOT NULL, privacy_json TEXT NOT NULL DEFAULT '\"Private\"', "
      "tags_json TEXT NOT NULL DEFAULT '[]', metadata_json TEXT NOT NULL DEFAULT '{}', "
      "links_json TEXT NOT NULL DEFAULT '[]', created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
}

// The temporal JSON has no durability field, which the migrated read must supply.
constexpr const char* kOldTemporal =
    R"({"event_time":null,"ingestion_time":"2024-05-01T10:00:00Z","last_accessed":"2024-05-01T10:00:00Z","access_count":2,"relevance_schedule":null})";

// Values are spliced between single quotes without escaping, so no argument may contain a single
// quote; the JSON texts used here contain none.
std::string old_row(const std::string& id, const std::string& tier, const std::string& content,
                    const std::string& source, const std::string& salience) {
  return "INSERT INTO memories (id, tier, content_json, temporal_json, source_json, salience_json, "
         "created_at, updated_at) VALUES ('" + id + "', '" + tier + "', '" + content + "', '" +
         kOldTemporal + "', '" + source + "', '" + salience +
         "', '2024-05-01T10:00:00+00:00', '2024-05-01T10:00:00+00:00')";
}

TEST_F(SqliteStoreTest, MigratesOldSchemaAndBackfills) {
  const std::string fact_id = "11111111-1111-4111-8111-111111111111";
  const std::string pref_id = "22222222-2222-4222-8222-222222222222";
  const std::string text_id = "33333333-3333-4333-8333-333333333333";
  const std::string person = "44444444-4444-4444-8444-444444444444";
  {
    RawDb raw(path_);
    build_old_schema(raw);
    // The object starts with an upper-case É to show how the backfill folds case.
    raw.exec(old_row(fact_id, "semantic",
                     R"({"Fact":{"subject":"User","predicate":"lives_in","object":"ÉCOLE Paris"}})",
                     R"({"channel":"Telegram","identity_id":null,"chat_id":null,"thread_id":null,"message_id":null})",
                     R"({"base_score":0.5,"emotional_weight":0,"access_boost":0,"decay_factor":1,"effective_score":0.75})"));
    raw.exec(old_row(pref_id, "semantic",
                     R"({"Preference":{"key":"Food","value":"pizza","confidence":0.9}})",
                     R"({"channel":"slack","identity_id":")" + person + R"(","chat_id":null,"thread_id":null,"message_id":null})",
                     R"({"base_score":0.5,"emotional_weight":0,"access_boost":0,"decay_factor":1,"effective_score":0.25})"));
    raw.exec(old_row(text_id, "episodic", R"({"Text":"hello old world"})",
                     R"({"channel":"cli","identity_id":null,"chat_id":null,"thread_id":null,"message_id":null})",
                     R"({"base_score":0.5,"emotional_weight":0,"access_boost":0,"decay_factor":1,"effective_score":0.5})"));
  }

  // Opening the old file runs the migration and the backfills.
  auto store = open_store();
  ASSERT_TRUE(store);
  RawDb raw(path_);
  EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('memories') ORDER BY cid"),
            kMemoryColumns);
  EXPECT_EQ(raw.column("SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_memories_%'"),
            std::vector<std::string>{"16"});

  // quote() prints NULL for a missing value and single-quotes texts, so an empty string and a
  // missing value read differently.
  auto row = [&](const std::string& id) {
    return raw.column(
        "SELECT quote(salience_score) || '|' || quote(fact_subject) || '|' || quote(fact_object) "
        "|| '|' || quote(pref_key) || '|' || quote(source_channel) || '|' || "
        "quote(source_identity_id) || '|' || quote(content_hash) || '|' || quote(namespace) "
        "FROM memories WHERE id = '" + id + "'");
  };
  // LOWER folds ASCII only: the É of the backfilled object stays upper case.
  EXPECT_EQ(row(fact_id), std::vector<std::string>{
                              "0.75|'user'|'École paris'|NULL|'Telegram'|NULL|NULL|NULL"});
  // The preference key is folded to 'food', the channel is kept as written ('slack', like
  // 'Telegram' above), and the owner is copied into source_identity_id. salience_score takes the
  // old effective_score of 0.25.
  EXPECT_EQ(row(pref_id), std::vector<std::string>{
                              "0.25|NULL|NULL|'food'|'slack'|'" + person + "'|NULL|NULL"});
  // A Text memory fills none of the fact or preference columns.
  EXPECT_EQ(row(text_id), std::vector<std::string>{"0.5|NULL|NULL|NULL|'cli'|NULL|NULL|NULL"});

  // Every old memory is in the new full-text table, and the triggers keep it current.
  EXPECT_EQ(raw.column("SELECT id FROM memories_fts WHERE memories_fts MATCH 'old' ORDER BY id"),
            std::vector<std::string>{text_id});
  // All three old rows were indexed by the migration, and the later insert is indexed by trigger,
  // giving four.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM memories_fts"), "3");
  ASSERT_TRUE(store->insert_memory(text_record("brand new")));
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM memories_fts"), "4");

  // The old rows read back through the store (durability absent: Normal).
  auto fact = store->get_memory(*Uuid::parse(fact_id));
  ASSERT_TRUE(fact) << fact.error().message();
  ASSERT_TRUE(*fact);
  // The access_count of 2 comes from kOldTemporal.
  EXPECT_EQ((*fact)->temporal.access_count, 2u);
  EXPECT_EQ((*fact)->temporal.durability, Durability::Normal);
  // The row is found through the backfilled source_identity_id, so the identity listing reads that
  // column.
  auto by_identity = store->list_by_identity(*Uuid::parse(person));
  ASSERT_TRUE(by_identity);
  EXPECT_EQ(ids_of(*by_identity), std::vector<Uuid>{*Uuid::parse(pref_id)});
}

// An earlier version ran each migration statement on its own, so a kill
// could leave any prefix of them applied. Every such store opens complete.
TEST_F(SqliteStoreTest, RepairsStoresLeftHalfMigrated) {
  const std::string fact_id = "11111111-1111-4111-8111-111111111111";
  const std::string text_id = "33333333-3333-4333-8333-333333333333";
  struct Case {
    const char* what;
    std::vector<std::string> statements;  // run after the old schema and its rows
  } cases[] = {
      {"killed between the two hash columns",
       {"ALTER TABLE memories ADD COLUMN content_hash TEXT"}},
      {"killed inside the derived columns",
       {"ALTER TABLE memories ADD COLUMN content_hash TEXT",
        "ALTER TABLE memories ADD COLUMN namespace TEXT",
        "ALTER TABLE memories ADD COLUMN salience_score REAL",
        "ALTER TABLE memories ADD COLUMN fact_subject TEXT",
        "ALTER TABLE memories ADD COLUMN fact_object TEXT"}},
      {"killed after every ALTER, before the backfills",
       {"ALTER TABLE memories ADD COLUMN content_hash TEXT",
        "ALTER TABLE memories ADD COLUMN namespace TEXT",
        "ALTER TABLE memories ADD COLUMN salience_score REAL",
        "ALTER TABLE memories ADD COLUMN fact_subject TEXT",
        "ALTER TABLE memories ADD COLUMN fact_object TEXT",
        "ALTER TABLE memories ADD COLUMN pref_key TEXT",
        "ALTER TABLE memories ADD COLUMN source_channel TEXT",
        "ALTER TABLE memories ADD COLUMN source_identity_id TEXT",
        "CREATE VIRTUAL TABLE memories_fts USING fts5(id UNINDEXED, content, tokenize='unicode61')"}},
  };
  // n numbers the files, so each case starts on a fresh database.
  int n = 0;
  for (const Case& c : cases) {
    const fs::path path = dir_.path() / ("half" + std::to_string(n++) + ".db");
    {
      RawDb raw(path);
      build_old_schema(raw);
      raw.exec(old_row(fact_id, "semantic",
                       R"({"Fact":{"subject":"User","predicate":"likes","object":"Tea"}})",
                       R"({"channel":"cli","identity_id":null,"chat_id":null,"thread_id":null,"message_id":null})",
                       R"({"base_score":0.5,"emotional_weight":0,"access_boost":0,"decay_factor":1,"effective_score":0.75})"));
      raw.exec(old_row(text_id, "episodic", R"({"Text":"hello tea"})",
                       R"({"channel":"cli","identity_id":null,"chat_id":null,"thread_id":null,"message_id":null})",
                       R"({"base_score":0.5,"emotional_weight":0,"access_boost":0,"decay_factor":1,"effective_score":0.5})"));
      // Each case stops after a different prefix of the migration statements.
      for (const std::string& sql : c.statements) raw.exec(sql);
    }
    // Opening must add the columns that are still missing and fill those that were added but never
    // backfilled.
    auto store = SqliteStore::open(path.string());
    ASSERT_TRUE(store) << c.what << ": " << store.error().message();
    RawDb raw(path);
    EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('memories') ORDER BY cid"),
              kMemoryColumns)
        << c.what;
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'idx_memories_%'"),
              "16")
        << c.what;
    // 'User' and 'Tea' come back folded to user and tea; 0.75 is the old effective_score.
    EXPECT_EQ(raw.scalar("SELECT salience_score || '|' || fact_subject || '|' || fact_object || "
                         "'|' || source_channel FROM memories WHERE id = '" + fact_id + "'"),
              "0.75|user|tea|cli")
        << c.what;
    // Both old rows reach the full-text table, including the case where that table already existed
    // empty.
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM memories_fts"), "2") << c.what;
    // user_version 1 marks the repaired file as migrated.
    EXPECT_EQ(raw.scalar("PRAGMA user_version"), "1") << c.what;
    auto facts = test_only(**store).find_facts_by_entity("tea");
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->size(), 1u) << c.what;
    // A later insert shows the triggers on the repaired table work.
    EXPECT_TRUE((*store)->insert_memory(fact_record("User", "Coffee"))) << c.what;
  }
}

TEST_F(SqliteStoreTest, RecreatesMissingFullTextTable) {
  Uuid a, b;
  {
    auto store = open_store();
    ASSERT_TRUE(store);
    auto ra = text_record("alpha words");
    auto rb = text_record("beta words");
    a = ra.id;
    b = rb.id;
    ASSERT_TRUE(store->insert_memory(ra));
    ASSERT_TRUE(store->insert_memory(rb));
  }
  {
    RawDb raw(path_);
    // Drops the full-text table and three of its triggers; memories_fts_bd and memories_fts_bu are
    // left in place.
    raw.exec("DROP TRIGGER memories_fts_ai; DROP TRIGGER memories_fts_ad; "
             "DROP TRIGGER memories_fts_au; DROP TABLE memories_fts;");
  }
  // The reopen must recreate the table and fill it from the two existing memories.
  auto store = open_store();
  ASSERT_TRUE(store);
  RawDb raw(path_);
  // Rows come back ordered by id text. The expected pair is built with Uuid comparison, which the
  // test takes to agree with text order.
  EXPECT_EQ(raw.column("SELECT id FROM memories_fts WHERE memories_fts MATCH 'words' ORDER BY id"),
            (std::vector<std::string>{std::min(a, b).to_string(), std::max(a, b).to_string()}));
  // The delete goes through the recreated triggers, so one index row remains.
  ASSERT_TRUE(test_only(*store).delete_memory(a));
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM memories_fts"), "1");
}

// A store whose index numbered its rows apart from the memories and deleted
// them by id (the earlier triggers) is re-indexed once on open: afterwards
// each index row sits at its memory's rowid, and deletes, rewrites and
// searches work as on a new store. A second open changes nothing.
TEST_F(SqliteStoreTest, ReindexesFullTextNumberedApart) {
  auto ra = text_record("alpha words");
  auto rb = text_record("beta words");
  auto rc = text_record("gamma words");
  {
    auto store = open_store();
    ASSERT_TRUE(store);
    for (const auto* r : {&ra, &rb, &rc}) ASSERT_TRUE(store->insert_memory(*r));
  }
  {
    // The earlier form, its rows indexed in another order than stored.
    RawDb raw(path_);
    // Rebuilds the index with a porter tokenizer, filled in descending rowid order. With memory
    // rowids 1, 2 and 3, index rows 1, 2 and 3 hold memories 3, 2 and 1. The triggers delete by id
    // rather than by rowid.
    raw.exec("DROP TRIGGER memories_fts_ai; DROP TRIGGER memories_fts_bd; DROP TRIGGER memories_fts_ad; "
             "DROP TRIGGER memories_fts_bu; DROP TRIGGER memories_fts_au; DROP TABLE memories_fts; "
             "CREATE VIRTUAL TABLE memories_fts USING fts5(id UNINDEXED, content, tokenize='porter unicode61'); "
             "INSERT INTO memories_fts(id, content) SELECT id, nerivo_fts_text(content_json) FROM memories "
             "ORDER BY rowid DESC; "
             "CREATE TRIGGER memories_fts_ai AFTER INSERT ON memories BEGIN "
             "INSERT INTO memories_fts(id, content) VALUES (NEW.id, nerivo_fts_text(NEW.content_json)); END; "
             "CREATE TRIGGER memories_fts_ad AFTER DELETE ON memories BEGIN "
             "DELETE FROM memories_fts WHERE id = OLD.id; END; "
             "CREATE TRIGGER memories_fts_au AFTER UPDATE OF content_json ON memories BEGIN "
             "DELETE FROM memories_fts WHERE id = OLD.id; "
             "INSERT INTO memories_fts(id, content) VALUES (NEW.id, nerivo_fts_text(NEW.content_json)); END;");
    // With the order reversed, only the middle row lines up (count 1), so the file really is in
    // the numbered-apart form before the store opens it.
    EXPECT_NE(raw.scalar("SELECT COUNT(*) FROM memories m JOIN memories_fts f ON f.rowid = m.rowid "
                         "AND f.id = m.id"),
              "3");
  }
  // Counts index rows whose rowid and id both match a memory. A count of 3 means every memory's
  // index row sits at its own rowid.
  const std::string aligned =
      "SELECT COUNT(*) FROM memories m JOIN memories_fts f ON f.rowid = m.rowid AND f.id = m.id";
  std::vector<std::string> schema;
  {
    auto store = open_store();
    ASSERT_TRUE(store);
    RawDb raw(path_);
    EXPECT_EQ(raw.scalar(aligned), "3");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM memories_fts"), "3");
    // Kept to check that the second open rewrites no definition.
    schema = raw.column("SELECT type || name || sql FROM sqlite_master ORDER BY name");

    // A delete, a rewrite and an insert after the re-index must each keep the index aligned and at
    // three rows.
    ASSERT_TRUE(test_only(*store).delete_memory(ra.id));
    rb.content = content::Text{"delta phrase"};
    ASSERT_TRUE(store->update_memory(rb));
    auto rd = text_record("epsilon words");
    ASSERT_TRUE(store->insert_memory(rd));
    EXPECT_EQ(raw.scalar(aligned), "3");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM memories_fts"), "3");
    auto hits = test_only(*store).search_fts("words", 10);
    ASSERT_TRUE(hits);
    std::vector<Uuid> got;
    // Scores are dropped and ids sorted, since the order of equally matching hits is not checked.
    for (const auto& [id, score] : *hits) got.push_back(id);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<Uuid>{std::min(rc.id, rd.id), std::max(rc.id, rd.id)}));
    // The rewritten text is found under its new word and points at rb.
    auto delta = test_only(*store).search_fts("delta", 10);
    ASSERT_TRUE(delta);
    ASSERT_EQ(delta->size(), 1u);
    EXPECT_EQ(delta->front().first, rb.id);
  }
  auto store = open_store();
  ASSERT_TRUE(store);
  RawDb raw(path_);
  // The second open leaves the schema text exactly as the first open left it.
  EXPECT_EQ(raw.column("SELECT type || name || sql FROM sqlite_master ORDER BY name"), schema);
  EXPECT_EQ(raw.scalar(aligned), "3");
}

// A memory whose index row is not at its rowid (a tool renumbered the file's
// rows) still leaves the index whole when deleted or rewritten.
TEST_F(SqliteStoreTest, DeletesIndexRowsNotAtTheirRowid) {
  auto ra = text_record("alpha words");
  auto rb = text_record("beta words");
  auto store = open_store();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->insert_memory(ra));
  ASSERT_TRUE(store->insert_memory(rb));
  {
    RawDb raw(path_);
    // Moves every index row off its memory's rowid while keeping the ids.
    raw.exec("UPDATE memories_fts SET rowid = rowid + 100");
  }
  ASSERT_TRUE(test_only(*store).delete_memory(ra.id));
  rb.content = content::Text{"delta phrase"};
  ASSERT_TRUE(store->update_memory(rb));
  RawDb raw(path_);
  // Only rb's index row remains, and it holds the new text, so the delete and the rewrite found
  // their rows without relying on rowid.
  EXPECT_EQ(raw.column("SELECT id FROM memories_fts"), std::vector<std::string>{rb.id.to_string()});
  EXPECT_EQ(raw.column("SELECT id FROM memories_fts WHERE memories_fts MATCH 'delta'"),
            std::vector<std::string>{rb.id.to_string()});
}

// ":memory:" and "" give each store one private database that all its
// connections see; two such stores never share.
TEST_F(SqliteStoreTest, PrivateInMemoryStores) {
  for (const char* path : {":memory:", ""}) {
    // Two stores opened on the same special path must each get a database of their own.
    auto a = test::value_or_fail(SqliteStore::open(path));
    auto b = test::value_or_fail(SqliteStore::open(path));
    ASSERT_TRUE(a && b) << '"' << path << '"';
    MemoryRecord text = text_record("green tea in the morning");
    MemoryRecord fact = fact_record("User", "Tea");
    ASSERT_TRUE(a->insert_memory(text));
    // A batch of one Fact takes the batch write path rather than the single insert.
    std::vector<MemoryRecord> batch = {fact};
    ASSERT_TRUE(a->insert_memories(batch));

    auto listed = a->list_by_tier(MemoryTier::Episodic, 10);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(ids_of(*listed), std::vector<Uuid>{text.id});
    auto facts = test_only(*a).find_facts_by_entity("tea");
    ASSERT_TRUE(facts);
    EXPECT_EQ(ids_of(*facts), std::vector<Uuid>{fact.id});
    auto fts = test_only(*a).search_fts("green", 5);
    ASSERT_TRUE(fts) << fts.error().message();
    ASSERT_EQ(fts->size(), 1u) << "private records are searched too";
    auto counted = a->count_by_tier(MemoryTier::Semantic);
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, 1u);
    // Inside the transaction, the Storage passed in sees the row committed before it began and can
    // change it.
    Status in_tx = a->write_transaction([&](Storage& tx) -> Status {
      auto got = tx.get_memory(text.id);
      if (!got || !*got) return storage_error("not seen inside the transaction");
      return test_only(tx).archive_memory(text.id);
    });
    EXPECT_TRUE(in_tx);

    auto other = b->count_by_tier(MemoryTier::Semantic);
    ASSERT_TRUE(other);
    // b's count ignores a's Semantic fact.
    EXPECT_EQ(*other, 0u) << "another store has its own database";
  }
}

// A failing write transaction rolls back everything it wrote, caches too,
// and a nested one is undone alone.
TEST_F(SqliteStoreTest, WriteTransactionsAreAllOrNothing) {
  auto store = open_store();
  ASSERT_TRUE(store);
  MemoryRecord kept = text_record("kept");
  MemoryRecord dropped = text_record("dropped");
  MemoryRecord inner = text_record("inner");
  // The insert is followed by a failure, so the insert must vanish.
  Status failed = store->write_transaction([&](Storage& tx) -> Status {
    if (auto st = tx.insert_memory(dropped); !st) return st;
    return storage_error("refused");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Storage error: refused");
  auto got = store->get_memory(dropped.id);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got) << "neither in the table nor in the cache";

  Status done = store->write_transaction([&](Storage& tx) -> Status {
    if (auto st = tx.insert_memory(kept); !st) return st;
    // The inner transaction fails after its own insert. Only that insert is undone, and the outer
    // transaction still commits kept.
    Status nested = tx.write_transaction([&](Storage& inner_tx) -> Status {
      if (auto st = inner_tx.insert_memory(inner); !st) return st;
      return storage_error("inner refused");
    });
    EXPECT_FALSE(nested);
    return {};
  });
  ASSERT_TRUE(done);
  auto inner_got = store->get_memory(inner.id);
  ASSERT_TRUE(inner_got);
  EXPECT_FALSE(*inner_got);
  RawDb raw(path_);
  // Only kept is in the table; the other two rows never committed.
  EXPECT_EQ(raw.column("SELECT content_json FROM memories"),
            std::vector<std::string>{R"({"Text":"kept"})"});
}

// ---- Single records and the record cache ----

TEST_F(SqliteStoreTest, InsertGetUpdateDeleteRoundTrip) {
  auto store = open_store();
  ASSERT_TRUE(store);
  MemoryRecord r = text_record("I live in Paris");
  // The values 0, 0.5 and 1 span the range, so the middle one shows the quantisation.
  r.embedding = std::make_shared<const Embedding>(Embedding{0.0f, 0.5f, 1.0f});
  r.tags = {"a", "b"};
  r.namespace_ = "work";
  // A 64-character text, the length of a hex-encoded SHA-256 digest.
  r.content_hash = std::string(64, 'f');
  r.source.identity_id = Uuid::new_v4();
  ASSERT_TRUE(store->insert_memory(r));

  // Inserting the same record again fails on the primary key with SQLite's constraint text.
  auto dup = store->insert_memory(r);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "Storage error: UNIQUE constraint failed: memories.id");

  // A second store has an empty cache, so this read goes to the table.
  auto other = open_store();
  auto got = other->get_memory(r.id);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  expect_same(**got, r);
  ASSERT_TRUE((*got)->embedding);
  EXPECT_EQ((*got)->embedding->size(), 3u);
  // 0.5 comes back as 128/255, about 0.50196, so the check is against the quantised value rather
  // than the original.
  EXPECT_NEAR((*got)->embedding->at(1), 128.0f / 255.0f, 1e-6);

  RawDb raw(path_);
  const std::string created = raw.scalar("SELECT created_at FROM memories");
  EXPECT_TRUE(parse_rfc3339(created)) << created;
  // created_at is written with an explicit +00:00 offset.
  EXPECT_NE(created.find("+00:00"), std::string::npos) << created;

  MemoryRecord changed = r;
  changed.content = content::Text{"I live in Rome"};
  changed.salience.effective_score = 0.9f;
  // The update changes the content and effective_score; created_at must not move.
  ASSERT_TRUE(store->update_memory(changed));
  EXPECT_EQ(raw.scalar("SELECT created_at FROM memories"), created);
  // salience_score follows effective_score (0.9). It is compared with > 0.89 because a stored REAL
  // need not print as exactly 0.9.
  EXPECT_EQ(raw.scalar("SELECT salience_score > 0.89 FROM memories"), "1");
  // The update trigger replaced the indexed text: 'rome' finds the row and 'paris' no longer does.
  EXPECT_EQ(raw.column("SELECT id FROM memories_fts WHERE memories_fts MATCH 'rome'"),
            std::vector<std::string>{r.id.to_string()});
  EXPECT_TRUE(raw.column("SELECT id FROM memories_fts WHERE memories_fts MATCH 'paris'").empty());

  ASSERT_TRUE(test_only(*store).delete_memory(r.id));
  auto gone = store->get_memory(r.id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // The delete removed the index row too.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM memories_fts"), "0");
  EXPECT_TRUE(test_only(*store).delete_memory(r.id)) << "deleting a missing id succeeds";
}

TEST_F(SqliteStoreTest, CachedGetRunsNoSqlAndLoadedGetRunsOne) {
  MemoryRecord r = text_record("cache me");
  {
    // The record is written through another store, so the reading store starts with an empty
    // cache.
    auto writer = open_store();
    ASSERT_TRUE(writer->insert_memory(r));
  }
  auto store = open_store();
  StatementCounter counter(*store);
  auto first = store->get_memory(r.id);
  ASSERT_TRUE(first && *first);
  // One statement loads the row.
  EXPECT_EQ(counter.count(), 1);
  auto second = store->get_memory(r.id);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(counter.count(), 1) << "the second read is served by the cache";
  // The cache hands out the same decoded object both times.
  EXPECT_EQ(first->get(), second->get()) << "one decoded record, shared";

  // A missing id is not cached as absent.
  const Uuid missing = Uuid::new_v4();
  ASSERT_TRUE(store->get_memory(missing));
  ASSERT_TRUE(store->get_memory(missing));
  // Each of the two misses runs its own query, so the count goes from 1 to 3.
  EXPECT_EQ(counter.count(), 3);
}

// Another connection's commit reaches the caches on the next read; while
// nothing is committed, reads do not ask SQLite (the WAL index header says
// so), and our own writes never drop the caches.
TEST_F(SqliteStoreTest, ForeignCommitsDropTheCachesOnTheNextRead) {
  auto store = open_store();
  MemoryRecord r = text_record("before");
  ASSERT_TRUE(store->insert_memory(r));
  std::atomic<int> asked{0};
  store->for_each_connection_for_test([&](sqlite3* db) {
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void*, void* sql) -> int {
          if (std::string_view(static_cast<const char*>(sql)) == "PRAGMA data_version")
            ++*static_cast<std::atomic<int>*>(ctx);
          return 0;
        },
        &asked);
  });
  auto stamp = [&] { return test::value_or_fail(store->file_change_stamp()); };
  // The stamp moves only on other connections' commits. Its first value is kept for comparison.
  const uint64_t first = stamp();
  asked = 0;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(store->get_memory(r.id));
  // With nothing committed in between, 100 reads need at most one data_version query.
  EXPECT_LE(asked.load(), 1) << "nothing committed: the header shortcut answers";
  ASSERT_TRUE(store->insert_memory(text_record("our own write")));
  ASSERT_TRUE(*store->get_memory(r.id));
  EXPECT_EQ(stamp(), first) << "our own commits do not count";
  // Both the row read earlier and the row just inserted by this store stay cached, giving two
  // entries.
  EXPECT_EQ(store->record_cache_size_for_test(), 2u);

  RawDb raw(path_);
  // The raw connection counts as another connection, so its commit is foreign.
  raw.exec("UPDATE memories SET content_json = '{\"Text\":\"after\"}' WHERE id = '" +
           r.id.to_string() + "'");
  auto got = store->get_memory(r.id);
  ASSERT_TRUE(got && *got);
  // The next read returns the new text, not the cached "before".
  EXPECT_EQ(std::get<content::Text>((*got)->content).text, "after");
  // One foreign commit raises the stamp by one.
  EXPECT_EQ(stamp(), first + 1);
  // Clears the hook before asked goes out of scope.
  store->for_each_connection_for_test([](sqlite3* db) { sqlite3_trace_v2(db, 0, nullptr, nullptr); });
}

TEST_F(SqliteStoreTest, UpdateOfUnstoredIdSucceedsAndIsCached) {
  auto store = open_store();
  MemoryRecord r = text_record("never inserted");
  // The update finds no row and still succeeds.
  ASSERT_TRUE(store->update_memory(r));
  StatementCounter counter(*store);
  auto got = store->get_memory(r.id);
  ASSERT_TRUE(got && *got);
  expect_same(**got, r);
  // The record written by the update is served from the cache without any statement.
  EXPECT_EQ(counter.count(), 0);
  auto count = store->count_by_tier(MemoryTier::Episodic);
  ASSERT_TRUE(count);
  // No row was inserted: the table holds no Episodic memory.
  EXPECT_EQ(*count, 0u);
}

TEST_F(SqliteStoreTest, WriteDuringLoadKeepsTheNewerRecordCached) {
  MemoryRecord r = text_record("version one");
  {
    auto writer = open_store();
    ASSERT_TRUE(writer->insert_memory(r));
  }
  auto store = open_store();
  MemoryRecord newer = r;
  newer.content = content::Text{"version two"};
  bool wrote = false;
  // The hook runs between reading the row and filling the cache; the update lands in that gap
  // exactly once.
  store->set_before_cache_fill_for_test([&] {
    if (!wrote) {
      wrote = true;
      ASSERT_TRUE(store->update_memory(newer));
    }
  });
  auto loaded = store->get_memory(r.id);
  ASSERT_TRUE(loaded && *loaded);
  // The first read returns what it read before the write.
  EXPECT_EQ(std::get<content::Text>((*loaded)->content).text, "version one");
  auto now = store->get_memory(r.id);
  ASSERT_TRUE(now && *now);
  EXPECT_EQ(std::get<content::Text>((*now)->content).text, "version two")
      << "a row read before a write must not replace the write's cached record";
}

TEST_F(SqliteStoreTest, ArchiveAndSetTier) {
  auto store = open_store();
  MemoryRecord r = text_record("to archive");
  ASSERT_TRUE(store->insert_memory(r));
  RawDb raw(path_);
  // The rowid of the only index row, compared after the tier changes.
  const std::string indexed = raw.scalar("SELECT rowid FROM memories_fts");
  ASSERT_TRUE(test_only(*store).set_tier(r.id, MemoryTier::Procedural));
  EXPECT_EQ((*store->get_memory(r.id))->tier, MemoryTier::Procedural);
  ASSERT_TRUE(test_only(*store).archive_memory(r.id));
  // Tiers are stored as lower-case names, such as 'archived'.
  EXPECT_EQ(raw.scalar("SELECT tier FROM memories"), "archived");
  // The content did not change, so its full-text row is left alone.
  EXPECT_EQ(raw.scalar("SELECT rowid FROM memories_fts"), indexed);
  EXPECT_TRUE(test_only(*store).archive_memory(Uuid::new_v4())) << "a missing id is a no-op";
  // Archiving an unknown id added no row.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM memories"), "1");
}

TEST_F(SqliteStoreTest, BadRowsFailTheRead) {
  auto store = open_store();
  MemoryRecord good = text_record("good");
  ASSERT_TRUE(store->insert_memory(good));
  const std::string bad_id = "55555555-5555-4555-8555-555555555555";
  {
    RawDb raw(path_);
    // Copies the good row under a new id with the tier 'Episodic'. Since tiers are stored lower
    // case, this row fails to decode.
    raw.exec("INSERT INTO memories (id, tier, content_json, temporal_json, source_json, "
             "salience_json, created_at, updated_at, source_channel) SELECT '" + bad_id +
             "', 'Episodic', content_json, temporal_json, source_json, salience_json, "
             "created_at, updated_at, source_channel FROM memories");
  }
  auto one = store->get_memory(*Uuid::parse(bad_id));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind(), CoreError::Kind::Storage);
  // The decode error is in the detail, not the message.
  EXPECT_NE(one.error().detail().find("invalid tier: Episodic"), std::string::npos)
      << one.error().detail();
  auto listing = store->list_by_channel("telegram", 10);
  ASSERT_FALSE(listing) << "one bad row fails the whole listing";
}

// ---- Many records ----

TEST_F(SqliteStoreTest, GetManyPutsCacheHitsFirst) {
  MemoryRecord a = text_record("a");
  MemoryRecord b = text_record("b");
  {
    auto writer = open_store();
    ASSERT_TRUE(writer->insert_memory(a));
    ASSERT_TRUE(writer->insert_memory(b));
  }
  auto store = open_store();
  // Loads b into the cache before the batch read.
  ASSERT_TRUE(store->get_memory(b.id));
  const Uuid missing = Uuid::new_v4();
  std::vector<Uuid> ask = {a.id, missing, b.id};
  auto got = store->get_many(ask);
  ASSERT_TRUE(got);
  // Cache hits come first, then rows loaded from the table; the missing id is dropped rather than
  // returned empty.
  EXPECT_EQ(ids_of(*got), (std::vector<Uuid>{b.id, a.id}));

  StatementCounter counter(*store);
  auto again = store->get_many(ask);
  ASSERT_TRUE(again);
  // With every found id cached, results follow the input order, still without the missing id.
  EXPECT_EQ(ids_of(*again), (std::vector<Uuid>{a.id, b.id})) << "both now cached, input order";
  // The one statement is the lookup for the missing id.
  EXPECT_EQ(counter.count(), 1) << "only the missing id goes to the table";
  auto empty = store->get_many({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // An empty request runs no statement.
  EXPECT_EQ(counter.count(), 1);
}

TEST_F(SqliteStoreTest, BatchInsertIsAllOrNothingAndNamesTheFailingId) {
  auto store = open_store();
  MemoryRecord existing = text_record("existing");
  ASSERT_TRUE(store->insert_memory(existing));

  // The middle record repeats an existing id, so the batch fails there after the first record was
  // written.
  std::vector<MemoryRecord> batch = {text_record("first"), existing, text_record("third")};
  batch[1].content = content::Text{"repeat of an id"};
  auto failed = store->insert_memories(batch);
  ASSERT_FALSE(failed);
  // The message names the failing id, then gives SQLite's reason.
  EXPECT_EQ(failed.error().message(), "Storage error: batch insert failed for memory " +
                                          existing.id.to_string() +
                                          ": UNIQUE constraint failed: memories.id");
  RawDb raw(path_);
  // Only the existing row remains: the first record's insert was rolled back.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM memories"), "1");
  auto first = store->get_memory(batch[0].id);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first) << "nothing of a failed batch is cached";
  // The existing id still reads back with its original text, not the batch's text.
  EXPECT_EQ(std::get<content::Text>((*store->get_memory(existing.id))->content).text, "existing");

  std::vector<MemoryRecord> good = {text_record("x"), text_record("y")};
  auto inserted = store->insert_memories(good);
  ASSERT_TRUE(inserted);
  // The count is of records inserted.
  EXPECT_EQ(*inserted, 2u);
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM memories"), "3");
  // Both records of one batch share a single created_at value.
  EXPECT_EQ(raw.scalar("SELECT COUNT(DISTINCT created_at) FROM memories WHERE id IN ('" +
                       good[0].id.to_string() + "', '" + good[1].id.to_string() + "')"),
            "1")
      << "one timestamp per batch";
  StatementCounter counter(*store);
  ASSERT_TRUE(store->get_memory(good[1].id));
  EXPECT_EQ(counter.count(), 0) << "a committed batch is cached";

  // The writer is usable again after the rollback, and an empty batch is a no-op.
  auto none = store->insert_memories({});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(counter.count(), 0);
}

TEST_F(SqliteStoreTest, SalienceBatchAndDeleteBatchRollBackTogether) {
  auto store = open_store();
  MemoryRecord a = text_record("a");
  MemoryRecord b = text_record("b");
  ASSERT_TRUE(store->insert_memory(a));
  ASSERT_TRUE(store->insert_memory(b));
  RawDb raw(path_);

  // Each update carries a new salience JSON and the value for the salience_score column.
  std::vector<SalienceUpdate> updates = {
      {a.id, R"({"base_score":0.5,"emotional_weight":0.1,"access_boost":0,"decay_factor":0.5,"effective_score":0.25})", 0.25f},
      {b.id, R"({"base_score":0.5,"emotional_weight":0.1,"access_boost":0,"decay_factor":0.5,"effective_score":0.125})", 0.125f}};
  auto updated = store->update_salience_batch(updates);
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 2u);
  // The score column takes the given 0.125.
  EXPECT_EQ(raw.scalar("SELECT salience_score FROM memories WHERE id = '" + b.id.to_string() + "'"),
            "0.125");
  auto reread = store->get_memory(a.id);
  ASSERT_TRUE(reread && *reread);
  EXPECT_EQ((*reread)->salience.decay_factor, 0.5f) << "the cache entry was dropped";

  // A trigger of the test's own makes the write of b fail half way.
  raw.exec("CREATE TRIGGER refuse_b_update BEFORE UPDATE ON memories WHEN OLD.id = '" +
           b.id.to_string() + "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  // A second trigger refuses to delete b, so a batch delete that includes a must undo a's delete
  // as well.
  raw.exec("CREATE TRIGGER refuse_b_delete BEFORE DELETE ON memories WHEN OLD.id = '" +
           b.id.to_string() + "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  // A new score for a. If the batch were not rolled back as a whole, a would keep 0.9.
  updates[0].effective_score = 0.9f;
  auto refused = store->update_salience_batch(updates);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Storage error: refused by test");
  // a still has 0.25: its update was undone when b's update failed.
  EXPECT_EQ(raw.scalar("SELECT salience_score FROM memories WHERE id = '" + a.id.to_string() + "'"),
            "0.25");

  std::vector<Uuid> both = {a.id, b.id};
  auto not_deleted = test_only(*store).delete_memories(both);
  ASSERT_FALSE(not_deleted);
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM memories"), "2");
  // The failed delete left a in both the table and the cache.
  EXPECT_TRUE(*store->get_memory(a.id)) << "a failed delete leaves the cache alone";

  raw.exec("DROP TRIGGER refuse_b_update; DROP TRIGGER refuse_b_delete;");
  std::vector<Uuid> with_missing = {a.id, b.id, Uuid::new_v4()};
  auto deleted = test_only(*store).delete_memories(with_missing);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 3u) << "the count is of ids given";
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM memories"), "0");
  EXPECT_FALSE(*store->get_memory(a.id));
}

// ---- Fact look-up ----

TEST_F(SqliteStoreTest, FactLookUpFoldsCaseAndSeesEveryWriteThatCanChangeAFact) {
  auto store = open_store();
  MemoryRecord paris = fact_record("User", "Paris");
  // An accented upper-case É, which SQL LOWER leaves unchanged.
  MemoryRecord ecole = fact_record("Anna", "École Normale");
  ASSERT_TRUE(store->insert_memory(paris));
  ASSERT_TRUE(store->insert_memory(ecole));
  // Paris mentioned in a Text memory is not a fact and must not be found.
  MemoryRecord episode = text_record("Paris in text is not a fact");
  ASSERT_TRUE(store->insert_memory(episode));

  // A lower-case term finds the fact whose object is "Paris".
  auto found = test_only(*store).find_facts_by_entity("paris");
  ASSERT_TRUE(found);
  EXPECT_EQ(ids_of(*found), std::vector<Uuid>{paris.id});
  auto upper = test_only(*store).find_facts_by_entity("PARIS");
  ASSERT_TRUE(upper);
  EXPECT_EQ(ids_of(*upper), std::vector<Uuid>{paris.id});

  // Full Unicode lower-casing on both sides: É matches é.
  auto accented = test_only(*store).find_facts_by_entity("ÉCOLE");
  ASSERT_TRUE(accented);
  EXPECT_EQ(ids_of(*accented), std::vector<Uuid>{ecole.id});

  // After every write that can change what a term finds, the answer is that
  // of a store opened afresh on the file.
  MemoryRecord archived = paris;
  // Updating with tier Archived takes Paris out of the Semantic facts.
  archived.tier = MemoryTier::Archived;
  // One entry for each kind of write. The salience batch and the delete of an unknown id touch no
  // fact, but they must still leave the answers current.
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"insert Semantic", [&] { ASSERT_TRUE(store->insert_memory(fact_record("Carl", "Oslo"))); }},
      {"batch with Semantic",
       [&] {
         std::vector<MemoryRecord> batch = {fact_record("Bob", "Paris")};
         ASSERT_TRUE(store->insert_memories(batch));
       }},
      {"update", [&] { ASSERT_TRUE(store->update_memory(archived)); }},
      {"archive", [&] { ASSERT_TRUE(test_only(*store).archive_memory(ecole.id)); }},
      {"salience batch",
       [&] {
         std::vector<SalienceUpdate> updates = {{episode.id, "{}", 0.5f}};
         ASSERT_TRUE(store->update_salience_batch(updates));
       }},
      {"delete", [&] { ASSERT_TRUE(test_only(*store).delete_memory(episode.id)); }},
      {"batch delete",
       [&] {
         std::vector<Uuid> ids = {Uuid::new_v4()};
         ASSERT_TRUE(test_only(*store).delete_memories(ids));
       }},
  };
  for (const auto& [what, write] : writes) {
    // A look-up before each write fills whatever the store keeps for 'paris', so a stale answer
    // would show after the write.
    ASSERT_TRUE(test_only(*store).find_facts_by_entity("paris"));
    write();
    for (const char* term : {"paris", "oslo", "école"}) {
      auto after = test_only(*store).find_facts_by_entity(term);
      // A freshly opened store has no cache, so its answer comes from the table.
      auto fresh = test_only(*open_store()).find_facts_by_entity(term);
      ASSERT_TRUE(after && fresh) << what;
      EXPECT_EQ(ids_of(*after), ids_of(*fresh)) << what << ": " << term;
    }
  }
  // The archived fact (the stale answer of before) is no longer found as Semantic.
  auto after = test_only(*store).find_facts_by_entity("Paris");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 1u) << "only Bob's fact is still Semantic";
}

// ---- Listings and counts ----

class SqliteListingTest : public SqliteStoreTest {
 protected:
  // Inserts the records, then fixes created_at to the given texts so that
  // ordering does not depend on the clock.
  void insert_with_created(SqliteStore& store, std::vector<std::pair<MemoryRecord, std::string>> rows) {
    // Each created_at is rewritten through a raw connection right after its insert.
    RawDb raw(path_);
    for (auto& [record, created] : rows) {
      ASSERT_TRUE(store.insert_memory(record));
      raw.exec("UPDATE memories SET created_at = '" + created + "' WHERE id = '" +
               record.id.to_string() + "'");
    }
  }
};

TEST_F(SqliteListingTest, ListingsFilterOrderAndLimit) {
  auto store = open_store();
  MemoryRecord old_ep = text_record("old");
  MemoryRecord mid_ep = text_record("mid");
  MemoryRecord new_ep = text_record("new");
  MemoryRecord sem = fact_record("User", "Paris");
  // Ingestion times run opposite to created_at: old_ep was ingested last.
  old_ep.temporal.ingestion_time = at("2024-05-03T00:00:00Z");  // ingested last
  // 2024-05-02T00:00+02:00 is 2024-05-01T22:00Z, still after new_ep's 2024-05-01T00:00Z.
  mid_ep.temporal.ingestion_time = at("2024-05-02T00:00:00+02:00");
  new_ep.temporal.ingestion_time = at("2024-05-01T00:00:00Z");
  // mid_ep keeps make_record's effective_score of 0.5.
  old_ep.salience.effective_score = 0.1f;
  new_ep.salience.effective_score = 0.9f;
  new_ep.source.channel = "slack";
  new_ep.embedding = std::make_shared<const Embedding>(Embedding{1.0f, 2.0f});
  old_ep.embedding = std::make_shared<const Embedding>(Embedding{3.0f, -4.0f});
  const Uuid person = Uuid::new_v4();
  mid_ep.source.identity_id = person;
  old_ep.source.identity_id = person;
  insert_with_created(*store, {{old_ep, "2024-05-01T00:00:00+00:00"},
                               {mid_ep, "2024-05-02T00:00:00+00:00"},
                               {new_ep, "2024-05-02T00:00:00.500+00:00"},
                               {sem, "2024-05-04T00:00:00+00:00"}});
  using V = std::vector<Uuid>;
  constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

  // Ordered by created_at, newest first: new (05-02 00:00:00.500), mid (05-02 00:00:00), old
  // (05-01).
  EXPECT_EQ(ids_of(*store->list_by_tier(MemoryTier::Episodic, kNoLimit)),
            (V{new_ep.id, mid_ep.id, old_ep.id}));
  EXPECT_EQ(ids_of(*store->list_by_tier(MemoryTier::Episodic, 2)), (V{new_ep.id, mid_ep.id}));
  // A limit of 0 gives an empty listing.
  EXPECT_EQ(ids_of(*store->list_by_tier(MemoryTier::Episodic, 0)), V{});
  // Ordered by ingestion, newest first: old (05-03), mid (05-01T22:00Z), new (05-01T00:00Z).
  EXPECT_EQ(ids_of(*store->list_by_tier_ordered_by_ingestion(MemoryTier::Episodic, kNoLimit)),
            (V{old_ep.id, mid_ep.id, new_ep.id}));
  // sem was created on 05-04, so it leads the telegram rows; new_ep is on slack.
  EXPECT_EQ(ids_of(*store->list_by_channel("telegram", kNoLimit)),
            (V{sem.id, mid_ep.id, old_ep.id}));
  EXPECT_EQ(ids_of(*store->list_by_channel("slack", 1)), V{new_ep.id});
  // Strictly below 0.5 leaves only old (0.1); mid, at exactly 0.5, is left out.
  auto below = *test_only(*store).list_by_tier_below_salience(MemoryTier::Episodic, 0.5f);
  EXPECT_EQ(ids_of(below), V{old_ep.id});
  // The range is over created_at and includes its end. new (00:00:00.500) and mid (00:00:00) fall
  // inside; old (05-01T00:00) is before the start.
  EXPECT_EQ(ids_of(*test_only(*store).list_by_tier_between(MemoryTier::Episodic, at("2024-05-01T12:00:00Z"),
                                                at("2024-05-02T00:00:00.5Z"))),
            (V{new_ep.id, mid_ep.id}));
  EXPECT_EQ(ids_of(*store->list_by_identity(person)), (V{mid_ep.id, old_ep.id}));

  // Rows are returned without their vectors rather than filtered: all three appear, and new_ep has
  // no embedding. The arguments are limit, then offset.
  auto without = *store->list_by_tier_without_embedding(MemoryTier::Episodic, kNoLimit, 0);
  EXPECT_EQ(ids_of(without), (V{new_ep.id, mid_ep.id, old_ep.id}));
  EXPECT_FALSE(without[0]->embedding);
  // A limit of 1 after skipping one row gives the second row, mid.
  EXPECT_EQ(ids_of(*store->list_by_tier_without_embedding(MemoryTier::Episodic, 1, 1)),
            V{mid_ep.id});
  // An offset past every row gives nothing.
  EXPECT_EQ(ids_of(*store->list_by_tier_without_embedding(MemoryTier::Episodic, kNoLimit, kNoLimit)),
            V{});

  // Ids and vectors alone, as the whole records carry them; the limit counts
  // the rows without a vector too.
  using Pairs = std::vector<std::pair<Uuid, Embedding>>;
  const auto records = *store->list_by_tier(MemoryTier::Episodic, kNoLimit);
  // The expected vectors come from the stored records, so the quantised values are compared.
  const Pairs vectors = {{new_ep.id, *records[0]->embedding}, {old_ep.id, *records[2]->embedding}};
  EXPECT_EQ(*store->list_embeddings_by_tier(MemoryTier::Episodic, kNoLimit), vectors);
  // A limit of 2 covers new and mid; mid has no vector, so one pair remains.
  EXPECT_EQ(*store->list_embeddings_by_tier(MemoryTier::Episodic, 2), Pairs{vectors[0]});
  EXPECT_EQ(*store->list_embeddings_by_tier(MemoryTier::Semantic, kNoLimit), Pairs{});

  EXPECT_EQ(*store->count_by_tier(MemoryTier::Episodic), 3u);
  EXPECT_EQ(*store->count_by_tier(MemoryTier::Archived), 0u);
  // An unknown hash gives an empty optional, not an error.
  auto by_hash = test_only(*store).find_by_content_hash("nothing");
  ASSERT_TRUE(by_hash);
  EXPECT_FALSE(*by_hash);
}

TEST_F(SqliteListingTest, NamespacesAndHashes) {
  auto store = open_store();
  std::vector<MemoryRecord> records = {text_record("d1"), text_record("d2"), text_record("d3"),
                                       text_record("w1")};
  records[3].namespace_ = "work";
  records[3].content_hash = "abc";
  records[3].temporal.ingestion_time = at("2024-06-01T00:00:00Z");
  for (const auto& r : records) ASSERT_TRUE(store->insert_memory(r));

  auto counts = test_only(*store).count_by_namespace();
  ASSERT_TRUE(counts);
  // Records without a namespace are counted under "(default)".
  EXPECT_EQ(*counts, (std::vector<std::pair<std::string, uint64_t>>{{"(default)", 3}, {"work", 1}}));

  auto work = test_only(*store).list_by_tier_and_namespace_ordered_by_ingestion(MemoryTier::Episodic, "work", 10);
  ASSERT_TRUE(work);
  EXPECT_EQ(ids_of(*work), std::vector<Uuid>{records[3].id});
  auto all = test_only(*store).list_by_tier_and_namespace_ordered_by_ingestion(MemoryTier::Episodic,
                                                                    std::nullopt, 10);
  ASSERT_TRUE(all);
  // Without a namespace, this listing equals the plain ingestion listing.
  EXPECT_EQ(ids_of(*all), ids_of(*store->list_by_tier_ordered_by_ingestion(MemoryTier::Episodic, 10)));
  EXPECT_EQ(all->size(), 4u);
  // w1 was ingested on 2024-06-01, after the others, so it comes first.
  EXPECT_EQ(all->front()->id, records[3].id);

  auto hashed = test_only(*store).find_by_content_hash("abc");
  ASSERT_TRUE(hashed && *hashed);
  EXPECT_EQ((*hashed)->id, records[3].id);
}

// ---- Connections ----

TEST_F(SqliteStoreTest, ReaderChoiceTakesTheFirstFreeReader) {
  auto store = open_store();
  std::set<sqlite3*> reader_dbs;
  sqlite3* writer_db = nullptr;
  // The first connection visited is taken as the writer, the rest as readers.
  store->for_each_connection_for_test([&](sqlite3* db) {
    if (!writer_db) {
      writer_db = db;
    } else {
      reader_dbs.insert(db);
    }
  });
  // The temporary lease ends with this statement. The holder below expects the same reader, so a
  // freed reader is handed out again.
  sqlite3* first = store->acquire_reader()->db();
  EXPECT_TRUE(reader_dbs.contains(first));
  EXPECT_NE(first, writer_db);

  // Another thread holds the first reader: the next read takes another one.
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  // The holder keeps the first reader leased until release is set.
  std::thread holder([&] {
    auto lease = store->acquire_reader();
    EXPECT_EQ(lease->db(), first);
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return held; });
  }
  // While the first reader is held, the next lease takes a different reader.
  sqlite3* second = store->acquire_reader()->db();
  EXPECT_NE(second, first);
  EXPECT_TRUE(reader_dbs.contains(second));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  holder.join();

  // Readers are read-only connections.
  auto reader = store->acquire_reader();
  // Preparing a write on a reader succeeds; running it fails.
  auto stmt = reader->fresh("DELETE FROM memories");
  ASSERT_TRUE(stmt);
  auto st = stmt->run();
  ASSERT_FALSE(st);
  // SQLite's text for a write on a read-only connection.
  EXPECT_EQ(st.error().detail(), "attempt to write a readonly database");
}

TEST(SqliteBindTest, LimitsSaturate) {
  EXPECT_EQ(sqlite::saturate_to_int64(0), 0);
  EXPECT_EQ(sqlite::saturate_to_int64(42), 42);
  // 2^63 is one past the int64 maximum, so it clamps to that maximum, as every larger value does.
  EXPECT_EQ(sqlite::saturate_to_int64(uint64_t{1} << 63), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(sqlite::saturate_to_int64(std::numeric_limits<uint64_t>::max()),
            std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace nerivo
