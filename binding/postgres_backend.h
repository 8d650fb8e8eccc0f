// The PostgreSQL backend, loaded on first use: the module never links libpq,
// so that a program that only uses SQLite files never loads it.
#pragma once

#include <memory>
#include <string_view>

#include "core/storage/postgres_url.h"
#include "core/storage/storage.h"
#include "core/util/error.h"

namespace nerivo::binding {

// Loads the backend (the shared object installed beside this module) once,
// then opens the store at `url` with it. A build or an installation without
// the backend, or without the PostgreSQL client library it needs, is an
// error saying what is missing.
Result<std::unique_ptr<Storage>> open_postgres(std::string_view url);

}  // namespace nerivo::binding
