/*
 * Exposes the PostgreSQL backend to a C caller through one static table of function pointers. Its
 * two callbacks wrap connecting and store opening, turning a failed Result or a std::bad_alloc
 * into a status (1 or null) and copying the error message into the caller's buffer.
 */
#include "core/storage/postgres/pg_entry.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "core/storage/postgres/pg_connection.h"
#include "core/storage/postgres/pg_schema.h"
#include "core/storage/postgres/pg_store.h"

namespace {

// Writes at most size - 1 bytes, then a NUL; with a null buffer or a zero size nothing is written.
// A 10-byte message into size 4 becomes 3 bytes plus NUL.
void copy_message(const std::string& message, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  const size_t n = std::min(message.size(), size - 1);
  std::memcpy(out, message.data(), n);
  out[n] = '\0';
}

int check(const char* url, char* error, size_t error_size) {
  try {
    if (url == nullptr) {
      copy_message("no URL given", error, error_size);
      return 1;
    }
    // The connection is owned by this local unique_ptr, so it is closed on every return path once
    // the schema has been checked.
    auto conn = nerivo::pg::Connection::open(url, {});
    if (!conn) {
      copy_message(conn.error().message(), error, error_size);
      return 1;
    }
    if (auto st = nerivo::pg::ensure_schema(**conn); !st) {
      copy_message(st.error().message(), error, error_size);
      return 1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    copy_message("out of memory", error, error_size);
    return 1;
  }
}

void* open_store(const char* url, char* error, size_t error_size) {
  try {
    if (url == nullptr) {
      copy_message("no URL given", error, error_size);
      return nullptr;
    }
    auto store = nerivo::pg::open_postgres_store(url);
    if (!store) {
      copy_message(store.error().message(), error, error_size);
      return nullptr;
    }
    // Ownership passes to the caller here, who must delete the store.
    return store->release();
  } catch (const std::bad_alloc&) {
    copy_message("out of memory", error, error_size);
    return nullptr;
  }
}

}  // namespace

extern "C" const NerivoPostgresEntry* nerivo_postgres_entry(void) {
  // Built once on the first call and returned by address on every later call.
  static const NerivoPostgresEntry entry = {NERIVO_POSTGRES_ABI_VERSION, PQlibVersion(), check, open_store};
  return &entry;
}
