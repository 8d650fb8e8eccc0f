#include "core/storage/postgres/pg_schema.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/postgres/pg_pool.h"
#include "tests/core/test_support/pg_server.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo::pg {
namespace {

using test::value_or_fail;

int64_t single_int(Connection& conn, const char* sql) {
  auto rows = conn.run(sql);
  if (!rows) {
    ADD_FAILURE() << rows.error().message();
    return -1;
  }
  return value_or_fail(rows->int64(0, 0));
}

TEST(PgSchema, ManyOpenersAtOnceCreateItOnce) {
  NERIVO_PG_SERVER(server);
  const std::string url = server->fresh_database();
  // Several hosts starting together: each connects, then all create the
  // schema at the same moment. Without the lock, concurrent CREATE TABLE IF
  // NOT EXISTS fail on the catalog's unique indexes.
  constexpr int kOpeners = 6;
  std::barrier start(kOpeners);
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kOpeners; ++i) {
    results.push_back(std::async(std::launch::async, [&]() -> std::string {
      auto conn = Connection::open(url, {});
      start.arrive_and_wait();
      if (!conn) return conn.error().message();
      auto st = ensure_schema(**conn);
      return st ? "" : st.error().message();
    }));
  }
  for (auto& r : results) EXPECT_EQ(r.get(), "");

  auto conn = value_or_fail(Connection::open(url, {}));
  ASSERT_TRUE(conn);
  EXPECT_EQ(value_or_fail(schema_version(*conn)), kSchemaVersion);
  EXPECT_EQ(single_int(*conn, "SELECT count(*) FROM nerivo_schema"), 1);
  EXPECT_EQ(single_int(*conn, "SELECT count(*) FROM nerivo_change_stamp"), 1);
  EXPECT_EQ(single_int(*conn, "SELECT count(*) FROM fts_totals"), 1);
  // The SQLite store's tables, all there.
  EXPECT_EQ(single_int(*conn,
                       "SELECT count(*) FROM unnest(ARRAY['memories', 'links', 'people', 'channel_identities', "
                       "'beliefs', 'patterns', 'memory_metadata', 'vector_log', 'text_log', 'semantic_log', 'sync_device', 'sync_hlc', "
                       "'sync_cursors', 'sync_tombstones', 'sync_settings', 'sync_manifest_generation', "
                       "'sync_manifest_key_version', 'sync_manifest_accepted']) AS t(name) "
                       "WHERE to_regclass(name) IS NULL"),
            0);
  // Every text column compares bytewise, whatever the database's locale.
  auto loose = conn->run(
      "SELECT table_name::text || '.' || column_name::text FROM information_schema.columns "
      "WHERE table_schema = current_schema() AND data_type = 'text' AND collation_name IS DISTINCT FROM 'C'");
  ASSERT_TRUE(loose);
  for (int r = 0; r < loose->count(); ++r) ADD_FAILURE() << "not COLLATE \"C\": " << value_or_fail(loose->text(r, 0));

  // Opening again changes nothing; a schema from a newer version is refused
  // rather than misread.
  EXPECT_TRUE(ensure_schema(*conn));
  // A version 1 database gains the newest-first index (version 2), the
  // write path's functions their kept plans (version 3) and the ingest's
  // insert-unless-duplicate (version 4) and the Semantic log (version 5).
  const char* kept_plans =
      "SELECT count(*) FROM pg_proc WHERE pronamespace = current_schema()::regnamespace "
      "AND proconfig @> ARRAY['plan_cache_mode=force_generic_plan', 'enable_seqscan=off']";
  EXPECT_EQ(single_int(*conn, kept_plans), 9);
  ASSERT_TRUE(conn->exec("DROP INDEX idx_memories_tier_newest; UPDATE nerivo_schema SET version = 1; "
                         "ALTER FUNCTION nerivo_fts_index(TEXT, INTEGER, TEXT) RESET ALL; "
                         "ALTER FUNCTION nerivo_touch_stamp() RESET ALL; "
                         "DROP FUNCTION nerivo_insert_memory_unless_duplicate; "
                         "DROP TABLE semantic_log"));
  EXPECT_EQ(single_int(*conn, kept_plans), 6);
  ASSERT_TRUE(ensure_schema(*conn));
  EXPECT_EQ(value_or_fail(schema_version(*conn)), kSchemaVersion);
  EXPECT_EQ(single_int(*conn, "SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() "
                              "AND indexname = 'idx_memories_tier_newest'"),
            1);
  EXPECT_EQ(single_int(*conn, "SELECT count(*) FROM pg_tables WHERE schemaname = current_schema() "
                              "AND tablename = 'semantic_log'"),
            1);
  EXPECT_EQ(single_int(*conn, kept_plans), 9);
  ASSERT_TRUE(conn->exec("UPDATE nerivo_schema SET version = 99"));
  Status newer = ensure_schema(*conn);
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().detail().find("newer version"), std::string::npos) << newer.error().detail();
  // The refusal released the lock: another session can take it.
  auto other = value_or_fail(Connection::open(url, {.lock_timeout_ms = 2000}));
  ASSERT_TRUE(other);
  EXPECT_FALSE(ensure_schema(*other));
  EXPECT_EQ(single_int(*other, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"), 0);

  // One schema per tenant, chosen in the URL: a store of its own beside
  // the first, whatever state that one is in.
  ASSERT_TRUE(other->exec("CREATE SCHEMA tenant_b"));
  auto tenant = value_or_fail(Connection::open(url + "&options=-csearch_path%3Dtenant_b", {}));
  ASSERT_TRUE(tenant);
  ASSERT_TRUE(ensure_schema(*tenant));
  EXPECT_EQ(value_or_fail(schema_version(*tenant)), kSchemaVersion);
  EXPECT_EQ(single_int(*tenant, "SELECT count(*) FROM pg_tables WHERE schemaname = 'tenant_b' "
                                "AND tablename IN ('memories', 'nerivo_change_stamp', 'fts_docs')"),
            3);
}

TEST(PgSchema, WritesQueueOnTheWriteLockAndMoveTheChangeStamp) {
  NERIVO_PG_SERVER(server);
  const std::string url = server->fresh_database();
  {
    auto conn = value_or_fail(Connection::open(url, {}));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(ensure_schema(*conn));
    ASSERT_TRUE(conn->exec("CREATE TABLE counter (id INT PRIMARY KEY, value BIGINT NOT NULL);"
                           "INSERT INTO counter VALUES (1, 0)"));
  }
  // Two hosts, each its own pool. Every write reads the counter, then
  // writes it back one higher: under READ COMMITTED alone two such writes
  // at once would both read the same value and one increment would be
  // lost. The write lock queues them as SQLite's immediate lock does.
  auto a = value_or_fail(Pool::open(url, {.session = {}, .max_connections = 3}));
  auto b = value_or_fail(Pool::open(url, {.session = {}, .max_connections = 3}));
  ASSERT_TRUE(a && b);
  const int64_t before = value_or_fail(a->generation());
  auto increment = [](Connection& conn) -> Status {
    auto rows = conn.run("SELECT value FROM counter WHERE id = 1");
    if (!rows) return fail(rows.error());
    auto value = rows->int64(0, 0);
    if (!value) return fail(value.error());
    std::this_thread::yield();
    auto written = conn.run("UPDATE counter SET value = $1 WHERE id = 1", Params().int64(*value + 1));
    if (!written) return fail(written.error());
    return {};
  };
  constexpr int kThreads = 4, kWrites = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Pool& pool = t % 2 == 0 ? *a : *b;
      for (int i = 0; i < kWrites; ++i) {
        if (!pool.write(increment)) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  int64_t value = -1;
  ASSERT_TRUE(b->read([&](Connection& conn) -> Status {
    value = single_int(conn, "SELECT value FROM counter WHERE id = 1");
    return {};
  }));
  EXPECT_EQ(value, kThreads * kWrites);
  // Each host sees every commit of the other in the stamp.
  EXPECT_EQ(value_or_fail(b->generation()), before + kThreads * kWrites);
  EXPECT_EQ(value_or_fail(a->generation()), before + kThreads * kWrites);

  // A writer that cannot get the lock within lock_timeout fails as Locked,
  // and leaves nothing behind.
  auto impatient = value_or_fail(Pool::open(url, {.session = {.lock_timeout_ms = 100}}));
  ASSERT_TRUE(impatient);
  std::promise<void> holding, release;
  std::thread holder([&] {
    (void)a->write([&](Connection&) -> Status {
      holding.set_value();
      release.get_future().wait();
      return {};
    });
  });
  holding.get_future().wait();
  auto blocked = impatient->write(increment);
  release.set_value();
  holder.join();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().cause(), CoreError::Cause::Locked) << blocked.error().message();
  EXPECT_EQ(value_or_fail(impatient->generation()), before + kThreads * kWrites + 1);
  // A failing body rolls its writes back and does not move the stamp.
  auto failing = a->write([&](Connection& conn) -> Status {
    if (auto st = increment(conn); !st) return st;
    return storage_error("body failed");
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(value_or_fail(a->generation()), before + kThreads * kWrites + 1);
  ASSERT_TRUE(a->read([&](Connection& conn) -> Status {
    value = single_int(conn, "SELECT value FROM counter WHERE id = 1");
    return {};
  }));
  EXPECT_EQ(value, kThreads * kWrites);
}

}  // namespace
}  // namespace nerivo::pg
