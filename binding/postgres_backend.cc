/*
 * Finds the PostgreSQL backend shared object in the same directory as this module, loads it once
 * per process and checks its entry table's ABI version. open_postgres then asks that table to open
 * a store at the given URL. A load or version failure is kept in a static and returned as invalid
 * input on every call. An open failure becomes a storage error carrying the backend's own message.
 */
#include "binding/postgres_backend.h"

#include <dlfcn.h>

#include <array>
#include <mutex>
#include <string>

#include "core/storage/postgres/pg_entry.h"

namespace nerivo::binding {
namespace {

constexpr std::string_view kModuleFile = "_nerivo_postgres.so";

// The directory this extension module was loaded from.
std::string own_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&own_directory), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path(info.dli_fname);
  const size_t slash = path.rfind('/');
  // A name with no slash yields "."; "/usr/lib/x.so" yields "/usr/lib".
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

struct Loaded {
  const NerivoPostgresEntry* entry = nullptr;
  std::string error;
};

// Loads once; the module stays loaded for the life of the process (stores
// it made may outlive any one caller).
const Loaded& load() {
  // A static initialised by a lambda runs once, even when first calls race, and the handle is
  // never closed.
  static const Loaded loaded = [] {
    Loaded out;
    const std::string path = own_directory() + "/" + std::string(kModuleFile);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      out.error = "this installation of nerivo_ai_memory has no usable PostgreSQL backend: " + path +
                  " could not be loaded (" + (why ? why : "unknown reason") +
                  "). It needs a build with NERIVO_POSTGRES=ON and the PostgreSQL client library (libpq) "
                  "installed";
      return out;
    }
    auto fn = reinterpret_cast<NerivoPostgresEntryFn>(dlsym(handle, NERIVO_POSTGRES_ENTRY_SYMBOL));
    const NerivoPostgresEntry* entry = fn ? fn() : nullptr;
    // A missing symbol or a null table gets the same error as a version mismatch.
    if (entry == nullptr || entry->abi_version != NERIVO_POSTGRES_ABI_VERSION) {
      out.error = "the PostgreSQL backend at " + path + " does not belong to this build of nerivo_ai_memory";
      return out;
    }
    out.entry = entry;
    return out;
  }();
  return loaded;
}

}  // namespace

Result<std::unique_ptr<Storage>> open_postgres(std::string_view url) {
  const Loaded& loaded = load();
  if (loaded.entry == nullptr) return fail(CoreError::invalid_input(loaded.error));
  const std::string text(url);
  // Zero-filled buffer into which the backend writes its failure message.
  std::array<char, 1024> error{};
  void* store = loaded.entry->open_store(text.c_str(), error.data(), error.size());
  if (store == nullptr) return storage_error(error.data());
  // The backend returns its store as void*; from here the unique_ptr owns it.
  return std::unique_ptr<Storage>(static_cast<Storage*>(store));
}

}  // namespace nerivo::binding
