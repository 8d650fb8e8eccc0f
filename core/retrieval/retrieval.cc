#include "core/retrieval/retrieval.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/retrieval/query_analysis.h"
#include "core/retrieval/ranking.h"
#include "core/util/text.h"

namespace nerivo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kExpansionCap = 64;
constexpr size_t kGraphSeeds = 5;
constexpr float kFallbackRelevance = 0.5f;
constexpr float kKeywordRelevance = 0.3f;
constexpr float kTemporalRelevance = 0.3f;
constexpr float kGraphRelevance = 0.25f;
constexpr float kFullTextRelevance = 0.2f;

// Memory id to initial relevance, iterated in insertion order (any order
// would do; this one makes runs repeatable), holding at most `capacity`.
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
Status gather_expansion(Storage& store, std::string_view lower_text,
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
  auto read = store.read_expansion(unique_terms, lower_text);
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
Status gather_graph(Storage& store, uint64_t limit, const std::optional<Uuid>& person,
                    CandidateMap& candidates) {
  std::vector<Uuid> seeds;
  for (const auto& [id, relevance] : candidates.entries()) {
    if (seeds.size() >= kGraphSeeds) break;
    seeds.push_back(id);
  }
  auto seed_records = store.get_many(seeds);
  if (!seed_records) return fail(seed_records.error());

  std::vector<std::string> entities;
  std::unordered_set<std::string_view> seen_entities;
  auto collect = [&](const std::string& text) {
    if (seen_entities.insert(text).second) entities.push_back(text);
  };
  for (const SharedRecord& record : *seed_records) {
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
    candidates.add_if_absent(record->id, kGraphRelevance);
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

  TemporalCue cue;
  QueryIntent intent;
  std::string lower;
  std::vector<std::string> terms;
  {
    StageTimer t(timings, &RetrievalTimings::analysis);
    lower = to_lower(text);
    cue = classify_temporal(text, lower);
    intent = classify_intent(text, lower, cue);
    terms = extract_entity_terms(text, lower);
  }

  OrderedTextSet expansion;
  {
    StageTimer t(timings, &RetrievalTimings::expansion);
    if (Status s = gather_expansion(store, lower, terms, in_budget, expansion); !s) return fail(s.error());
  }

  CandidateMap candidates(query.max_candidates, query.allowed.get());

  if (query.embedding) {
    StageTimer t(timings, &RetrievalTimings::vector);
    for (const auto& [id, similarity] :
         vector_search(*query.embedding, saturating_mul(limit, 5))) {
      if (candidates.full()) break;
      candidates.set(id, similarity);
    }
  }

  if (candidates.empty() && in_budget()) {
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
      for (const SharedRecord& record : *list) candidates.add_if_absent(record->id, kFallbackRelevance);
  }

  if (!expansion.empty() && !candidates.full() && in_budget()) {
    StageTimer t(timings, &RetrievalTimings::keyword);
    auto hits = query.person_id
                    ? store.search_keywords_visible(expansion.items(), limit, *query.person_id)
                    : store.search_keywords(expansion.items(), limit);
    if (!hits) return fail(hits.error());
    for (const auto& hit : *hits) candidates.add_if_absent(hit.first, kKeywordRelevance);
  }

  if (cue != TemporalCue::None && !candidates.full() && in_budget()) {
    StageTimer t(timings, &RetrievalTimings::temporal);
    uint64_t n = saturating_mul(limit, cue == TemporalCue::Sequence ? 6 : 3);
    auto recent = query.person_id
                      ? store.list_visible_by_tier(MemoryTier::Episodic, *query.person_id, n, true)
                      : store.list_by_tier_ordered_by_ingestion(MemoryTier::Episodic, n);
    if (!recent) return fail(recent.error());
    if (cue == TemporalCue::Earliest) std::ranges::reverse(*recent);
    for (const SharedRecord& record : *recent) candidates.add_if_absent(record->id, kTemporalRelevance);
  }

  if (!candidates.full() && in_budget()) {
    StageTimer t(timings, &RetrievalTimings::graph);
    if (Status s = gather_graph(store, limit, query.person_id, candidates); !s) return fail(s.error());
  }

  std::unordered_map<Uuid, float, UuidHash> fts_scores;
  if (!candidates.full() && in_budget()) {
    StageTimer t(timings, &RetrievalTimings::full_text);
    // Its passes stop at the budget too: with many private matches they
    // could otherwise read thousands of memories.
    const Clock::duration room = Clock::time_point::max() - start;
    const Clock::time_point deadline =
        query.time_budget >= room ? Clock::time_point::max() : start + query.time_budget;
    auto hits = store.search_fts_until(text, saturating_mul(limit, 3), deadline);
    if (!hits) return fail(hits.error());
    for (const auto& [id, score] : *hits) {
      candidates.add_if_absent(id, kFullTextRelevance);
      if (candidates.contains(id)) fts_scores[id] = static_cast<float>(score);
    }
  }

  if (query.allowed) {
    // The newest matches, as many as the recency fallback would read: the
    // list can be filled from the filter's matches without fetching every one.
    constexpr float kFilteredRelevance = 0.0f;  // matched the filter, not the query
    const uint64_t seeded = std::min<uint64_t>(query.allowed->size(), saturating_mul(limit, 3));
    for (uint64_t i = 0; i < seeded; ++i) candidates.add_if_absent((*query.allowed)[i], kFilteredRelevance);
  }

  std::unordered_map<Uuid, SharedRecord, UuidHash> records;
  {
    StageTimer t(timings, &RetrievalTimings::fetch);
    std::vector<Uuid> ids;
    ids.reserve(candidates.size());
    for (const auto& entry : candidates.entries()) ids.push_back(entry.first);
    auto fetched = store.get_many(ids);
    if (!fetched) return fail(fetched.error());
    records.reserve(fetched->size());
    for (SharedRecord& record : *fetched) {
      Uuid id = record->id;
      records.emplace(id, std::move(record));
    }
  }

  std::vector<ScoredMemory> scored;
  {
    StageTimer t(timings, &RetrievalTimings::scoring);
    const RetrievalWeights w = adjust_weights(weights, cue, intent);
    CandidateContext context{cue, query.now, std::nullopt, query.person_id};
    if (query.channel) context.channel = *query.channel;
    scored.reserve(records.size());
    for (const auto& [id, relevance] : candidates.entries()) {
      auto it = records.find(id);
      if (it == records.end() || it->second->tier == MemoryTier::Archived) continue;
      // The sources above keep to the person already; a full-text or vector
      // hit of someone else's memory still stops here.
      if (!visible_to(*it->second, query.person_id)) continue;
      auto fts = fts_scores.find(id);
      scored.push_back(score_candidate(it->second, relevance,
                                       fts == fts_scores.end() ? 0.0f : fts->second, w, context));
    }
    sort_by_score(scored);
    if (scored.size() > limit) scored.resize(static_cast<size_t>(limit));
  }
  if (timings != nullptr) timings->candidates = candidates.size();
  return scored;
}

}  // namespace nerivo
