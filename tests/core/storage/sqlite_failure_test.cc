// Storage failures carry a cause a caller can act on and the file concerned,
// read from SQLite's result code rather than from its message.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/storage/sqlite_store.h"
#include "core/storage/sqlite_store_impl.h"
#include "tests/core/test_support/temp_dir.h"

namespace nerivo {
namespace {

using Cause = CoreError::Cause;

TEST(SqliteFailure, CodesMapToCauses) {
  struct Case {
    int rc;
    Cause cause;
  };
  for (const Case& c : {Case{SQLITE_BUSY, Cause::Locked}, Case{SQLITE_BUSY_SNAPSHOT, Cause::Locked},
                        Case{SQLITE_LOCKED, Cause::Locked}, Case{SQLITE_NOTADB, Cause::NotADatabase},
                        Case{SQLITE_CORRUPT, Cause::NotADatabase},
                        Case{SQLITE_CANTOPEN_ISDIR, Cause::CannotOpen},
                        Case{SQLITE_READONLY_DBMOVED, Cause::ReadOnly}, Case{SQLITE_FULL, Cause::Other},
                        Case{SQLITE_CONSTRAINT_UNIQUE, Cause::Other}}) {
    const CoreError e = sqlite::failure(nullptr, c.rc, "text", "/some/file.db");
    EXPECT_EQ(e.cause(), c.cause) << c.rc;
    EXPECT_EQ(e.kind(), CoreError::Kind::Storage);
    EXPECT_EQ(e.message(), "Storage error: text");
    EXPECT_EQ(e.path(), "/some/file.db");
  }
}

TEST(SqliteFailure, RealFailuresNameTheirCauseAndFile) {
  test::TempDir dir;
  const std::string junk = dir.path() / "junk.db";
  std::ofstream(junk) << std::string(8192, 'x');
  auto not_db = SqliteStore::open(junk);
  ASSERT_FALSE(not_db);
  EXPECT_EQ(not_db.error().cause(), Cause::NotADatabase);
  EXPECT_EQ(not_db.error().path(), junk);

  const std::string nowhere = dir.path() / "missing" / "folder.db";
  auto cannot = SqliteStore::open(nowhere);
  ASSERT_FALSE(cannot);
  EXPECT_EQ(cannot.error().cause(), Cause::CannotOpen);
  EXPECT_EQ(cannot.error().path(), nowhere);

  // A write through a connection opened read-only (permissions do not stop
  // root, who runs CI, so the flag stands in for a read-only file).
  const std::string good = dir.path() / "good.db";
  ASSERT_TRUE(SqliteStore::open(good));
  auto reader = sqlite::Connection::open(good, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(reader);
  Status write = (*reader)->exec("CREATE TABLE t (x)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().cause(), Cause::ReadOnly);
  EXPECT_EQ(write.error().message(), "Storage error: attempt to write a readonly database");
  EXPECT_NE(write.error().path().find("good.db"), std::string::npos);

  // Rewording keeps the cause and the file.
  const CoreError reworded = write.error().with_detail("while migrating: " + write.error().detail());
  EXPECT_EQ(reworded.cause(), Cause::ReadOnly);
  EXPECT_EQ(reworded.path(), write.error().path());
}

}  // namespace
}  // namespace nerivo
