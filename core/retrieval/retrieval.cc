#include "core/retrieval/retrieval.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "core/retrieval/query_analysis.h"
#include "core/retrieval/ranking.h"
#include "core/retrieval/read_caches.h"
#include "core/retrieval/text_index.h"
#include "core/util/text.h"
#include "core/util/try.h"

namespace nerivo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kExpansionCap = 64;
constexpr size_t kGraphSeeds = 5;

// Memory ids in the order first proposed (any order would do; this one makes
// runs repeatable), holding at most `capacity`, each with its full-text
// score (0 when the full-text source did not find it). A candidate's place
// in that order is its number for the per-candidate arrays of the call.
class CandidateMap {
 public:
  static constexpr size_t kAbsent = SIZE_MAX;

  explicit CandidateMap(uint64_t capacity, const std::vector<Uuid>* allowed = nullptr)
      : capacity_(capacity) {
    if (allowed != nullptr) allowed_.emplace(allowed->begin(), allowed->end());
    entries_.reserve(kInitialSlots / 2);
    slots_.assign(kInitialSlots, 0);
  }

  bool full() const { return entries_.size() >= capacity_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  bool contains(const Uuid& id) const { return position(id) != kAbsent; }

  // The candidate's place in the order, or kAbsent.
  size_t position(const Uuid& id) const {
    const size_t mask = slots_.size() - 1;
    for (size_t s = UuidHash{}(id) & mask;; s = (s + 1) & mask) {
      const uint32_t slot = slots_[s];
      if (slot == 0) return kAbsent;
      if (entries_[slot - 1].first == id) return slot - 1;
    }
  }

  // Adds the id when absent and there is room (and the filter lets it in).
  void add_if_absent(const Uuid& id) {
    if (full() || (allowed_ && !allowed_->contains(id))) return;
    const size_t mask = slots_.size() - 1;
    size_t s = UuidHash{}(id) & mask;
    for (; slots_[s] != 0; s = (s + 1) & mask)
      if (entries_[slots_[s] - 1].first == id) return;
    entries_.emplace_back(id, 0.0f);
    slots_[s] = static_cast<uint32_t>(entries_.size());
    // At most half full, so that probes stay short.
    if (entries_.size() * 2 > slots_.size()) rehash(slots_.size() * 2);
  }

  void set_text_score(size_t position, float score) { entries_[position].second = score; }

  const std::vector<std::pair<Uuid, float>>& entries() const { return entries_; }

 private:
  // Enough for the usual few hundred candidates without growing.
  static constexpr size_t kInitialSlots = 1024;

  void rehash(size_t size) {
    slots_.assign(size, 0);
    const size_t mask = size - 1;
    for (size_t i = 0; i < entries_.size(); ++i) {
      size_t s = UuidHash{}(entries_[i].first) & mask;
      while (slots_[s] != 0) s = (s + 1) & mask;
      slots_[s] = static_cast<uint32_t>(i + 1);
    }
  }

  uint64_t capacity_;
  std::optional<std::unordered_set<Uuid, UuidHash>> allowed_;
  std::vector<std::pair<Uuid, float>> entries_;
  // Open addressing: entry number + 1 per slot, 0 for an empty slot.
  std::vector<uint32_t> slots_;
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

// What one call shares between its stages: the store and the caches it reads
// through, the query, and the clock of its time budget.
struct Call {
  Storage& store;
  RetrievalReads& reads;
  const RetrievalQuery& query;
  RetrievalTimings* timings;
  Clock::time_point start;
  uint64_t limit;
  // How many candidates one source may propose.
  uint64_t per_source;

  bool in_budget() const {
    Clock::time_point now = Clock::now();
    Clock::duration elapsed = now < start ? Clock::duration::zero() : now - start;
    return elapsed < query.time_budget;
  }
};

// What the text of the query says, read once for every stage.
struct QueryReading {
  TemporalCue cue = TemporalCue::None;
  std::string lower;
  std::vector<std::string> terms;
  // The people the query names, and their names' words, which the text
  // search leaves to the person signal: a name matches every message that
  // greets its bearer, few of which are about them.
  std::vector<Uuid> people;
  std::vector<std::string> lower_names, name_words;
};

QueryReading read_query(const Call& call) {
  StageTimer timer(call.timings, &RetrievalTimings::analysis);
  const RetrievalQuery& query = call.query;
  const std::string_view text = query.text;
  QueryReading out;
  out.lower = to_lower(text);
  out.cue = classify_temporal(text, out.lower);
  out.terms = extract_entity_terms(text, out.lower);
  std::vector<std::string> known;
  known.reserve(query.known_names.size());
  for (const PersonName& p : query.known_names) known.push_back(p.lower_name);
  for (size_t i : mentioned_names(out.lower, known)) {
    if (std::ranges::find(out.people, query.known_names[i].person) == out.people.end())
      out.people.push_back(query.known_names[i].person);
    out.lower_names.push_back(known[i]);
    for_each_word(known[i], [&](std::string_view w) { out.name_words.emplace_back(w); });
  }
  if (query.person_id && std::ranges::find(out.people, *query.person_id) == out.people.end())
    out.people.push_back(*query.person_id);
  return out;
}

// Facts whose subject or object mentions an entity term contribute the other
// side and the predicate; preferences whose key holds the whole query
// contribute key and value.
Status gather_expansion(const Call& call, const QueryReading& reading, OrderedTextSet& expansion) {
  StageTimer timer(call.timings, &RetrievalTimings::expansion);
  // A term met before (in any letter case: the look-up lower-cases it) would
  // add nothing new; a query repeating one name thousands of times would
  // otherwise look it up thousands of times.
  std::vector<std::string> unique_terms, lower_terms;
  std::unordered_set<std::string> looked_up;
  for (const std::string& term : reading.terms) {
    std::string lower_term = to_lower(term);
    if (!looked_up.insert(lower_term).second) continue;
    unique_terms.push_back(term);
    lower_terms.push_back(std::move(lower_term));
  }
  // Every look-up at once, in one read of the semantic tier. Which of the
  // answers are used is decided below, as if each were looked up in turn.
  NERIVO_ASSIGN_OR_RETURN(
      auto read, call.reads.expansion.read(call.store, call.query.stamp, unique_terms, reading.lower));

  for (size_t t = 0; t < unique_terms.size(); ++t) {
    if (!call.in_budget() || expansion.size() >= kExpansionCap) break;
    const std::string& lower_term = lower_terms[t];
    bool capped = false;
    for (const FactTexts& fact : *read.facts[t]) {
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

  if (call.in_budget() && expansion.size() < kExpansionCap) {
    for (const auto& [key, value] : read.preferences) {
      if (expansion.size() >= kExpansionCap) break;
      expansion.add(key);
      expansion.add(value);
    }
  }
  expansion.drop_trivial();
  return {};
}

// The memories nearest to the query's embedding.
void propose_by_vector(const Call& call, const VectorSearch& vector_search, CandidateMap& candidates) {
  StageTimer timer(call.timings, &RetrievalTimings::vector);
  for (const auto& [id, similarity] : vector_search(*call.query.embedding, call.per_source)) {
    if (candidates.full()) break;
    candidates.add_if_absent(id);
  }
}

// The full-text matches, each keeping its score for the relevance signal,
// whether it was proposed here or by the vector source.
Status propose_by_full_text(const Call& call, const std::vector<std::string>& name_words,
                            CandidateMap& candidates) {
  StageTimer timer(call.timings, &RetrievalTimings::full_text);
  const RetrievalQuery& query = call.query;
  const std::string_view text = query.text;
  std::optional<std::vector<std::pair<Uuid, double>>> copied;
  if (query.text_index != nullptr)
    copied = query.person_visible
                 ? query.text_index->search_among(text, call.per_source, name_words, *query.person_visible)
                 : query.text_index->search(text, call.per_source, name_words);
  using Hits = Result<std::vector<std::pair<Uuid, double>>>;
  NERIVO_ASSIGN_OR_RETURN(auto hits, copied ? Hits(std::move(*copied))
                                            : call.store.search_full_text(text, call.per_source, name_words));
  for (const auto& [id, score] : hits) {
    candidates.add_if_absent(id);
    if (size_t at = candidates.position(id); at != CandidateMap::kAbsent)
      candidates.set_text_score(at, static_cast<float>(score));
  }
  return {};
}

// The memories that hold the expansion's words (the other side of a fact
// about a named entity, a preference the query names).
Status propose_by_keywords(const Call& call, const OrderedTextSet& expansion, CandidateMap& candidates) {
  StageTimer timer(call.timings, &RetrievalTimings::keyword);
  NERIVO_ASSIGN_OR_RETURN(auto hits, call.reads.keywords.search(call.store, call.query.stamp,
                                                                expansion.items(), call.limit,
                                                                call.query.person_id));
  for (const auto& hit : hits) candidates.add_if_absent(hit.first);
  return {};
}

// For a query that asks for the latest, the earliest or what came in turn:
// the episodes in ingestion order, newest first unless it asks for the
// earliest.
Status propose_by_time(const Call& call, TemporalCue cue, CandidateMap& candidates) {
  StageTimer timer(call.timings, &RetrievalTimings::temporal);
  const RetrievalQuery& query = call.query;
  uint64_t n = saturating_mul(call.limit, cue == TemporalCue::Sequence ? 6 : 3);
  std::vector<Uuid> recent;
  if (query.person_id) {
    NERIVO_ASSIGN_OR_RETURN(auto visible,
                            call.store.list_visible_by_tier(MemoryTier::Episodic, *query.person_id, n, true));
    for (const SharedRecord& record : visible) recent.push_back(record->id);
  } else {
    NERIVO_ASSIGN_OR_RETURN(auto ids,
                            call.store.list_ids_by_tier_ordered_by_ingestion(MemoryTier::Episodic, n));
    recent = std::move(ids);
  }
  if (cue == TemporalCue::Earliest) std::ranges::reverse(recent);
  for (const Uuid& id : recent) candidates.add_if_absent(id);
  return {};
}

// One hop through the fact graph: the subjects and objects of the facts
// among the first few candidates lead to other facts that mention them.
Status propose_by_graph(const Call& call, CandidateMap& candidates) {
  StageTimer timer(call.timings, &RetrievalTimings::graph);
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
  NERIVO_ASSIGN_OR_RETURN(auto fetched, call.reads.records.get_many(call.store, call.query.stamp, all));
  RecordList seed_records;
  for (const SharedRecord& record : fetched)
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

  NERIVO_ASSIGN_OR_RETURN(auto related, call.store.find_facts_by_entities(entities));
  std::unordered_set<Uuid, UuidHash> walked;
  uint64_t kept = 0;
  for (const SharedRecord& record : related) {
    if (kept >= call.limit) break;
    if (!walked.insert(record->id).second || !visible_to(*record, call.query.person_id)) continue;
    ++kept;
    if (candidates.full()) break;
    candidates.add_if_absent(record->id);
  }
  return {};
}

// The newest episodes and statements, ranked by the other signals.
Status propose_newest(const Call& call, CandidateMap& candidates) {
  StageTimer timer(call.timings, &RetrievalTimings::fallback);
  const RetrievalQuery& query = call.query;
  // A person's retrieval reads their own and the shared memories alone.
  const auto newest = [&](MemoryTier tier) {
    const uint64_t n = saturating_mul(call.limit, 3);
    return query.person_id ? call.store.list_visible_by_tier(tier, *query.person_id, n, false)
                           : call.store.list_by_tier(tier, n);
  };
  NERIVO_ASSIGN_OR_RETURN(auto episodic, newest(MemoryTier::Episodic));
  NERIVO_ASSIGN_OR_RETURN(auto semantic, newest(MemoryTier::Semantic));
  for (const RecordList* list : {&episodic, &semantic})
    for (const SharedRecord& record : *list) candidates.add_if_absent(record->id);
  return {};
}

// The newest matches of the metadata filter, as many as the recency fallback
// would read: the list can be filled from the filter's matches without
// fetching every one.
void seed_from_filter(const Call& call, CandidateMap& candidates) {
  const std::vector<Uuid>& allowed = *call.query.allowed;
  const uint64_t seeded = std::min<uint64_t>(allowed.size(), saturating_mul(call.limit, 3));
  for (uint64_t i = 0; i < seeded; ++i) candidates.add_if_absent(allowed[i]);
}

// What is known of each candidate, by its number (CandidateMap), in flat
// arrays: a call handles a few hundred candidates, and hash maps of them
// cost more in allocations than the rest of the bookkeeping. A record
// fetched as a replacement that the metadata filter kept out of the
// candidates follows them, numbered in `outsiders`.
struct CandidateRecords {
  std::vector<SharedRecord> records;
  std::vector<Uuid> outsiders;
  std::vector<char> superseded;
  // (old, newer): a candidate and the statement that replaced it.
  std::vector<std::pair<Uuid, Uuid>> replaced_by;

  size_t number_of(const CandidateMap& candidates, const Uuid& id) const {
    if (size_t at = candidates.position(id); at != CandidateMap::kAbsent) return at;
    for (size_t j = 0; j < outsiders.size(); ++j)
      if (outsiders[j] == id) return candidates.size() + j;
    return CandidateMap::kAbsent;
  }
};

// Reads the records of `ids` and which of them were replaced, and by what.
Status fetch_records(const Call& call, std::span<const Uuid> ids, const CandidateMap& candidates,
                     CandidateRecords& out) {
  NERIVO_ASSIGN_OR_RETURN(auto fetched, call.reads.records.get_many(call.store, call.query.stamp, ids));
  for (SharedRecord& record : fetched) {
    size_t at = out.number_of(candidates, record->id);
    if (at == CandidateMap::kAbsent) {
      at = candidates.size() + out.outsiders.size();
      out.outsiders.push_back(record->id);
    }
    if (at >= out.records.size()) out.records.resize(at + 1);
    if (!out.records[at]) out.records[at] = std::move(record);
  }
  NERIVO_ASSIGN_OR_RETURN(auto replaced, call.reads.supersedes.among(call.store, call.query.stamp, ids));
  for (const auto& pair : replaced) {
    if (size_t at = out.number_of(candidates, pair.first); at != CandidateMap::kAbsent) {
      if (at >= out.superseded.size()) out.superseded.resize(at + 1, 0);
      out.superseded[at] = 1;
    }
    out.replaced_by.push_back(pair);
  }
  return {};
}

// The records of every candidate, and of the statements that replaced them,
// which join the candidates.
Result<CandidateRecords> fetch_candidates(const Call& call, CandidateMap& candidates) {
  CandidateRecords out;
  {
    StageTimer timer(call.timings, &RetrievalTimings::fetch);
    std::vector<Uuid> ids;
    ids.reserve(candidates.size());
    for (const auto& entry : candidates.entries()) ids.push_back(entry.first);
    out.records.reserve(candidates.size() + 16);
    NERIVO_RETURN_IF_ERROR(fetch_records(call, ids, candidates, out));
    // What replaced a candidate answers the same question, whether or not
    // it shares its words ("I moved to Porto" for "where do I live?"). One
    // hop: what replaced those is not looked for.
    std::vector<Uuid> newer;
    for (const auto& [old_id, newer_id] : out.replaced_by) {
      if (candidates.full() || candidates.contains(newer_id)) continue;
      candidates.add_if_absent(newer_id);
      newer.push_back(newer_id);
    }
    if (!newer.empty()) {
      NERIVO_RETURN_IF_ERROR(fetch_records(call, newer, candidates, out));
    }
  }
  // From here on no candidate is added: the arrays take their final size.
  const size_t known = candidates.size() + out.outsiders.size();
  out.records.resize(known);
  out.superseded.resize(known, 0);
  return out;
}

// The span of said_at over the fetched records, with what the query says.
CandidateContext scoring_context(const RetrievalQuery& query, const QueryReading& reading,
                                 const std::vector<SharedRecord>& records) {
  CandidateContext context;
  context.cue = reading.cue;
  context.now = query.now;
  if (query.channel) context.channel = *query.channel;
  context.people = reading.people;
  context.lower_names = reading.lower_names;
  bool first = true;
  for (const SharedRecord& record : records) {
    if (!record) continue;
    const Timestamp said = said_at(*record);
    if (first || said < context.oldest) context.oldest = said;
    if (first || said > context.newest) context.newest = said;
    first = false;
  }
  return context;
}

// The real cosine of every candidate, whichever source proposed it, all
// computed at once (0 without a vector).
std::vector<float> candidate_cosines(const Embedding& query, const std::vector<SharedRecord>& records) {
  const size_t known = records.size();
  std::vector<float> cosine(known, 0.0f);
  std::vector<size_t> with_vector;
  std::vector<std::span<const float>> vectors;
  with_vector.reserve(known);
  vectors.reserve(known);
  for (size_t i = 0; i < known; ++i) {
    if (!records[i] || !records[i]->embedding) continue;
    with_vector.push_back(i);
    vectors.emplace_back(*records[i]->embedding);
  }
  std::vector<float> values(vectors.size());
  cosines(query, vectors, values);
  for (size_t i = 0; i < values.size(); ++i) cosine[with_vector[i]] = values[i];
  return cosine;
}

// Scores every candidate the caller may see (see ranking.h) and keeps the
// best `limit` of them, best first.
std::vector<ScoredMemory> score_candidates(const Call& call, const RetrievalWeights& weights,
                                           const QueryReading& reading, const CandidateMap& candidates,
                                           CandidateRecords& fetched) {
  StageTimer timer(call.timings, &RetrievalTimings::scoring);
  const RetrievalQuery& query = call.query;
  std::vector<SharedRecord>& records = fetched.records;
  const size_t known = records.size();
  const RetrievalWeights w = adjust_weights(weights, reading.cue);
  const CandidateContext context = scoring_context(query, reading, records);
  const std::vector<float> cosine =
      query.embedding ? candidate_cosines(*query.embedding, records) : std::vector<float>(known, 0.0f);
  const auto& entries = candidates.entries();
  auto text_of = [&](size_t at) { return at < entries.size() ? entries[at].second : 0.0f; };
  // A statement that replaced a candidate is at least as relevant as it.
  std::vector<float> inherited(known, 0.0f);
  for (const auto& [old_id, newer_id] : fetched.replaced_by) {
    const size_t old_at = fetched.number_of(candidates, old_id);
    const size_t newer_at = fetched.number_of(candidates, newer_id);
    if (old_at == CandidateMap::kAbsent || !records[old_at] || newer_at == CandidateMap::kAbsent) continue;
    float& floor = inherited[newer_at];
    floor = std::max(floor, fused_relevance(cosine[old_at], text_of(old_at)));
  }
  std::vector<ScoredMemory> scored;
  scored.reserve(entries.size());
  for (size_t at = 0; at < entries.size(); ++at) {
    if (!records[at]) continue;
    // The sources keep to the person already; a full-text or vector hit of
    // someone else's memory still stops here.
    if (!visible_to(*records[at], query.person_id)) continue;
    scored.push_back(score_candidate(std::move(records[at]), cosine[at], text_of(at),
                                     fetched.superseded[at] != 0, w, context, inherited[at]));
  }
  keep_best(scored, call.limit);
  return scored;
}

}  // namespace

Result<std::vector<ScoredMemory>> run_retrieval(Storage& store, const VectorSearch& vector_search,
                                                const RetrievalQuery& query,
                                                const RetrievalWeights& weights,
                                                RetrievalTimings* timings) {
  const Clock::time_point start = Clock::now();
  // A call without the engine's caches keeps nothing past itself.
  std::optional<RetrievalReads> own;
  RetrievalReads& reads = query.reads != nullptr ? *query.reads : own.emplace();
  const Call call{store, reads, query, timings, start, query.limit, saturating_mul(query.limit, 5)};

  const QueryReading reading = read_query(call);
  OrderedTextSet expansion;
  NERIVO_RETURN_IF_ERROR(gather_expansion(call, reading, expansion));

  // The candidate sources, in the order that numbers the candidates; most
  // wait for room and time left.
  CandidateMap candidates(query.max_candidates, query.allowed.get());
  if (query.embedding) propose_by_vector(call, vector_search, candidates);
  if (!candidates.full() && call.in_budget())
    NERIVO_RETURN_IF_ERROR(propose_by_full_text(call, reading.name_words, candidates));
  if (!expansion.empty() && !candidates.full() && call.in_budget())
    NERIVO_RETURN_IF_ERROR(propose_by_keywords(call, expansion, candidates));
  if (reading.cue != TemporalCue::None && !candidates.full() && call.in_budget())
    NERIVO_RETURN_IF_ERROR(propose_by_time(call, reading.cue, candidates));
  if (!candidates.full() && call.in_budget()) NERIVO_RETURN_IF_ERROR(propose_by_graph(call, candidates));
  // Nothing matched at all: the newest memories. A person's own newest
  // memories are always proposed: the full-text source is kept to the person
  // only when their memories were listed (see person_visible), and otherwise
  // its matches may all be someone else's.
  if ((candidates.empty() || query.person_id) && call.in_budget())
    NERIVO_RETURN_IF_ERROR(propose_newest(call, candidates));
  if (query.allowed) seed_from_filter(call, candidates);

  NERIVO_ASSIGN_OR_RETURN(CandidateRecords fetched, fetch_candidates(call, candidates));
  std::vector<ScoredMemory> scored = score_candidates(call, weights, reading, candidates, fetched);
  if (timings != nullptr) timings->candidates = candidates.size();
  return scored;
}

}  // namespace nerivo
