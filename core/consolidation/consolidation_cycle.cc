#include "core/consolidation/consolidation_cycle.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <chrono>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/index/memory_index.h"
#include "core/model/content_hash.h"
#include "core/model/memory_json.h"
#include "core/util/text.h"

namespace nerivo {

namespace {

// Whole hours from `then` to `now`, a partial second and then a partial hour
// dropped toward zero; 0 when `then` lies in the future. The difference of
// two timestamps can exceed 64-bit nanoseconds (they span six centuries).
int64_t whole_hours_since(Timestamp then, Timestamp now) {
  const __int128 nanos = static_cast<__int128>(now.time_since_epoch().count()) -
                         static_cast<__int128>(then.time_since_epoch().count());
  const __int128 seconds = nanos / 1'000'000'000;
  const __int128 hours = seconds / 3600;
  return hours < 0 ? 0 : static_cast<int64_t>(hours);
}

// Items per TBB task: one record's decay is a few hundred nanoseconds (an
// exp and a small JSON text), so tasks of fewer would cost more to schedule
// than to run.
constexpr size_t kDecayGrain = 64;

Status listing_pages(Storage& store, const ConsolidationParams& params,
                     const std::function<Status(const RecordList&)>& each) {
  const uint64_t page_size = params.page_size == 0 ? 1 : params.page_size;
  for (uint64_t offset = 0;; offset += page_size) {
    auto page = store.list_by_tier_without_embedding(MemoryTier::Episodic, page_size, offset);
    if (!page) return fail(page.error());
    if (Status st = each(*page); !st) return st;
    if (page->size() < page_size) return {};
  }
}

// References of one vector length, in opening order. Comparing a candidate
// with every earlier reference is quadratic, and a full dot product per pair
// streams both whole vectors from memory. So each reference also keeps its
// first `head` components in one contiguous block, with the norm of the rest:
// by Cauchy-Schwarz, dot(a, b) <= dot(a_head, b_head) + |a_tail| |b_tail|,
// and a pair whose bound already falls short of the threshold needs no more.
// For unrelated vectors the head alone settles it; the pairs that remain get
// the exact cosine, so the result is the one the plain comparison gives.
class ReferenceSet {
 public:
  explicit ReferenceSet(size_t length) : length_(length), head_(length >= 64 ? length / 4 : 0) {}

  // The cluster index of the first reference whose cosine with `v` is at
  // least `threshold`, or nullopt.
  std::optional<size_t> first_match(const float* v, float norm, float threshold) const {
    const float tail = head_ ? tail_norm(v) : 0.0f;
    // The margin covers the rounding of the bound's own arithmetic, which is
    // orders of magnitude smaller.
    const float pruning = threshold - 1e-3f;
    for (size_t i = 0; i < clusters_.size(); ++i) {
      const float norms = norm * norms_[i];
      if (norms == 0) continue;
      if (head_) {
        const float bound = dot_product(v, heads_.data() + i * head_, head_) + tail * tails_[i];
        // Written so that a NaN bound falls through to the exact test.
        if (bound < pruning * norms) continue;
      }
      // NaN never passes the comparison.
      if (dot_product(v, vectors_[i], length_) / norms >= threshold) return clusters_[i];
    }
    return std::nullopt;
  }

  void add(size_t cluster, const float* v, float norm) {
    clusters_.push_back(cluster);
    vectors_.push_back(v);
    norms_.push_back(norm);
    heads_.insert(heads_.end(), v, v + head_);
    tails_.push_back(head_ ? tail_norm(v) : 0.0f);
  }

 private:
  float tail_norm(const float* v) const {
    return std::sqrt(dot_product(v + head_, v + head_, length_ - head_));
  }

  size_t length_;
  size_t head_;
  std::vector<size_t> clusters_;
  std::vector<const float*> vectors_;  // the candidates' own embeddings
  std::vector<float> norms_;
  std::vector<float> heads_;  // head_ floats per reference
  std::vector<float> tails_;
};

}  // namespace

std::optional<Salience> decayed_salience(const MemoryRecord& record, Timestamp now,
                                         const ConsolidationParams& params) {
  const Salience& s = record.salience;
  const float strength = s.base_score * s.emotional_weight * s.access_boost;
  Salience out = s;
  if (record.temporal.durability == Durability::Permanent) {
    if (!(s.decay_factor < params.permanent_decay_floor)) return std::nullopt;
    out.decay_factor = params.permanent_decay_floor;
    out.effective_score = params.permanent_decay_floor * strength;
    return out;
  }
  const bool temporary = record.temporal.durability == Durability::Temporary;
  const float half_life =
      temporary ? params.temporary_half_life_base + params.temporary_half_life_per_score * s.base_score
                : params.normal_half_life_base + params.normal_half_life_per_score * s.base_score;
  const auto hours = static_cast<float>(whole_hours_since(record.temporal.last_accessed, now));
  float d = std::exp(hours * -0.693f / half_life);
  if (d < 0.01f) d = 0.01f;
  if (d > 1.0f) d = 1.0f;
  // Also false for a NaN (a NaN base score): such a row is left alone.
  if (!(std::fabs(d - s.decay_factor) > 0.001f)) return std::nullopt;
  out.decay_factor = d;
  out.effective_score = d * strength;
  return out;
}

std::vector<SalienceUpdate> decay_page(std::span<const SharedRecord> page, Timestamp now,
                                       const ConsolidationParams& params) {
  std::vector<std::optional<SalienceUpdate>> slots(page.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, page.size(), kDecayGrain),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t i = range.begin(); i < range.end(); ++i) {
                        const MemoryRecord& record = *page[i];
                        if (auto salience = decayed_salience(record, now, params)) {
                          slots[i] = SalienceUpdate{record.id, encode_salience_json(*salience),
                                                    salience->effective_score};
                        }
                      }
                    });
  std::vector<SalienceUpdate> updates;
  for (auto& slot : slots) {
    if (slot) updates.push_back(std::move(*slot));
  }
  return updates;
}

std::optional<std::string> grouping_key(const MemContent& content) {
  if (const auto* text = std::get_if<content::Text>(&content)) {
    return "text|" + to_lower(text->text);
  }
  if (const auto* fact = std::get_if<content::Fact>(&content)) {
    std::string key = to_lower(fact->subject);
    key += '|';
    key += to_lower(fact->predicate);
    key += '|';
    key += to_lower(fact->object);
    return key;
  }
  if (const auto* pref = std::get_if<content::Preference>(&content)) {
    std::string key = "pref|" + to_lower(pref->key);
    key += '|';
    key += to_lower(pref->value);
    return key;
  }
  return std::nullopt;
}

std::vector<std::vector<Uuid>> cluster_by_similarity(std::span<const SimilarityCandidate> candidates,
                                                     const ConsolidationParams& params) {
  std::vector<std::vector<Uuid>> clusters;
  if (candidates.size() < params.min_group_size) return clusters;
  // Only references of a candidate's own length can take it, so they are
  // kept apart by length; within one length, in opening order, which makes
  // the first match there the first match overall.
  std::map<size_t, ReferenceSet> references;
  for (const SimilarityCandidate& candidate : candidates) {
    const float* data = candidate.embedding ? candidate.embedding->data() : nullptr;
    const size_t n = candidate.embedding ? candidate.embedding->size() : 0;
    if (n == 0) {
      clusters.push_back({candidate.id});
      continue;
    }
    const float norm = std::sqrt(dot_product(data, data, n));
    ReferenceSet& same_length = references.try_emplace(n, n).first->second;
    if (auto cluster = same_length.first_match(data, norm, params.similarity_threshold)) {
      clusters[*cluster].push_back(candidate.id);
    } else {
      same_length.add(clusters.size(), data, norm);
      clusters.push_back({candidate.id});
    }
  }
  std::erase_if(clusters, [&](const std::vector<Uuid>& c) { return c.size() < params.min_group_size; });
  return clusters;
}

MemoryRecord promoted_memory(const MemoryRecord& representative, Timestamp now,
                             const ConsolidationParams& params) {
  float score = representative.salience.base_score * params.promotion_boost;
  if (score > 1.0f) score = 1.0f;
  if (score < 0.0f) score = 0.0f;
  MemoryRecord record;
  record.id = Uuid::new_v4();
  record.tier = MemoryTier::Semantic;
  record.content = representative.content;
  record.temporal.ingestion_time = now;
  record.temporal.last_accessed = now;
  record.temporal.access_count = 0;
  record.temporal.durability = Durability::Normal;
  record.source = representative.source;
  record.salience = Salience{.base_score = score,
                             .emotional_weight = 1.0f,
                             .access_boost = 1.0f,
                             .decay_factor = 1.0f,
                             .effective_score = score};
  record.privacy = PrivacyLevel{PrivacyLevel::Kind::Private, {}};
  record.tags = representative.tags;
  record.namespace_ = representative.namespace_;
  record.content_hash = compute_content_hash(record.content);
  return record;
}

Result<MemoryRecord> promote_group(Storage& store, std::span<const Uuid> group,
                                   const ConsolidationParams& params) {
  if (group.empty()) return fail(CoreError::invalid_input("No episode IDs provided"));
  auto representative = store.get_memory(group.front());
  if (!representative) return fail(representative.error());
  if (!*representative) return fail(CoreError::not_found("Memory " + group.front().to_string()));
  MemoryRecord promoted = promoted_memory(**representative, now_utc(), params);
  if (Status st = store.insert_memory(promoted); !st) return fail(st.error());
  for (const Uuid& member : group) {
    if (Status st = store.insert_link(promoted.id, MemLink{member, LinkRelation::PartOf, 1.0f}); !st) {
      return fail(st.error());
    }
  }
  return promoted;
}

Result<ConsolidationReport> run_consolidation_cycle(Storage& store, MemoryIndex& index,
                                                    const ConsolidationParams& params,
                                                    const CycleStepHook& after_step) {
  return run_consolidation_cycle(
      store, [&index](const Uuid& id) { index.remove(id); }, params, after_step);
}

Result<ConsolidationReport> run_consolidation_cycle(Storage& store, const ForgetVector& forget,
                                                    const ConsolidationParams& params,
                                                    const CycleStepHook& after_step) {
  const auto finished = [&](CycleStep step) {
    if (after_step) after_step(step);
  };
  ConsolidationReport report;

  // Step 1: decay, one batch write per page so the writer is never held
  // for longer than one page.
  const Timestamp now = now_utc();
  Status decayed = listing_pages(store, params, [&](const RecordList& page) -> Status {
    const std::vector<SalienceUpdate> updates = decay_page(page, now, params);
    if (updates.empty()) return {};
    auto written = store.update_salience_batch(updates);
    if (!written) return fail(written.error());
    report.decayed_updated += *written;
    return {};
  });
  if (!decayed) return fail(decayed.error());
  finished(CycleStep::Decay);

  // Step 2: group by content key, in listing order. Groups are kept in the
  // order their keys first appear, so a cycle is repeatable.
  std::vector<std::vector<Uuid>> groups;
  std::vector<SimilarityCandidate> candidates;
  {
    std::unordered_map<std::string, size_t> group_of_key;
    Status listed = listing_pages(store, params, [&](const RecordList& page) -> Status {
      for (const SharedRecord& record : page) {
        if (auto key = grouping_key(record->content)) {
          auto [it, added] = group_of_key.try_emplace(std::move(*key), groups.size());
          if (added) groups.emplace_back();
          groups[it->second].push_back(record->id);
        } else if (record->embedding) {
          // The listing leaves embeddings out, so in practice this never
          // happens; kept so a listing that carried them would still work.
          candidates.push_back(SimilarityCandidate{record->id, record->embedding});
        }
      }
      return {};
    });
    if (!listed) return fail(listed.error());
  }
  finished(CycleStep::Grouping);

  // Step 3: large groups are promoted as they are; members of small ones
  // with an embedding may still cluster by similarity.
  std::vector<std::vector<Uuid>> promotions;
  std::unordered_set<Uuid, UuidHash> promoted_ids;
  for (std::vector<Uuid>& group : groups) {
    if (group.size() >= params.min_group_size) {
      promoted_ids.insert(group.begin(), group.end());
      promotions.push_back(std::move(group));
      continue;
    }
    for (const Uuid& id : group) {
      auto member = store.get_memory(id);
      if (!member) return fail(member.error());
      if (*member && (*member)->embedding) {
        candidates.push_back(SimilarityCandidate{id, (*member)->embedding});
      }
    }
  }
  groups.clear();
  std::erase_if(candidates, [&](const SimilarityCandidate& c) { return promoted_ids.contains(c.id); });
  finished(CycleStep::Candidates);

  // Step 4: clusters of similar small-group members join the promotions,
  // after the key groups.
  for (std::vector<Uuid>& cluster : cluster_by_similarity(candidates, params)) {
    promotions.push_back(std::move(cluster));
  }
  candidates.clear();
  finished(CycleStep::Clustering);

  // Step 5: the episodes stay as they are, so a group still there next cycle
  // is promoted again.
  for (const std::vector<Uuid>& group : promotions) {
    auto promoted = promote_group(store, group, params);
    if (!promoted) return fail(promoted.error());
    ++report.promoted_to_semantic;
  }
  finished(CycleStep::Promotion);

  // Step 6: sweep what faded below the floor. One memory that will not move
  // does not stop the others.
  auto faded = store.list_by_tier_below_salience(MemoryTier::Episodic, params.sweep_threshold);
  if (!faded) return fail(faded.error());
  for (const SharedRecord& record : *faded) {
    if (!store.archive_memory(record->id)) continue;
    forget(record->id);
    ++report.decayed_swept;
  }
  finished(CycleStep::Sweep);

  // Step 7.
  auto patterns = store.patterns_with_min_frequency(params.pattern_frequency_floor);
  if (!patterns) return fail(patterns.error());
  report.patterns_detected = patterns->size();
  auto episodes = store.count_by_tier(MemoryTier::Episodic);
  if (!episodes) return fail(episodes.error());
  report.episodes_scanned = *episodes;
  finished(CycleStep::Counts);
  return report;
}

}  // namespace nerivo
