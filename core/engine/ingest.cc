// MemoryEngine::ingest: one chat message becomes an Episodic memory, plus the
// facts, preferences and relationships it states.
#include <algorithm>
#include <chrono>
#include <utility>

#include "core/engine/engine.h"
#include "core/engine/write_scope.h"
#include "core/extraction/extract_facts.h"
#include "core/index/memory_index.h"
#include "core/model/embedding_blob.h"
#include "core/model/memory_json.h"
#include "core/model/new_memory.h"
#include "core/model/salience.h"
#include "core/people/person_registry.h"
#include "core/util/text.h"
#include "core/util/try.h"

namespace nerivo {

namespace {

constexpr float kSupersededScale = 0.3f;

// Adds the time since the last lap to a step of the timings; reads no clock
// when nobody asked for timings.
class StepClock {
 public:
  explicit StepClock(IngestTimings* timings) : timings_(timings) {
    if (timings_) last_ = std::chrono::steady_clock::now();
  }
  void lap(uint64_t IngestTimings::* step) {
    if (!timings_) return;
    const auto now = std::chrono::steady_clock::now();
    timings_->*step += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count());
    last_ = now;
  }

 private:
  IngestTimings* timings_;
  std::chrono::steady_clock::time_point last_;
};

// A stored fact in the form superseding compares: every part lower-cased.
struct FoldedFact {
  Uuid id;
  std::string subject, predicate, object;
  Salience salience;
  bool superseded = false;  // before this message
  bool demoted = false;
};

std::vector<FoldedFact> fold_facts(std::vector<StoredFact> facts) {
  std::vector<FoldedFact> out;
  out.reserve(facts.size());
  for (StoredFact& f : facts) {
    out.push_back(FoldedFact{f.id, to_lower(f.fact.subject), to_lower(f.fact.predicate),
                             to_lower(f.fact.object), f.salience, f.superseded, false});
  }
  return out;
}

}  // namespace

Result<MemoryRecord> MemoryEngine::ingest(std::string_view text, std::string_view channel,
                                          std::optional<std::string_view> user_id,
                                          std::optional<float> salience,
                                          std::optional<Embedding> embedding,
                                          IngestTimings* timings, const Metadata* metadata,
                                          std::optional<Timestamp> event_time) {
  // One transaction for the whole message: one commit instead of one per
  // row written. A step that fails keeps what the steps before it wrote
  // (the sender's interaction stays counted when the insert fails), as the
  // same writes made one by one would.
  NERIVO_ASSIGN_OR_RETURN(auto scope, WriteScope::begin(*this, WriteScope::Count::AtOnce));
  Result<MemoryRecord> result = ingest_steps(scope, text, channel, user_id, salience,
                                             std::move(embedding), timings, metadata, event_time);
  StepClock commit_clock(timings);
  uint64_t index_ns = 0;
  NERIVO_RETURN_IF_ERROR(scope.commit(timings != nullptr ? &index_ns : nullptr));
  commit_clock.lap(&IngestTimings::commit);
  if (timings != nullptr) {
    // The vectors join the index once the transaction is durable: that part
    // is the index's time, not the commit's.
    index_ns = std::min(index_ns, timings->commit);
    timings->commit -= index_ns;
    timings->index += index_ns;
  }
  if (!result) return result;

  StepClock cycle_clock(timings);
  if (scope.cycle_due()) request_cycle();
  cycle_clock.lap(&IngestTimings::consolidation);
  // A duplicate changes no memory, so cached answers stay good.
  if (scope.stored() != 0) advance_retrieval_generation();
  return result;
}

Result<MemoryRecord> MemoryEngine::ingest_steps(WriteScope& scope, std::string_view text,
                                                std::string_view channel,
                                                std::optional<std::string_view> user_id,
                                                std::optional<float> salience,
                                                std::optional<Embedding> embedding,
                                                IngestTimings* timings, const Metadata* metadata,
                                                std::optional<Timestamp> event_time) {
  // Refused before anything is written, the sender's count included.
  if (event_time) {
    if (auto problem = message_time_problem(*event_time, now_utc()))
      return fail(CoreError::invalid_input(*problem));
  }
  StepClock clock(timings);
  // Refused before anything is written, the sender's count included.
  if (embedding) {
    NERIVO_RETURN_IF_ERROR(check_finite_embedding(*embedding, "the embedding"));
  }
  // The sender is counted before de-duplication: a repeated message is still
  // an interaction.
  std::optional<Uuid> sender;
  if (user_id) {
    NERIVO_ASSIGN_OR_RETURN(auto person,
                            people::resolve(scope.store(), channel, *user_id, std::nullopt));
    // One UPDATE adds the interaction, so no count is lost to another
    // process counting the same sender.
    NERIVO_RETURN_IF_ERROR(scope.store().record_interaction(person.id, now_utc()));
    sender = person.id;
  }
  clock.lap(&IngestTimings::person);

  ExtractionResult extracted = extract_facts(text);
  clock.lap(&IngestTimings::extraction);
  MemSource source;
  source.channel = std::string(channel);
  source.identity_id = sender;
  MemoryRecord record = build_memory_record(
      NewMemory{.tier = MemoryTier::Episodic,
                .content = content::Text{std::string(text)},
                .source = std::move(source),
                .score = clamp_unit_score(salience.value_or(0.5f)),
                .embedding = embedding ? std::make_shared<const Embedding>(std::move(*embedding))
                                       : nullptr,
                .durability = extracted.durability,
                .said_at = event_time},
      now_utc());
  if (metadata != nullptr) record.metadata = *metadata;
  clock.lap(&IngestTimings::record);

  if (kExactDeduplication) {
    // Per owner: the same words from two people are two memories, each
    // kept apart; from one person on two channels they stay one. The
    // look-up and the insert are one call, which a store may answer in one
    // statement; their time is the insert's.
    clock.lap(&IngestTimings::dedup);
    NERIVO_ASSIGN_OR_RETURN(auto existing, scope.store().insert_memory_unless_duplicate(record));
    // The memory already stored is the answer: its id names a real memory,
    // and nothing of this message is stored again.
    if (existing) return *existing;
  } else {
    clock.lap(&IngestTimings::dedup);
    NERIVO_RETURN_IF_ERROR(scope.store().insert_memory(record));
  }
  clock.lap(&IngestTimings::insert);
  // The memory is stored either way; the index refuses a vector of another
  // dimension and says so itself.
  if (record.embedding) scope.add_vector(record.id, record.embedding);
  clock.lap(&IngestTimings::index);
  if (ingest_hook_for_test_) ingest_hook_for_test_();

  process_extractions(scope, extracted, channel, sender, record.id, timings, event_time);

  const uint64_t stored_count = scope.count_stored();
  // The cycle is asked for once the transaction commits (a rolled-back
  // message asks for nothing) and runs on the worker.
  if (kConsolidationInterval != 0 && stored_count % kConsolidationInterval == 0)
    scope.ask_for_cycle();
  return record;
}

void MemoryEngine::process_extractions(WriteScope& scope, const ExtractionResult& extracted,
                                       std::string_view channel, std::optional<Uuid> owner,
                                       const Uuid& episode, IngestTimings* timings,
                                       std::optional<Timestamp> said_at) {
  // What a message states belongs to its sender, and links back to the
  // message (CausedBy) so that erasing the message erases it too.
  const MemLink from_origin{.target_id = episode, .relation = LinkRelation::CausedBy, .strength = 1.0f};
  Storage& store = scope.store();
  StepClock clock(timings);
  if (!extracted.facts.empty()) {
    std::vector<FactKey> keys;
    keys.reserve(extracted.facts.size());
    for (const ExtractedFact& f : extracted.facts) keys.push_back(FactKey{f.subject, f.predicate});
    // Looked up once, before any new fact is stored, so that facts of this
    // message never supersede each other. Only the sender's own facts: one
    // person's move says nothing of another's home.
    auto found = store.find_current_facts(keys, owner);
    std::vector<FoldedFact> candidates =
        found ? fold_facts(std::move(*found)) : std::vector<FoldedFact>{};

    // Only the current value is superseded: one that an earlier fact
    // superseded already keeps its link and its single demotion, so a fact
    // restated again and again forms a chain. A fact superseded by several
    // new ones of one message is demoted once for each, written once at the end.
    std::vector<Uuid> old_episodes;
    MemSource source;
    source.channel = std::string(channel);
    source.identity_id = owner;
    for (const ExtractedFact& f : extracted.facts) {
      const std::string subject = to_lower(f.subject);
      const std::string predicate = to_lower(f.predicate);
      const std::string object = to_lower(f.object);
      auto stored =
          store_fact_in(scope, f.subject, f.predicate, f.object, f.confidence, source, std::nullopt, nullptr, said_at);
      if (!stored) continue;
      (void)store.insert_link(stored->id, from_origin);
      for (FoldedFact& old : candidates) {
        if (old.superseded) continue;
        if (old.subject != subject || old.predicate != predicate || old.object == object) continue;
        const MemLink link{.target_id = old.id, .relation = LinkRelation::Supersedes, .strength = 1.0f};
        if (!store.insert_link(stored->id, link)) continue;
        Salience& s = old.salience;
        s.base_score *= kSupersededScale;
        s.effective_score = s.base_score * s.emotional_weight * s.access_boost * s.decay_factor;
        old.demoted = true;
        // The message that stated the old value is superseded with it.
        if (auto stated_by = store.get_links(old.id)) {
          for (const MemLink& l : *stated_by) {
            if (l.relation != LinkRelation::CausedBy || l.target_id == episode) continue;
            const MemLink by_episode{.target_id = l.target_id, .relation = LinkRelation::Supersedes,
                                     .strength = 1.0f};
            if (store.insert_link(episode, by_episode)) old_episodes.push_back(l.target_id);
          }
        }
      }
    }
    // Only the salience changes, so only the salience columns are written:
    // rewriting whole rows would also re-index their text.
    std::vector<SalienceUpdate> updates;
    for (const FoldedFact& old : candidates) {
      if (old.demoted)
        updates.push_back(SalienceUpdate{old.id, encode_salience_json(old.salience), old.salience.effective_score});
    }
    std::ranges::sort(old_episodes);
    old_episodes.erase(std::ranges::unique(old_episodes).begin(), old_episodes.end());
    if (auto episodes = store.get_many(old_episodes)) {
      for (const SharedRecord& r : *episodes) {
        Salience s = r->salience;
        s.base_score *= kSupersededScale;
        s.effective_score = s.base_score * s.emotional_weight * s.access_boost * s.decay_factor;
        updates.push_back(SalienceUpdate{r->id, encode_salience_json(s), s.effective_score});
      }
    }
    if (!updates.empty()) (void)store.update_salience_batch(updates);
  }

  clock.lap(&IngestTimings::facts);

  for (const ExtractedPreference& p : extracted.preferences) {
    auto stored = store_preference_in(scope, p.key, p.value, p.confidence, owner, nullptr, said_at);
    if (stored) (void)store.insert_link(stored->id, from_origin);
  }
  clock.lap(&IngestTimings::preferences);

  store_relationships(scope, extracted.relationships, channel, owner, episode, said_at);
  clock.lap(&IngestTimings::relationships);
}

}  // namespace nerivo
