// The store's tables in PostgreSQL: the SQLite store's tables in PostgreSQL
// types, plus what several hosts sharing one database need (the change
// stamp, the full-text tokens and their totals, the schema version).
//
// Every text column sorts and compares with COLLATE "C" (byte order, as
// SQLite's BINARY), whatever the database's locale, so that orderings agree
// between the backends.
#pragma once

#include <cstdint>

#include "core/storage/postgres/pg_connection.h"
#include "core/util/error.h"

namespace nerivo::pg {

// The version this build creates and reads.
inline constexpr int64_t kSchemaVersion = 5;

// Creates the schema in the connection's current schema, or migrates an
// older one, under a session advisory lock so that several hosts opening
// the same database at once run it one after the other; the later ones
// find it done. A schema written by a newer version is refused.
Status ensure_schema(Connection& conn);

// The version recorded in the current schema; 0 when there is none yet.
Result<int64_t> schema_version(Connection& conn);

}  // namespace nerivo::pg
