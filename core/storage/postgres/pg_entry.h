// The C entry point of the PostgreSQL backend's loadable module: the Python
// module opens the shared object only when it is given a postgresql:// URL,
// so that SQLite users never load libpq, and finds everything through this
// one unmangled symbol.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Raised whenever the layout below or the meaning of a member changes; the
// loader refuses a module whose version it does not know.
#define NERIVO_POSTGRES_ABI_VERSION 2

typedef struct NerivoPostgresEntry {
  int abi_version;
  // libpq's version (PQlibVersion), e.g. 150018.
  int libpq_version;
  // Connects to `url`, creates or migrates the schema, disconnects. 0 on
  // success; otherwise the error's message, NUL-terminated and cut to fit,
  // in `error` (error_size > 0).
  int (*check)(const char* url, char* error, size_t error_size);
  // Opens the store at `url` (creating or migrating its schema): a
  // heap-allocated nerivo::Storage the caller owns and deletes, or null with
  // the error's message in `error`. The caller must be built from the same
  // sources as this module (the two ship together).
  void* (*open_store)(const char* url, char* error, size_t error_size);
} NerivoPostgresEntry;

#define NERIVO_POSTGRES_ENTRY_SYMBOL "nerivo_postgres_entry"
typedef const NerivoPostgresEntry* (*NerivoPostgresEntryFn)(void);

__attribute__((visibility("default"))) const NerivoPostgresEntry* nerivo_postgres_entry(void);

#ifdef __cplusplus
}
#endif
