/*
 * Exports an engine's store to a JSON-lines file and imports it into a fresh store, then checks
 * the result. The round-trip test compares every table row for row, using ATTACH and EXCEPT on the
 * two database files. Other tests check that a malformed file fails with a line-numbered message
 * and stores nothing, and that an export is refused when its target resolves to any of the store's
 * own files. They also check that a failed export, including one cut short by a file-size limit in
 * a forked child, leaves no file behind, and that a finished export has mode 0600.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/engine/engine.h"
#include "core/storage/sqlite_store_impl.h"
#include "tests/core/test_support/raw_db.h"
#include "tests/core/test_support/temp_dir.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo {
namespace {

// These are the tables the round trip must reproduce exactly.
constexpr const char* kTables[] = {"memories", "links", "people", "channel_identities", "beliefs",
                                   "patterns"};

class DumpTest : public testing::Test {
 protected:
  std::unique_ptr<MemoryEngine> open(const std::string& path) {
    return test::value_or_fail(MemoryEngine::open(path));
  }

  // Rows of `table` in one file that the other lacks, both ways, compared
  // value for value (reals, blobs and byte strings exactly).
  std::string difference(const std::string& a, const std::string& b, const char* table) {
    // Table a stays main and b is attached as other. The result reads "rows only in a / rows only
    // in b of rows in a", so "0/0 of 11" means identical tables holding 11 rows. EXCEPT compares
    // whole rows column by column, so both files need the same column order.
    test::RawDb db(a);
    db.exec("ATTACH '" + b + "' AS other");
    const std::string t(table);
    return db.scalar("SELECT (SELECT count(*) FROM (SELECT * FROM main." + t +
                     " EXCEPT SELECT * FROM other." + t + ")) || '/' || (SELECT count(*) FROM (SELECT * FROM other." +
                     t + " EXCEPT SELECT * FROM main." + t + ")) || ' of ' || (SELECT count(*) FROM main." + t + ")");
  }

  // The temporary stream is closed at the end of the statement, so the text is flushed before any
  // import reads it.
  void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  test::TempDir dir_;
  const std::string source_ = dir_.file("source.db");
  const std::string copy_ = dir_.file("copy.db");
  const std::string dump_ = dir_.file("dump.jsonl");
};

TEST_F(DumpTest, AStoreGoesOutAndComesBackRowForRow) {
  {
    // The engine lives in its own scope, so the source store is closed before the copy imports and
    // before difference attaches it.
    auto engine = open(source_);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->ingest("I live in Paris.", "telegram", "ann", 0.7f, Embedding{0.25f, -1.5f, 3}));
    ASSERT_TRUE(engine->ingest("I live in Berlin", "telegram", "ann", std::nullopt, std::nullopt));
    ASSERT_TRUE(engine->ingest("我喜欢火锅", "wechat", "li", 0.1f, std::nullopt));
    ASSERT_TRUE(engine->ingest("Bob is Tom's brother", "slack", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(engine->observe_belief("likes tea", Evidence::Direction::Supports, 0.8f));
    ASSERT_TRUE(engine->store_preference("drink", "tea \"quoted\"\n\ttabbed", 0.9f));
    PatternRecord pattern{Uuid::new_v4(), "morning", {"coffee", "news"}, 4, now_utc()};
    ASSERT_TRUE(engine->store().insert_pattern(pattern));
    // A text that is not well-formed UTF-8 still travels.
    Person odd_person;
    odd_person.id = Uuid::new_v4();
    // Invalid UTF-8 bytes check that export and import carry names as raw bytes and do not
    // re-encode them.
    odd_person.display_name = "bad \xff\xfe bytes";
    odd_person.first_seen = odd_person.last_seen = now_utc();
    ASSERT_TRUE(engine->store().insert_person(odd_person));
    MemoryRecord odd;
    odd.id = Uuid::new_v4();
    odd.content = content::Text{"tagged, with metadata"};
    odd.source.channel = "raw";
    odd.tags = {"a", "b"};
    odd.metadata = {{"k", "{\"x\":[1,2]}"}};
    odd.privacy = PrivacyLevel{PrivacyLevel::Kind::Shared, "family"};
    ASSERT_TRUE(engine->store().insert_memory(odd));
    // The export returns the number of rows written, and the import must report the same 25.
    ASSERT_EQ(test::value_or_fail(engine->export_to(dump_)), 25u);
  }
  auto copy = open(copy_);
  ASSERT_TRUE(copy);
  EXPECT_EQ(test::value_or_fail(copy->import_from(dump_)), 25u);
  // Only the "x/y" prefix is compared per table, because the total after it differs from table to
  // table.
  for (const char* table : kTables) EXPECT_EQ(difference(source_, copy_, table).substr(0, 3), "0/0") << table;
  EXPECT_EQ(difference(source_, copy_, "memories"), "0/0 of 11");
  // The full-text index is rebuilt by the store itself, and vectors load.
  EXPECT_FALSE(test::value_or_fail(test_only(copy->store()).search_fts("Berlin", 5)).empty());
  auto stats = test::value_or_fail(copy->stats());
  EXPECT_EQ(stats.counts.people, 3u);
  EXPECT_EQ(stats.counts.links, 7u);  // a supersedes link and each fact's, preference's or relationship's link to its message
  Status warmed = copy->warm_up();
  ASSERT_TRUE(warmed) << warmed.error().message();
  // Only the Paris message was ingested with a vector, so the warmed index holds exactly one.
  EXPECT_EQ(copy->stats()->index_vectors, 1u);
}

TEST_F(DumpTest, ABadFileStoresNothing) {
  auto engine = open(source_);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->ingest("hello", "cli", "u1", std::nullopt, std::nullopt));
  ASSERT_TRUE(engine->export_to(dump_));

  // Everything is already there: every row is skipped, nothing is added.
  auto again = engine->import_from(dump_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 0u);

  const std::string header = "{\"format\":\"nerivo-export\",\"version\":1}\n";
  const std::string good_row =
      "{\"table\":\"beliefs\",\"row\":{\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"key\":\"k\",\"probability\":0.5,"
      "\"observations_json\":\"[]\",\"last_updated\":\"2024-01-01T00:00:00+00:00\"}}\n";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "Invalid input: line 1: not a nerivo export"},
      {"{\"format\":\"other\"}\n", "Invalid input: line 1: not a nerivo export"},
      {header + good_row + "not json\n", "Invalid input: line 3: not JSON"},
      {header + good_row + "{\"table\":\"sqlite_master\",\"row\":{\"name\":\"x\"}}\n",
       "Invalid input: line 3: unknown table"},
      {header + "{\"table\":\"beliefs\",\"row\":{\"id\":\"b2\",\"key) VALUES (1); DROP TABLE people; --\":1}}\n",
       "Invalid input: line 2: unknown column key) VALUES (1); DROP TABLE people; --"},
      {header + "{\"table\":\"beliefs\",\"row\":{\"id\":{\"blob_base64\":\"***\"}}}\n",
       "Invalid input: line 2: bad value for id"},
      // A row already stored is skipped (so an export can be imported twice),
      // but any other constraint still refuses the whole file.
      {header + good_row +
           "{\"table\":\"beliefs\",\"row\":{\"id\":\"b2\",\"key\":null,\"probability\":0.5,"
           "\"observations_json\":\"[]\",\"last_updated\":\"2024-01-01T00:00:00+00:00\"}}\n",
       "Invalid input: line 3: Storage error: NOT NULL constraint failed: beliefs.key"},
      {header + good_row + "{\"table\":\"beliefs\",\"row\":{\"id\":\"b2\",\"key\":\"k2\",\"probability\":0.5,"
       "\"last_updated\":\"2024-01-01T00:00:00+00:00\"}}\n",
       "Invalid input: line 3: invalid belief id: " + Uuid::describe_parse_error("b2")},
  };
  // Each case overwrites the same dump file and must fail with exactly its message.
  for (const Case& c : cases) {
    write_file(dump_, c.text);
    auto result = engine->import_from(dump_);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message(), c.error) << c.text;
  }
  // After every failed import, the store must still hold only what the first ingest made: one
  // Episodic memory, one person and no beliefs.
  auto counts = test::value_or_fail(engine->stats()).counts;
  EXPECT_EQ(counts.beliefs, 0u);
  EXPECT_EQ(counts.people, 1u);
  EXPECT_EQ(counts.memories_by_tier[static_cast<size_t>(MemoryTier::Episodic)], 1u);

  auto missing = engine->import_from(dir_.file("missing.jsonl"));
  ASSERT_FALSE(missing);
  // rfind with position 0 is a starts-with check: the message must begin with the prefix, and the
  // file name follows it.
  EXPECT_EQ(missing.error().message().rfind("Storage error: cannot read ", 0), 0u);
  auto unwritable = engine->export_to(dir_.file("no/such/dir/out.jsonl"));
  ASSERT_FALSE(unwritable);
}

// Returns the names of the folder's direct entries without recursing. The set makes before/after
// comparisons independent of listing order.
std::set<std::string> files_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// An export onto any file of the store, under whatever name, is refused and
// changes nothing: the store keeps every write, before and after, and opens
// again.
TEST_F(DumpTest, AnExportNeverLandsOnTheStoresOwnFiles) {
  const std::string db = dir_.file("own.db");
  std::filesystem::create_directories(dir_.file("sub"));
  // Both symlinks are created while their targets do not exist yet, so they dangle until the store
  // creates its files.
  std::filesystem::create_symlink(db, dir_.file("link.jsonl"));
  std::filesystem::create_symlink(db + "-wal", dir_.file("wal-link.jsonl"));
  // The hard link fails here because the database file does not exist before the engine opens it.
  ASSERT_EQ(::link(db.c_str(), dir_.file("hard.jsonl").c_str()), -1);  // not there yet
  auto engine = open(db);
  ASSERT_TRUE(engine);
  // 300 ingests with vectors give the store enough writes that the -wal file exists, as asserted
  // below.
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(engine->ingest("message " + std::to_string(i), "tg", std::nullopt, std::nullopt,
                               Embedding{1, float(i), 2}));
  // The hard link now shares the database's file, so rejecting it cannot depend on the path name
  // alone.
  ASSERT_EQ(::link(db.c_str(), dir_.file("hard.jsonl").c_str()), 0);
  ASSERT_TRUE(std::filesystem::exists(db + "-wal"));
  const std::set<std::string> before = files_in(dir_.path().string());

  // The targets are the database, its SQLite sidecars, the graph files, links to the database and
  // to its WAL, and a path that reaches the database through sub/.. . Each must fail as
  // InvalidInput with a message naming the target as it was given.
  for (const std::string& target :
       {db, db + "-wal", db + "-shm", db + ".graph", db + ".graph.ids", dir_.file("link.jsonl"),
        dir_.file("wal-link.jsonl"), dir_.file("hard.jsonl"), dir_.file("sub/../own.db")}) {
    auto exported = engine->export_to(target);
    ASSERT_FALSE(exported) << target;
    EXPECT_EQ(exported.error().kind(), CoreError::Kind::InvalidInput) << target;
    EXPECT_NE(exported.error().message().find("cannot export to " + target), std::string::npos)
        << exported.error().message();
  }
  // An unchanged listing shows that no temporary or partial export file was left beside the store.
  EXPECT_EQ(files_in(dir_.path().string()), before);
  ASSERT_TRUE(engine->ingest("after", "tg", std::nullopt, std::nullopt, std::nullopt));
  engine.reset();
  auto reopened = open(db);
  ASSERT_TRUE(reopened);
  // The 300 ingested messages plus "after" give 301 rows in this tier, so no write was lost across
  // the refused exports.
  EXPECT_EQ(test::value_or_fail(reopened->stats()).counts.memories_by_tier[1], 301u);
  EXPECT_TRUE(reopened->export_to(dump_));
}

// A failed export leaves no file behind, whatever failed; a finished one is
// readable by its owner alone, like the temporary file it was.
TEST_F(DumpTest, AFailedExportLeavesNothing) {
  {
    auto engine = open(source_);
    ASSERT_TRUE(engine);
    std::vector<IngestMessage> batch;
    // 400 messages make the export larger than the 16384-byte file-size limit set in the child
    // below.
    for (int i = 0; i < 400; ++i) {
      IngestMessage m;
      m.text = "a private message number " + std::to_string(i);
      m.channel = "tg";
      batch.push_back(std::move(m));
    }
    ASSERT_TRUE(engine->ingest_many(batch));
    std::filesystem::create_directories(dir_.file("folder"));
    const std::set<std::string> before = files_in(dir_.path().string());
    // The targets are a directory, an empty path and a path ending in a slash. Each must fail.
    for (const std::string& target : {dir_.file("folder"), std::string(), dir_.path().string() + "/"}) {
      auto exported = engine->export_to(target);
      EXPECT_FALSE(exported) << target;
    }
    EXPECT_EQ(files_in(dir_.path().string()), before);
    // The directory target must not end up holding a leftover temporary file.
    EXPECT_TRUE(files_in(dir_.file("folder")).empty());

    ASSERT_TRUE(engine->export_to(dump_));
    struct stat st {};
    ASSERT_EQ(::stat(dump_.c_str(), &st), 0);
    // Only the permission bits are compared, and 0600 means the owner alone may read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The finished export is removed so that the before listing and the child's export start
    // without it.
    std::filesystem::remove(dump_);
  }

  // A full disk, as a file size limit in a child process: the write fails
  // part way and the partial copy goes.
  const std::set<std::string> before = files_in(dir_.path().string());
  // The child opens its own engine, because the parent's engine closed at the end of the block
  // above. It ignores SIGXFSZ so that passing RLIMIT_FSIZE makes writes fail instead of killing
  // the process. It exits 0 only when the export fails with "cannot write", 2 when the open fails
  // and 3 otherwise. _exit skips the test framework's exit handlers in the child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto engine = MemoryEngine::open(source_);
    if (!engine) ::_exit(2);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {16384, 16384};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto exported = (*engine)->export_to(dump_);
    ::_exit(!exported && exported.error().message().find("cannot write") != std::string::npos ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A signal death, for example from SIGXFSZ had it not been ignored, fails this check rather than
  // being read as an exit code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto after = files_in(dir_.path().string());
  // The WAL and shared-memory files are dropped from both sides because the child's open and close
  // may create or remove them.
  after.erase("source.db-wal");  // the child's open may leave these as they were or not
  after.erase("source.db-shm");
  auto expected = before;
  expected.erase("source.db-wal");
  expected.erase("source.db-shm");
  EXPECT_EQ(after, expected);
}

}  // namespace
}  // namespace nerivo
