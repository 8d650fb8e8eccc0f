#include "core/retrieval/retrieval.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/retrieval/query_analysis.h"
#include "core/retrieval/ranking.h"
#include "core/retrieval/read_caches.h"
#include "core/retrieval/text_index.h"
#include "core/util/text.h"

namespace nerivo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kExpansionCap = 64;
constexpr size_t kGraphSeeds = 5;

// Memory ids in the order first proposed (any order would do; this one makes
// runs repeatable), holding at most `capacity`. The value is unused: every
// candidate's relevance is measured afresh from its record.
class CandidateMap {
 public:
  explicit CandidateMap(uint64_t capacity, const std::vector<Uuid>* allowed = nullptr)
      : capacity_(capacity) {
    if (allowed != nullptr) allowed_.emplace(allowed->begin(), allowed->end());
  }

  bool full() const { return entries_.size() >= capacity_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  bool contains(const Uuid& id) const { return index_.contains(id); }

  // Sets the relevance, inserting the id when absent. The caller checks full().
  void set(const Uuid& id, float relevance) {
    if (allowed_ && !allowed_->contains(id)) return;
    auto [it, inserted] = index_.try_emplace(id, entries_.size());
    if (inserted)
      entries_.emplace_back(id, relevance);
    else
      entries_[it->second].second = relevance;
  }

  // Adds the id when absent and there is room.
  void add_if_absent(const Uuid& id, float relevance) {
    if (full() || contains(id)) return;
    set(id, relevance);
  }

  const std::vector<std::pair<Uuid, float>>& entries() const { return entries_; }

 private:
  uint64_t capacity_;
  std::optional<std::unordered_set<Uuid, UuidHash>> allowed_;
  std::vector<std::pair<Uuid, float>> entries_;
  std::unordered_map<Uuid, size_t, UuidHash> index_;
};

// A set of texts that remembers the order of first insertion.
class OrderedTextSet {
 public:
  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  void add(std::string_view text) {
    if (seen_.emplace(text).second) order_.emplace_back(text);
  }
  // Drops entries shorter than 2 bytes and the placeholder subject "User".
  void drop_trivial() {
    std::erase_if(order_, [&](const std::string& t) {
      if (t.size() >= 2 && t != "User") return false;
      seen_.erase(t);
      return true;
    });
  }
  const std::vector<std::string>& items() const { return order_; }

 private:
  std::vector<std::string> order_;
  std::unordered_set<std::string> seen_;
};

// Adds the elapsed time of one stage to a timings field, when timings are on.
class StageTimer {
 public:
  StageTimer(RetrievalTimings* timings, RetrievalTimings::Duration RetrievalTimings::* field)
      : timings_(timings), field_(field) {
    if (timings_ != nullptr) start_ = Clock::now();
  }
  ~StageTimer() {
    if (timings_ != nullptr) timings_->*field_ += Clock::now() - start_;
  }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  RetrievalTimings* timings_;
  RetrievalTimings::Duration RetrievalTimings::* field_;
  Clock::time_point start_{};
};

// Facts whose subject or object mentions an entity term contribute the other
// side and the predicate; preferences whose key holds the whole query
// contribute key and value.
template <class InBudget>
Status gather_expansion(SearchReads& store, ExpansionReads& reads, const ChangeStamp& stamp,
                        std::string_view lower_text,
                        const std::vector<std::string>& terms, const InBudget& in_budget,
                        OrderedTextSet& expansion) {
  // A term met before (in any letter case: the look-up lower-cases it) would
  // add nothing new; a query repeating one name thousands of times would
  // otherwise look it up thousands of times.
  std::vector<std::string> unique_terms, lower_terms;
  std::unordered_set<std::string> looked_up;
  for (const std::string& term : terms) {
    std::string lower_term = to_lower(term);
    if (!looked_up.insert(lower_term).second) continue;
    unique_terms.push_back(term);
    lower_terms.push_back(std::move(lower_term));
  }
  // Every look-up at once, in one read of the semantic tier. Which of the
  // answers are used is decided below, as if each were looked up in turn.
  auto read = reads.read(store, stamp, unique_terms, lower_text);
  if (!read) return fail(read.error());

  for (size_t t = 0; t < unique_terms.size(); ++t) {
    if (!in_budget() || expansion.size() >= kExpansionCap) break;
    const std::string& lower_term = lower_terms[t];
    bool capped = false;
    for (const FactTexts& fact : *read->facts[t]) {
      if (expansion.size() >= kExpansionCap) {
        capped = true;
        break;
      }
      bool added = false;
      if (fact.lower_subject.find(lower_term) != std::string::npos) {
        expansion.add(fact.object);
        added = true;
      } else if (fact.lower_object.find(lower_term) != std::string::npos) {
        expansion.add(fact.subject);
        added = true;
      }
      if (added) expansion.add(fact.predicate);
    }
    if (capped) break;
  }

  if (in_budget() && expansion.size() < kExpansionCap) {
    for (const auto& [key, value] : read->preferences) {
      if (expansion.size() >= kExpansionCap) break;
      expansion.add(key);
      expansion.add(value);
    }
  }
  expansion.drop_trivial();
  return {};
}

// One hop through the fact graph: the subjects and objects of the facts
// among the first few candidates lead to other facts that mention them.
Status gather_graph(Storage& store, RecordCache& records, const ChangeStamp& stamp, uint64_t limit,
                    const std::optional<Uuid>& person, CandidateMap& candidates) {
  std::vector<Uuid> seeds;
  for (const auto& [id, relevance] : candidates.entries()) {
    if (seeds.size() >= kGraphSeeds) break;
    seeds.push_back(id);
  }
  // Every candidate so far is read now, in the one call the seeds need: the
  // fetch after the sources then finds them kept.
  std::vector<Uuid> all;
  all.reserve(candidates.size());
  for (const auto& [id, relevance] : candidates.entries()) all.push_back(id);
  auto fetched = records.get_many(store, stamp, all);
  if (!fetched) return fail(fetched.error());
  RecordList seed_records;
  for (const SharedRecord& record : *fetched)
    if (std::ranges::find(seeds, record->id) != seeds.end()) seed_records.push_back(record);

  std::vector<std::string> entities;
  std::unordered_set<std::string_view> seen_entities;
  auto collect = [&](const std::string& text) {
    if (seen_entities.insert(text).second) entities.push_back(text);
  };
  for (const SharedRecord& record : seed_records) {
    const auto* fact = std::get_if<content::Fact>(&record->content);
    if (fact == nullptr) continue;
    if (fact->subject != "User") collect(fact->subject);
    collect(fact->object);
  }
  if (entities.empty()) return {};

  auto related = store.find_facts_by_entities(entities);
  if (!related) return fail(related.error());
  std::unordered_set<Uuid, UuidHash> walked;
  uint64_t kept = 0;
  for (const SharedRecord& record : *related) {
    if (kept >= limit) break;
    if (!walked.insert(record->id).second || !visible_to(*record, person)) continue;
    ++kept;
    if (candidates.full()) break;
    candidates.add_if_absent(record->id, 0);
  }
  return {};
}

}  // namespace

Result<std::vector<ScoredMemory>> run_retrieval(Storage& store, const VectorSearch& vector_search,
                                                const RetrievalQuery& query,
                                                const RetrievalWeights& weights,
                                                RetrievalTimings* timings) {
  const Clock::time_point start = Clock::now();
  auto in_budget = [&] {
    Clock::time_point now = Clock::now();
    Clock::duration elapsed = now < start ? Clock::duration::zero() : now - start;
    return elapsed < query.time_budget;
  };
  const uint64_t limit = query.limit;
  const std::string_view text = query.text;
  const uint64_t per_source = saturating_mul(limit, 5);
  // A call without the engine's caches keeps nothing past itself.
  std::optional<RetrievalReads> own;
  RetrievalReads& reads = query.reads != nullptr ? *query.reads : own.emplace();

  TemporalCue cue;
  std::string lower;
  std::vector<std::string> terms;
  // The people the query names, and their names' words, which the text
  // search leaves to the person signal: a name matches every message that
  // greets its bearer, few of which are about them.
  std::vector<Uuid> people;
  std::vector<std::string> lower_names, name_words;
  {
    StageTimer t(timings, &RetrievalTimings::analysis);
    lower = to_lower(text);
    cue = classify_temporal(text, lower);
    terms = extract_entity_terms(text, lower);
    std::vector<std::string> known;
    known.reserve(query.known_names.size());
    for (const PersonName& p : query.known_names) known.push_back(p.lower_name);
    for (size_t i : mentioned_names(lower, known)) {
      if (std::ranges::find(people, query.known_names[i].person) == people.end())
        people.push_back(query.known_names[i].person);
      lower_names.push_back(known[i]);
      for_each_word(known[i], [&](std::string_view w) { name_words.emplace_back(w); });
    }
    if (query.person_id && std::ranges::find(people, *query.person_id) == people.end())
      people.push_back(*query.person_id);
  }

  OrderedTextSet expansion;
  {
    StageTimer t(timings, &RetrievalTimings::expansion);
    if (Status s = gather_expansion(store, reads.expansion, query.stamp, lower, terms, in_budget, expansion); !s) return fail(s.error());
  }

  CandidateMap candidates(query.max_candidates, query.allowed.get());

  if (query.embedding) {
    StageTimer t(timings, &RetrievalTimings::vector);
    for (const auto& [id, similarity] : vector_search(*query.embedding, per_source)) {
      if (candidates.full()) break;
      candidates.add_if_absent(id, 0);
    }
  }

  std::unordered_map<Uuid, float, UuidHash> fts_scores;
  if (!candidates.full() && in_budget()) {
    StageTimer t(timings, &RetrievalTimings::full_text);
    std::optional<std::vector<std::pair<Uuid, double>>> copied;
    if (query.text_index != nullptr) copied = query.text_index->search(text, per_source, name_words);
    auto hits = copied ? Result<std::vector<std::pair<Uuid, double>>>(std::move(*copied))
                       : store.search_full_text(text, per_source, name_words);
    if (!hits) return fail(hits.error());
    for (const auto& [id, score] : *hits) {
      candidates.add_if_absent(id, 0);
      if (candidates.contains(id)) fts_scores[id] = static_cast<float>(score);
    }
  }

  if (!expansion.empty() && !candidates.full() && in_budget()) {
    StageTimer t(timings, &RetrievalTimings::keyword);
    auto hits = reads.keywords.search(store, query.stamp, expansion.items(), limit, query.person_id);
    if (!hits) return fail(hits.error());
    for (const auto& hit : *hits) candidates.add_if_absent(hit.first, 0);
  }

  if (cue != TemporalCue::None && !candidates.full() && in_budget()) {
    StageTimer t(timings, &RetrievalTimings::temporal);
    uint64_t n = saturating_mul(limit, cue == TemporalCue::Sequence ? 6 : 3);
    std::vector<Uuid> recent;
    if (query.person_id) {
      auto visible = store.list_visible_by_tier(MemoryTier::Episodic, *query.person_id, n, true);
      if (!visible) return fail(visible.error());
      for (const SharedRecord& record : *visible) recent.push_back(record->id);
    } else {
      auto ids = store.list_ids_by_tier_ordered_by_ingestion(MemoryTier::Episodic, n);
      if (!ids) return fail(ids.error());
      recent = std::move(*ids);
    }
    if (cue == TemporalCue::Earliest) std::ranges::reverse(recent);
    for (const Uuid& id : recent) candidates.add_if_absent(id, 0);
  }

  if (!candidates.full() && in_budget()) {
    StageTimer t(timings, &RetrievalTimings::graph);
    if (Status s = gather_graph(store, reads.records, query.stamp, limit, query.person_id, candidates); !s) return fail(s.error());
  }

  // Nothing matched at all: the newest memories, ranked by the other signals.
  // A person's own newest memories are always proposed: the full-text source
  // is not kept to the person, and its matches may all be someone else's.
  if ((candidates.empty() || query.person_id) && in_budget()) {
    StageTimer t(timings, &RetrievalTimings::fallback);
    // A person's retrieval reads their own and the shared memories alone.
    const auto newest = [&](MemoryTier tier) {
      const uint64_t n = saturating_mul(limit, 3);
      return query.person_id ? store.list_visible_by_tier(tier, *query.person_id, n, false)
                             : store.list_by_tier(tier, n);
    };
    auto episodic = newest(MemoryTier::Episodic);
    if (!episodic) return fail(episodic.error());
    auto semantic = newest(MemoryTier::Semantic);
    if (!semantic) return fail(semantic.error());
    for (const RecordList* list : {&*episodic, &*semantic})
      for (const SharedRecord& record : *list) candidates.add_if_absent(record->id, 0);
  }

  if (query.allowed) {
    // The newest matches, as many as the recency fallback would read: the
    // list can be filled from the filter's matches without fetching every one.
    constexpr float kFilteredRelevance = 0.0f;  // matched the filter, not the query
    const uint64_t seeded = std::min<uint64_t>(query.allowed->size(), saturating_mul(limit, 3));
    for (uint64_t i = 0; i < seeded; ++i) candidates.add_if_absent((*query.allowed)[i], kFilteredRelevance);
  }

  std::unordered_map<Uuid, SharedRecord, UuidHash> records;
  std::unordered_set<Uuid, UuidHash> superseded;
  // (old, newer): a candidate and the statement that replaced it.
  std::vector<std::pair<Uuid, Uuid>> replaced_by;
  {
    StageTimer t(timings, &RetrievalTimings::fetch);
    auto fetch = [&](std::span<const Uuid> ids) -> Status {
      auto fetched = reads.records.get_many(store, query.stamp, ids);
      if (!fetched) return fail(fetched.error());
      for (SharedRecord& record : *fetched) {
        Uuid id = record->id;
        records.emplace(id, std::move(record));
      }
      auto replaced = reads.supersedes.among(store, query.stamp, ids);
      if (!replaced) return fail(replaced.error());
      for (const auto& pair : *replaced) {
        superseded.insert(pair.first);
        replaced_by.push_back(pair);
      }
      return {};
    };
    std::vector<Uuid> ids;
    ids.reserve(candidates.size());
    for (const auto& entry : candidates.entries()) ids.push_back(entry.first);
    if (Status s = fetch(ids); !s) return fail(s.error());
    // What replaced a candidate answers the same question, whether or not
    // it shares its words ("I moved to Porto" for "where do I live?"). One
    // hop: what replaced those is not looked for.
    std::vector<Uuid> newer;
    for (const auto& [old_id, newer_id] : replaced_by) {
      if (candidates.full() || candidates.contains(newer_id)) continue;
      candidates.add_if_absent(newer_id, 0);
      newer.push_back(newer_id);
    }
    if (!newer.empty()) {
      if (Status s = fetch(newer); !s) return fail(s.error());
    }
  }

  std::vector<ScoredMemory> scored;
  {
    StageTimer t(timings, &RetrievalTimings::scoring);
    const RetrievalWeights w = adjust_weights(weights, cue);
    CandidateContext context;
    context.cue = cue;
    context.now = query.now;
    if (query.channel) context.channel = *query.channel;
    context.people = people;
    context.lower_names = lower_names;
    bool first = true;
    for (const auto& [id, record] : records) {
      const Timestamp said = said_at(*record);
      if (first || said < context.oldest) context.oldest = said;
      if (first || said > context.newest) context.newest = said;
      first = false;
    }
    // The real cosine of every candidate, whichever source proposed it,
    // all computed at once.
    std::unordered_map<Uuid, float, UuidHash> cosine_by_id;
    if (query.embedding) {
      std::vector<Uuid> with_vector;
      std::vector<std::span<const float>> vectors;
      for (const auto& [id, record] : records) {
        if (!record->embedding) continue;
        with_vector.push_back(id);
        vectors.emplace_back(*record->embedding);
      }
      std::vector<float> values(vectors.size());
      cosines(*query.embedding, vectors, values);
      cosine_by_id.reserve(values.size());
      for (size_t i = 0; i < values.size(); ++i) cosine_by_id.emplace(with_vector[i], values[i]);
    }
    auto cosine_of = [&](const MemoryRecord& r) {
      auto it = cosine_by_id.find(r.id);
      return it == cosine_by_id.end() ? 0.0f : it->second;
    };
    auto text_of = [&](const Uuid& id) {
      auto fts = fts_scores.find(id);
      return fts == fts_scores.end() ? 0.0f : fts->second;
    };
    std::unordered_map<Uuid, float, UuidHash> inherited;
    for (const auto& [old_id, newer_id] : replaced_by) {
      auto old_record = records.find(old_id);
      if (old_record == records.end()) continue;
      float& floor = inherited[newer_id];
      floor = std::max(floor, fused_relevance(cosine_of(*old_record->second), text_of(old_id)));
    }
    scored.reserve(records.size());
    for (const auto& entry : candidates.entries()) {
      auto it = records.find(entry.first);
      if (it == records.end()) continue;
      // The sources above keep to the person already; a full-text or vector
      // hit of someone else's memory still stops here.
      if (!visible_to(*it->second, query.person_id)) continue;
      auto floor = inherited.find(entry.first);
      scored.push_back(score_candidate(it->second, cosine_of(*it->second), text_of(entry.first),
                                       superseded.contains(entry.first), w, context,
                                       floor == inherited.end() ? 0.0f : floor->second));
    }
    sort_by_score(scored);
    if (scored.size() > limit) scored.resize(static_cast<size_t>(limit));
  }
  if (timings != nullptr) timings->candidates = candidates.size();
  return scored;
}

}  // namespace nerivo
