// Stand-ins for the people, belief, pattern and link operations until their
// real implementation (sqlite_people.cc) replaces this file.
#include "core/storage/sqlite_store_impl.h"

namespace nerivo {

namespace {
// [[noreturn]] lets every method below end without a return statement even though each declares a
// Status or Result; the thrown NotImplementedFault carries the operation name appended to a fixed
// message.
[[noreturn]] void not_built(const char* operation) {
  throw NotImplementedFault(std::string("storage operation not built yet: ") + operation);
}
}  // namespace

// Each method here ignores its arguments and throws instead of returning an error Status or
// Result, so a caller that only inspects the returned value sees the exception propagate out of
// the call.
Status SqliteStore::insert_link(const Uuid&, const MemLink&) { not_built("insert_link"); }
Result<std::vector<MemLink>> SqliteStore::get_links(const Uuid&) { not_built("get_links"); }
Status SqliteStore::insert_person(const Person&) { not_built("insert_person"); }
Result<std::optional<Person>> SqliteStore::get_person(const Uuid&) { not_built("get_person"); }
Result<std::optional<Person>> SqliteStore::find_person_by_channel(std::string_view,
                                                                  std::string_view) {
  not_built("find_person_by_channel");
}
Status SqliteStore::update_person(const Person&) { not_built("update_person"); }
Status SqliteStore::delete_person(const Uuid&) { not_built("delete_person"); }
Result<std::vector<Person>> SqliteStore::list_people() { not_built("list_people"); }
Status SqliteStore::insert_belief(const BeliefRecord&) { not_built("insert_belief"); }
Result<std::optional<BeliefRecord>> SqliteStore::get_belief_by_key(std::string_view) {
  not_built("get_belief_by_key");
}
Status SqliteStore::update_belief(const BeliefRecord&) { not_built("update_belief"); }
// The threshold is never read: the call throws before any query runs, whatever its value.
Result<std::vector<BeliefRecord>> SqliteStore::beliefs_above(float) { not_built("beliefs_above"); }
Status SqliteStore::insert_pattern(const PatternRecord&) { not_built("insert_pattern"); }
Result<std::optional<PatternRecord>> SqliteStore::get_pattern_by_trigger(std::string_view) {
  not_built("get_pattern_by_trigger");
}
Status SqliteStore::update_pattern(const PatternRecord&) { not_built("update_pattern"); }
Result<std::vector<PatternRecord>> SqliteStore::patterns_with_min_frequency(uint32_t) {
  not_built("patterns_with_min_frequency");
}
// Throws for every threshold, zero or negative included, since the argument is never examined.
Result<std::vector<BeliefRecord>> SqliteStore::polarized_beliefs(float) {
  not_built("polarized_beliefs");
}

}  // namespace nerivo
