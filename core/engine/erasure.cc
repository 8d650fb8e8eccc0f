// Reading, correcting and erasing single memories and whole people.
//
// An erasure leaves nothing of the erased text readable: the rows go with
// their full-text terms and links, freed bytes are overwritten, the vector
// leaves the index and its saved graph, and after the commit the write-ahead
// log is emptied so that no older page image keeps the text on disk.
#include <cmath>
#include <unordered_set>
#include <utility>

#include "core/engine/engine.h"
#include "core/engine/write_scope.h"
#include "core/extraction/extract_facts.h"
#include "core/index/memory_index.h"
#include "core/model/content_hash.h"
#include "core/util/text.h"
#include "core/util/try.h"

namespace nerivo {

Result<SharedRecord> MemoryEngine::get_memory(const Uuid& id) { return store_->get_memory(id); }

Result<uint64_t> MemoryEngine::erase(WriteScope& scope, std::vector<Uuid> roots) {
  Storage& store = scope.store();
  // What was made out of a memory goes with it, and so on: a promoted copy
  // of a message goes, and so do the facts read out of that message.
  std::unordered_set<Uuid, UuidHash> seen(roots.begin(), roots.end());
  std::vector<Uuid> all = roots;
  std::vector<Uuid> frontier = std::move(roots);
  while (!frontier.empty()) {
    NERIVO_ASSIGN_OR_RETURN(auto derived, store.list_derived(frontier));
    frontier.clear();
    for (const Uuid& id : derived) {
      if (seen.insert(id).second) {
        all.push_back(id);
        frontier.push_back(id);
      }
    }
  }
  NERIVO_ASSIGN_OR_RETURN(auto erased, store.erase_memories(all));
  for (const Uuid& id : all) scope.erase_vector(id);
  return erased;
}

void MemoryEngine::after_erasure() {
  // Best effort: while another connection reads an older snapshot the log
  // cannot be emptied; its frames are overwritten by later commits and
  // dropped at the next checkpoint that finds no such reader.
  (void)store_->scrub_log();
  advance_retrieval_generation();
}

Result<bool> MemoryEngine::forget(const Uuid& id) {
  MutexLock lock(erasure_mutex_);
  NERIVO_ASSIGN_OR_RETURN(auto scope, WriteScope::begin(*this));
  NERIVO_ASSIGN_OR_RETURN(auto existing, scope.store().get_memory(id));
  if (!existing) return false;
  NERIVO_RETURN_IF_ERROR(erase(scope, {id}));
  NERIVO_RETURN_IF_ERROR(scope.commit());
  after_erasure();
  return true;
}

Result<uint64_t> MemoryEngine::forget_person(const Uuid& person_id) {
  MutexLock lock(erasure_mutex_);
  NERIVO_ASSIGN_OR_RETURN(auto scope, WriteScope::begin(*this));
  Storage& store = scope.store();
  NERIVO_ASSIGN_OR_RETURN(auto person, store.get_person(person_id));
  if (!person) return fail(CoreError::not_found("Person " + person_id.to_string()));
  NERIVO_ASSIGN_OR_RETURN(auto owned, store.list_by_identity(person_id));
  std::vector<Uuid> ids;
  ids.reserve(owned.size());
  for (const SharedRecord& record : owned) ids.push_back(record->id);
  NERIVO_ASSIGN_OR_RETURN(auto erased, erase(scope, std::move(ids)));
  NERIVO_RETURN_IF_ERROR(store.erase_person(person_id));
  NERIVO_RETURN_IF_ERROR(scope.commit());
  after_erasure();
  return erased;
}

Status MemoryEngine::merge_people(const Uuid& keep_id, const Uuid& other_id) {
  if (keep_id == other_id)
    return fail(CoreError::invalid_input("cannot merge a person with themself"));
  NERIVO_RETURN_IF_ERROR(store_->merge_people(keep_id, other_id));
  advance_retrieval_generation();
  return {};
}

Result<MemoryRecord> MemoryEngine::update_memory(const Uuid& id, std::optional<std::string_view> text,
                                                 std::optional<float> salience) {
  if (salience && !(*salience >= 0.0f && *salience <= 1.0f))
    return fail(CoreError::invalid_input("salience must be between 0 and 1"));
  if (text && trim_white_space(*text).empty()) return fail(CoreError::invalid_input("text is empty"));
  MutexLock lock(erasure_mutex_);
  NERIVO_ASSIGN_OR_RETURN(auto scope, WriteScope::begin(*this));
  Storage& store = scope.store();
  NERIVO_ASSIGN_OR_RETURN(auto existing, store.get_memory(id));
  if (!existing) return fail(CoreError::not_found("Memory " + id.to_string()));
  MemoryRecord record = *existing;
  bool text_changed = false;
  if (text) {
    if (auto* t = std::get_if<content::Text>(&record.content)) {
      text_changed = t->text != *text;
      t->text = std::string(*text);
    } else if (auto* f = std::get_if<content::Fact>(&record.content)) {
      text_changed = f->object != *text;
      f->object = std::string(*text);
    } else if (auto* p = std::get_if<content::Preference>(&record.content)) {
      text_changed = p->value != *text;
      p->value = std::string(*text);
    } else {
      return fail(CoreError::invalid_input(
          "only a message, a fact or a preference has a text to change"));
    }
  }
  if (salience) {
    Salience& s = record.salience;
    s.base_score = *salience;
    s.effective_score = s.base_score * s.emotional_weight * s.access_boost * s.decay_factor;
  }
  if (text_changed) {
    record.content_hash = compute_content_hash(record.content);
    // The vector described the old words; a stale one would keep finding
    // the memory by what it no longer says.
    if (record.embedding) {
      record.embedding.reset();
      scope.erase_vector(record.id);
    }
    // What the old text stated goes; what the new one states is read out.
    NERIVO_ASSIGN_OR_RETURN(auto derived, store.list_derived(std::span<const Uuid>(&record.id, 1)));
    if (!derived.empty()) {
      NERIVO_RETURN_IF_ERROR(erase(scope, std::move(derived)));
    }
    NERIVO_RETURN_IF_ERROR(store.rewrite_memory(record));
    if (const auto* t = std::get_if<content::Text>(&record.content)) {
      const ExtractionResult extracted = extract_facts(t->text);
      process_extractions(scope, extracted, record.source.channel,
                          record.source.identity_id, record.id, nullptr,
                          record.temporal.event_time);
    }
  } else {
    NERIVO_RETURN_IF_ERROR(store.update_memory(record));
  }
  const bool erases_vectors = scope.erases_vectors();
  NERIVO_RETURN_IF_ERROR(scope.commit());
  if (erases_vectors || text) after_erasure();
  else advance_retrieval_generation();
  return record;
}

}  // namespace nerivo
