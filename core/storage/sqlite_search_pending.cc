// Stand-ins for the full-text and keyword searches until their real
// implementation (sqlite_search.cc) replaces this file.
#include "core/storage/sqlite_store_impl.h"

namespace nerivo {

namespace {
[[noreturn]] void not_built(const char* operation) {
  throw NotImplementedFault(std::string("storage operation not built yet: ") + operation);
}
}  // namespace

Result<RecordList> SqliteStore::find_facts_by_entities(std::span<const std::string>) {
  not_built("find_facts_by_entities");
}
Result<RecordList> SqliteStore::find_preferences_by_key(std::string_view) {
  not_built("find_preferences_by_key");
}
Result<std::vector<std::pair<Uuid, std::string>>> SqliteStore::search_keywords(
    std::span<const std::string>, uint64_t) {
  not_built("search_keywords");
}
Result<std::vector<std::pair<Uuid, double>>> SqliteStore::search_fts(std::string_view, uint64_t) {
  not_built("search_fts");
}

}  // namespace nerivo
