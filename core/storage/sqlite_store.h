// SqliteStore: the Storage implementation over one SQLite database file.
//
// One writer connection and four read-only readers, each behind its own
// mutex; a cache of decoded rows (2048, sqlite_row_cache.h) behind its own.
// Safe to share between threads, and between processes on one file: commits
// by other connections drop the cache on the next read.
#pragma once

#include <memory>
#include <string_view>

#include "core/storage/storage.h"

namespace nerivo {

class SqliteStore;

// Opens (creating when missing) the database at db_path or a "file:" URI,
// applies pragmas, schema and migrations, all or nothing. ":memory:" and ""
// open a private in-memory database of this store's own (read through its
// writer). On failure nothing stays open.
Result<std::unique_ptr<Storage>> open_sqlite_store(std::string_view db_path);

}  // namespace nerivo
