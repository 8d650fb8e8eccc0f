// MemoryEngine::ingest: one chat message becomes an Episodic memory, plus the
// facts, preferences and relationships it states.
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "core/engine/engine.h"
#include "core/extraction/extract_facts.h"
#include "core/index/memory_index.h"
#include "core/model/content_hash.h"
#include "core/model/memory_json.h"
#include "core/model/salience.h"
#include "core/util/text.h"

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

MemoryRecord episodic_record(std::string_view text, std::string_view channel,
                             std::optional<Uuid> sender, std::optional<float> salience,
                             std::optional<Embedding> embedding, Durability durability) {
  MemoryRecord record;
  const Timestamp now = now_utc();
  record.content = content::Text{std::string(text)};
  record.content_hash = compute_content_hash(record.content);
  record.id = Uuid::new_v4();
  record.tier = MemoryTier::Episodic;
  if (embedding) record.embedding = std::make_shared<const Embedding>(std::move(*embedding));
  record.temporal.ingestion_time = now;
  record.temporal.last_accessed = now;
  record.temporal.access_count = 0;
  record.temporal.durability = durability;
  record.source.channel = std::string(channel);
  record.source.identity_id = sender;
  record.salience = initial_salience(clamp_unit_score(salience.value_or(0.5f)));
  record.privacy = PrivacyLevel{PrivacyLevel::Kind::Private, {}};
  return record;
}

// A stored fact in the form superseding compares: every part lower-cased.
struct FoldedFact {
  Uuid id;
  std::string subject, predicate, object;
};

std::vector<FoldedFact> fold_facts(const RecordList& records) {
  std::vector<FoldedFact> out;
  out.reserve(records.size());
  for (const SharedRecord& r : records) {
    if (const auto* fact = std::get_if<content::Fact>(&r->content)) {
      out.push_back(
          FoldedFact{r->id, to_lower(fact->subject), to_lower(fact->predicate), to_lower(fact->object)});
    }
  }
  return out;
}

}  // namespace

Result<MemoryRecord> MemoryEngine::ingest(std::string_view text, std::string_view channel,
                                          std::optional<std::string_view> user_id,
                                          std::optional<float> salience,
                                          std::optional<Embedding> embedding,
                                          IngestTimings* timings) {
  StepClock clock(timings);
  // The sender is counted before de-duplication: a repeated message is still
  // an interaction.
  std::optional<Uuid> sender;
  if (user_id) {
    auto person = resolve_person(channel, *user_id, std::nullopt);
    if (!person) return fail(person.error());
    // Read and written back under the file's write lock, so that no count is
    // lost to another process counting the same sender.
    Status counted = store_->write_transaction([&]() -> Status {
      auto stored = store_->get_person(person->id);
      if (!stored) return fail(stored.error());
      if (!*stored) return {};
      Person updated = std::move(**stored);
      if (updated.interaction_count < std::numeric_limits<uint32_t>::max())
        ++updated.interaction_count;
      updated.last_seen = now_utc();
      return store_->update_person(updated);
    });
    if (!counted) return fail(counted.error());
    sender = person->id;
  }
  clock.lap(&IngestTimings::person);

  ExtractionResult extracted = extract_facts(text);
  clock.lap(&IngestTimings::extraction);
  MemoryRecord record = episodic_record(text, channel, sender, salience, std::move(embedding),
                                        extracted.durability);
  clock.lap(&IngestTimings::record);

  if (kExactDeduplication) {
    auto existing = store_->find_by_content_hash(*record.content_hash);
    if (!existing) return fail(existing.error());
    // The memory already stored is the answer: its id names a real memory,
    // and nothing of this message is stored again.
    if (*existing) return **existing;
  }
  clock.lap(&IngestTimings::dedup);

  if (Status inserted = store_->insert_memory(record); !inserted) return fail(inserted.error());
  clock.lap(&IngestTimings::insert);
  // The memory is stored either way; the index refuses a vector of another
  // dimension and says so itself.
  if (record.embedding) index_add(record.id, record.embedding);
  clock.lap(&IngestTimings::index);

  process_extractions(extracted, text, channel, timings);

  StepClock cycle_clock(timings);
  const uint64_t stored_count = count_stored_ingestion();
  if (kConsolidationInterval != 0 && stored_count % kConsolidationInterval == 0)
    (void)run_consolidation();
  cycle_clock.lap(&IngestTimings::consolidation);

  advance_retrieval_generation();
  return record;
}

void MemoryEngine::process_extractions(const ExtractionResult& extracted, std::string_view text,
                                       std::string_view channel, IngestTimings* timings) {
  StepClock clock(timings);
  if (!extracted.facts.empty()) {
    std::vector<std::string> subjects;
    for (const ExtractedFact& f : extracted.facts) {
      if (std::ranges::find(subjects, f.subject) == subjects.end()) subjects.push_back(f.subject);
    }
    // Looked up once, before any new fact is stored, so that facts of this
    // message never supersede each other.
    auto found = store_->find_facts_by_entities(subjects);
    const std::vector<FoldedFact> candidates = found ? fold_facts(*found) : std::vector<FoldedFact>{};

    MemSource source;
    source.channel = std::string(channel);
    for (const ExtractedFact& f : extracted.facts) {
      const std::string subject = to_lower(f.subject);
      const std::string predicate = to_lower(f.predicate);
      const std::string object = to_lower(f.object);
      auto stored = store_fact(f.subject, f.predicate, f.object, f.confidence, source, std::nullopt);
      if (!stored) continue;
      for (const FoldedFact& old : candidates) {
        if (old.subject != subject || old.predicate != predicate || old.object == object) continue;
        const MemLink link{.target_id = old.id, .relation = LinkRelation::Supersedes, .strength = 1.0f};
        if (!store_->insert_link(stored->id, link)) continue;
        auto current = store_->get_memory(old.id);
        if (!current || !*current) continue;
        Salience s = (**current).salience;
        s.base_score *= kSupersededScale;
        s.effective_score = s.base_score * s.emotional_weight * s.access_boost * s.decay_factor;
        // Only the salience changes, so only the salience columns are
        // written: rewriting the whole row would also re-index its text.
        const SalienceUpdate update{old.id, encode_salience_json(s), s.effective_score};
        (void)store_->update_salience_batch(std::span(&update, 1));
      }
    }
  }

  clock.lap(&IngestTimings::facts);

  for (const ExtractedPreference& p : extracted.preferences)
    (void)store_preference(p.key, p.value, p.confidence);
  clock.lap(&IngestTimings::preferences);

  extract_relationships(text, channel);
  clock.lap(&IngestTimings::relationships);
}

}  // namespace nerivo
