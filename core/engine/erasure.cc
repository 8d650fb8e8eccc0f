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
    auto derived = store.list_derived(frontier);
    if (!derived) return fail(derived.error());
    frontier.clear();
    for (const Uuid& id : *derived) {
      if (seen.insert(id).second) {
        all.push_back(id);
        frontier.push_back(id);
      }
    }
  }
  auto erased = store.erase_memories(all);
  if (!erased) return fail(erased.error());
  for (const Uuid& id : all) scope.erase_vector(id);
  return *erased;
}

void MemoryEngine::after_erasure() {
  // Best effort: while another connection reads an older snapshot the log
  // cannot be emptied; its frames are overwritten by later commits and
  // dropped at the next checkpoint that finds no such reader.
  (void)store_->scrub_log();
  advance_retrieval_generation();
}

Result<bool> MemoryEngine::forget(const Uuid& id) {
  std::lock_guard lock(erasure_mutex_);
  auto scope = WriteScope::begin(*this);
  if (!scope) return fail(scope.error());
  auto existing = scope->store().get_memory(id);
  if (!existing) return fail(existing.error());
  if (!*existing) return false;
  auto erased = erase(*scope, {id});
  if (!erased) return fail(erased.error());
  if (Status committed = scope->commit(); !committed) return fail(committed.error());
  after_erasure();
  return true;
}

Result<uint64_t> MemoryEngine::forget_person(const Uuid& person_id) {
  std::lock_guard lock(erasure_mutex_);
  auto scope = WriteScope::begin(*this);
  if (!scope) return fail(scope.error());
  Storage& store = scope->store();
  auto person = store.get_person(person_id);
  if (!person) return fail(person.error());
  if (!*person) return fail(CoreError::not_found("Person " + person_id.to_string()));
  auto owned = store.list_by_identity(person_id);
  if (!owned) return fail(owned.error());
  std::vector<Uuid> ids;
  ids.reserve(owned->size());
  for (const SharedRecord& record : *owned) ids.push_back(record->id);
  auto erased = erase(*scope, std::move(ids));
  if (!erased) return fail(erased.error());
  if (Status st = store.erase_person(person_id); !st) return fail(st.error());
  if (Status committed = scope->commit(); !committed) return fail(committed.error());
  after_erasure();
  return *erased;
}

Status MemoryEngine::merge_people(const Uuid& keep_id, const Uuid& other_id) {
  if (keep_id == other_id)
    return fail(CoreError::invalid_input("cannot merge a person with themself"));
  if (Status st = store_->merge_people(keep_id, other_id); !st) return st;
  advance_retrieval_generation();
  return {};
}

Result<MemoryRecord> MemoryEngine::update_memory(const Uuid& id, std::optional<std::string_view> text,
                                                 std::optional<float> salience) {
  if (salience && !(*salience >= 0.0f && *salience <= 1.0f))
    return fail(CoreError::invalid_input("salience must be between 0 and 1"));
  if (text && trim_white_space(*text).empty()) return fail(CoreError::invalid_input("text is empty"));
  std::lock_guard lock(erasure_mutex_);
  auto scope = WriteScope::begin(*this);
  if (!scope) return fail(scope.error());
  Storage& store = scope->store();
  auto existing = store.get_memory(id);
  if (!existing) return fail(existing.error());
  if (!*existing) return fail(CoreError::not_found("Memory " + id.to_string()));
  MemoryRecord record = **existing;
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
      scope->erase_vector(record.id);
    }
    // What the old text stated goes; what the new one states is read out.
    auto derived = store.list_derived(std::span<const Uuid>(&record.id, 1));
    if (!derived) return fail(derived.error());
    if (!derived->empty()) {
      auto erased = erase(*scope, std::move(*derived));
      if (!erased) return fail(erased.error());
    }
    if (Status st = store.rewrite_memory(record); !st) return fail(st.error());
    if (const auto* t = std::get_if<content::Text>(&record.content)) {
      const ExtractionResult extracted = extract_facts(t->text);
      process_extractions(*scope, extracted, record.source.channel,
                          record.source.identity_id, record.id, nullptr,
                          record.temporal.event_time);
    }
  } else {
    if (Status st = store.update_memory(record); !st) return fail(st.error());
  }
  const bool erases_vectors = scope->erases_vectors();
  if (Status committed = scope->commit(); !committed) return fail(committed.error());
  if (erases_vectors || text) after_erasure();
  else advance_retrieval_generation();
  return record;
}

}  // namespace nerivo
