// The PostgreSQL backend, loaded on first use: the module never links libpq,
// so that a program that only uses SQLite files never loads it.
#pragma once

#include <memory>
#include <string_view>

#include "core/storage/storage.h"
#include "core/util/error.h"

namespace nerivo::binding {

// True for a text that names a PostgreSQL database rather than a file:
// it starts with postgresql:// or postgres:// (the scheme in any case).
bool is_postgres_url(std::string_view text);

// Loads the backend (the shared object installed beside this module) once,
// then opens the store at `url` with it. A build or an installation without
// the backend, or without the PostgreSQL client library it needs, is an
// error saying what is missing.
Result<std::unique_ptr<Storage>> open_postgres(std::string_view url);

}  // namespace nerivo::binding
