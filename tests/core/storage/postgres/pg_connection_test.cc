#include "core/storage/postgres/pg_connection.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "core/storage/postgres/pg_entry.h"
#include "core/storage/postgres/pg_pool.h"
#include "core/storage/postgres/pg_schema.h"
#include "tests/core/test_support/pg_server.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo::pg {
namespace {

using test::value_or_fail;

TEST(PgUrl, RecognisesAndChecksUrls) {
  struct Case {
    const char* text;
    bool postgres;
    bool valid;
  };
  const Case cases[] = {
      {"postgresql://user@host/db?sslmode=disable", true, true},
      {"postgres://host:5432/db", true, true},
      {"PostgreSQL:///db?host=/tmp&options=-csearch_path%3Dtenant_1", true, true},
      {"postgresql://host/db?no_such_option=1", true, false},
      {"postgresql://[::1/db", true, false},
      {"memory.db", false, false},
      {"file:postgresql://x", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_postgres_url(c.text), c.postgres);
    Status st = check_url(c.text);
    EXPECT_EQ(st.has_value(), c.valid);
    if (!st) {
      EXPECT_EQ(st.error().kind(), CoreError::Kind::InvalidInput);
    }
  }
}

TEST(PgConnection, SessionSettingsParametersAndErrors) {
  NERIVO_PG_SERVER(server);
  const std::string url = server->fresh_database();
  auto conn = value_or_fail(Connection::open(url, {.lock_timeout_ms = 1500}));
  ASSERT_TRUE(conn);

  auto settings = value_or_fail(conn->run("SELECT current_setting('jit'), current_setting('lock_timeout'), "
                                          "current_setting('max_parallel_workers_per_gather'), current_setting('plan_cache_mode')"));
  EXPECT_EQ(value_or_fail(settings.text(0, 0)), "off");
  EXPECT_EQ(value_or_fail(settings.text(0, 1)), "1500ms");
  EXPECT_EQ(value_or_fail(settings.text(0, 2)), "0");
  EXPECT_EQ(value_or_fail(settings.text(0, 3)), "force_custom_plan");

  // Every parameter and result travels in binary; the values come back bit
  // for bit, NUL bytes and NULLs included.
  const std::string blob("a\0b\xff", 4);
  const std::string text = "naïve 北京 'quoted' \\";
  const char* sql = "SELECT $1::text, $2::int8, $3::float8, $4::bytea, $5::bool, $6::text, $7::int4";
  for (double d : {0.1, -0.0, 1e300, 5e-324}) {
    auto rows = value_or_fail(conn->run(sql, Params().text(text).int64(-(int64_t{1} << 62)).float8(d).bytes(blob)
                                                 .boolean(true).null(Type::Text).int32(-7)));
    ASSERT_EQ(rows.count(), 1);
    EXPECT_EQ(value_or_fail(rows.text(0, 0)), text);
    EXPECT_EQ(value_or_fail(rows.int64(0, 1)), -(int64_t{1} << 62));
    const double back = value_or_fail(rows.float8(0, 2));
    EXPECT_EQ(back, d);
    EXPECT_EQ(std::signbit(back), std::signbit(d));
    EXPECT_EQ(value_or_fail(rows.bytes(0, 3)), blob);
    EXPECT_TRUE(value_or_fail(rows.boolean(0, 4)));
    EXPECT_FALSE(value_or_fail(rows.optional_text(0, 5)).has_value());
    EXPECT_EQ(value_or_fail(rows.int64(0, 6)), -7);
    // Reading a column as what it is not, a NULL as a value, or past the
    // end is an error, not a guess.
    EXPECT_FALSE(rows.int64(0, 0));
    EXPECT_FALSE(rows.float8(0, 1));
    EXPECT_FALSE(rows.text(0, 5));
    EXPECT_FALSE(rows.text(1, 0));
  }

  auto bad = conn->run("SELECT no_such_column FROM no_such_table");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Storage);
  EXPECT_NE(bad.error().detail().find("42P01"), std::string::npos) << bad.error().detail();
  // The session goes on after an error.
  EXPECT_TRUE(conn->run("SELECT 1"));

  auto refused = Connection::open("postgresql:///nerivo?host=/nonexistent_dir_for_test", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause(), CoreError::Cause::CannotOpen);
}

// A table the pool writes to, and the schema's change stamp the writes move.
void prepare_store(const std::string& url) {
  auto conn = value_or_fail(Connection::open(url, {}));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(ensure_schema(*conn));
  ASSERT_TRUE(conn->exec("CREATE TABLE IF NOT EXISTS notes (n BIGINT PRIMARY KEY)"));
}

int64_t count_notes(Pool& pool) {
  int64_t count = -1;
  EXPECT_TRUE(pool.read([&](Connection& conn) -> Status {
    auto rows = conn.run("SELECT count(*) FROM notes");
    if (!rows) return fail(rows.error());
    auto n = rows->int64(0, 0);
    if (!n) return fail(n.error());
    count = *n;
    return {};
  }));
  return count;
}

int backend_pid(Pool& pool) {
  int pid = 0;
  // Asked of the server: the pid libpq remembers would not notice a lost
  // session.
  EXPECT_TRUE(pool.read([&](Connection& conn) -> Status {
    auto rows = conn.run("SELECT pg_backend_pid()");
    if (!rows) return fail(rows.error());
    auto n = rows->int64(0, 0);
    if (!n) return fail(n.error());
    pid = static_cast<int>(*n);
    return {};
  }));
  return pid;
}

Pool::Body insert_note(int64_t n, std::atomic<int>& runs) {
  return [n, &runs](Connection& conn) -> Status {
    runs.fetch_add(1);
    auto rows = conn.run("INSERT INTO notes VALUES ($1)", Params().int64(n));
    if (!rows) return fail(rows.error());
    return {};
  };
}

// Several statements in one round trip: each one's rows in order; the
// first failure is the answer and what follows it is not run; deferred
// commands go ahead of the next statement. The connection goes on after.
TEST(PgConnection, PipelineAndDeferredCommands) {
  NERIVO_PG_SERVER(server);
  const std::string url = server->fresh_database();
  auto conn = value_or_fail(Connection::open(url, {}));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t (n INT PRIMARY KEY)"));
  const Params one = std::move(Params().int32(1)), two = std::move(Params().int32(2));
  const Connection::Step steps[] = {{"INSERT INTO t VALUES ($1)", &one},
                                    {"SELECT count(*) FROM t WHERE n <= $1", &two},
                                    {"SELECT 'plain'", nullptr}};
  auto rows = value_or_fail(conn->pipeline(steps));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(value_or_fail(rows[1].int64(0, 0)), 1);
  EXPECT_EQ(value_or_fail(rows[2].text(0, 0)), "plain");

  // Inside a transaction: the duplicate key fails, the insert after it never
  // runs, and the transaction is left to roll back.
  conn->defer("BEGIN");
  const Connection::Step failing[] = {{"INSERT INTO t VALUES ($1)", &two},
                          {"INSERT INTO t VALUES ($1)", &one},
                          {"INSERT INTO t VALUES ($1)", &two}};
  auto failed = conn->pipeline(failing);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().detail().find("duplicate key"), std::string::npos) << failed.error().detail();
  ASSERT_TRUE(conn->exec("ROLLBACK"));
  EXPECT_EQ(value_or_fail(value_or_fail(conn->run("SELECT count(*) FROM t")).int64(0, 0)), 1);

  // A statement planned for its values takes the deferred commands along,
  // in one round trip, as a prepared one does.
  conn->defer("BEGIN");
  conn->defer("INSERT INTO t VALUES (5)");
  auto once = value_or_fail(conn->run_once("SELECT count(*) FROM t WHERE n = ANY(string_to_array($1, ',')::int[])",
                                           Params().text("1,5")));
  EXPECT_EQ(value_or_fail(once.int64(0, 0)), 2);
  ASSERT_TRUE(conn->exec("ROLLBACK"));

  // A deferred command that fails is the next statement's failure.
  conn->defer("RELEASE SAVEPOINT nowhere");
  EXPECT_FALSE(conn->run("SELECT 1"));
  EXPECT_TRUE(conn->run("SELECT 1"));
  EXPECT_TRUE(conn->alive());
}

TEST(PgPool, SurvivesServerRestartAndEndedSessions) {
  NERIVO_PG_SERVER(server);
  const std::string url = server->fresh_database();
  prepare_store(url);
  auto pool = value_or_fail(Pool::open(url, {.session = {}, .max_connections = 2}));
  ASSERT_TRUE(pool);
  std::atomic<int> runs{0};
  ASSERT_TRUE(pool->write(insert_note(1, runs)));

  // A restart ends every pooled session; the next read and the next write
  // each go through on a new connection.
  ASSERT_TRUE(server->restart());
  EXPECT_EQ(count_notes(*pool), 1);
  ASSERT_TRUE(server->restart());
  ASSERT_TRUE(pool->write(insert_note(2, runs)));
  EXPECT_EQ(count_notes(*pool), 2);
  EXPECT_GE(pool->losses(), 2u);

  // The session behind a pooled connection is ended from outside.
  auto killer = value_or_fail(Connection::open(url, {}));
  ASSERT_TRUE(killer);
  auto end_session = [&](int pid) {
    auto rows = killer->run("SELECT pg_terminate_backend($1)", Params().int32(pid));
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_TRUE(value_or_fail(rows->boolean(0, 0)));
  };
  const int before = backend_pid(*pool);
  end_session(before);
  EXPECT_NE(backend_pid(*pool), before);

  // A write whose session ends before COMMIT was rolled back by the server:
  // it is run again, and stored once.
  runs = 0;
  const int64_t generation = value_or_fail(pool->generation());
  auto ended_midway = [&, first = true](Connection& conn) mutable -> Status {
    runs.fetch_add(1);
    if (auto rows = conn.run("INSERT INTO notes VALUES (3)"); !rows) return fail(rows.error());
    if (first) {
      first = false;
      end_session(conn.backend_pid());
      auto after = conn.run("SELECT 1");
      if (after) return storage_error("the session was expected to have ended");
      return fail(after.error());
    }
    return {};
  };
  auto written = pool->write(ended_midway);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(*written, generation + 1);
  EXPECT_EQ(count_notes(*pool), 3);
}

TEST(PgPool, ConnectionLostDuringCommitIsAnErrorNotARetry) {
  NERIVO_PG_SERVER(server);
  const std::string url = server->fresh_database();
  prepare_store(url);
  // A deferred constraint trigger runs at COMMIT; this one ends its own
  // session there, so the connection is lost exactly while COMMIT is in
  // flight.
  {
    auto conn = value_or_fail(Connection::open(url, {}));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(
        "CREATE FUNCTION end_own_session() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN IF NEW.n = 13 THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF; RETURN NULL; END $$;"
        "CREATE CONSTRAINT TRIGGER at_commit AFTER INSERT ON notes DEFERRABLE INITIALLY DEFERRED "
        "FOR EACH ROW EXECUTE FUNCTION end_own_session()"));
  }
  auto pool = value_or_fail(Pool::open(url));
  ASSERT_TRUE(pool);
  std::atomic<int> runs{0};
  auto lost = pool->write(insert_note(13, runs));
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().detail().find("during COMMIT"), std::string::npos) << lost.error().detail();
  EXPECT_EQ(runs.load(), 1);
  // The pool goes on.
  ASSERT_TRUE(pool->write(insert_note(14, runs)));
  EXPECT_EQ(count_notes(*pool), 1);
}

TEST(PgEntry, ModuleLoadsAndChecksAServer) {
  NERIVO_PG_SERVER(server);
  const std::string url = server->fresh_database();
  void* module = ::dlopen(NERIVO_PG_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  auto entry_fn = reinterpret_cast<NerivoPostgresEntryFn>(::dlsym(module, NERIVO_POSTGRES_ENTRY_SYMBOL));
  ASSERT_NE(entry_fn, nullptr) << ::dlerror();
  const NerivoPostgresEntry* entry = entry_fn();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->abi_version, NERIVO_POSTGRES_ABI_VERSION);
  EXPECT_EQ(entry->libpq_version, PQlibVersion());
  char error[256] = "unset";
  EXPECT_EQ(entry->check(url.c_str(), error, sizeof error), 0) << error;
  EXPECT_EQ(entry->check("postgresql:///nerivo?host=/nonexistent_dir_for_test", error, sizeof error), 1);
  EXPECT_NE(std::string(error).find("cannot connect"), std::string::npos) << error;
  char tiny[8];
  EXPECT_EQ(entry->check("not a url", tiny, sizeof tiny), 1);
  EXPECT_EQ(std::string(tiny).size(), 7u);
  ::dlclose(module);
}

}  // namespace
}  // namespace nerivo::pg
