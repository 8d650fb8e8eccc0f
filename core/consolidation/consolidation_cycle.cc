#include "core/consolidation/consolidation_cycle.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/index/memory_index.h"
#include "core/model/new_memory.h"
#include "core/model/memory_json.h"
#include "core/util/text.h"
#include "core/util/try.h"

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

bool stop_asked(const ConsolidationParams& params) {
  return params.stop != nullptr && params.stop->load(std::memory_order_acquire);
}

CoreError stopped_error() { return CoreError::storage("consolidation stopped: the engine is closing"); }

// Rows a listing reads at once, in write pages: each listing is an OFFSET
// query that steps over every row before its page, so pages of one write
// batch each would step over the tier about a hundred times at 100k rows.
constexpr uint64_t kWritePagesPerListing = 32;

// Runs `each` on the pages of `list` (offset 0, then one page further while
// the last page was full), stopping at the first error. A listing reads
// kWritePagesPerListing pages at once and hands them over one by one.
template <typename Page, typename List>
Status listing_pages(const ConsolidationParams& params, List list,
                     const std::function<Status(const Page&)>& each) {
  const uint64_t page_size = params.page_size == 0 ? 1 : params.page_size;
  const uint64_t listing_size = page_size * kWritePagesPerListing;
  for (uint64_t offset = 0;; offset += listing_size) {
    if (stop_asked(params)) return fail(stopped_error());
    NERIVO_ASSIGN_OR_RETURN(auto listing, list(listing_size, offset));
    for (size_t start = 0; start < listing.size(); start += page_size) {
      if (start > 0 && stop_asked(params)) return fail(stopped_error());
      const auto end = listing.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(listing.size(), start + page_size));
      const Page page(std::make_move_iterator(listing.begin() + static_cast<std::ptrdiff_t>(start)),
                      std::make_move_iterator(end));
      NERIVO_RETURN_IF_ERROR(each(page));
    }
    if (listing.size() < listing_size) return {};
  }
}

// Spaces a step's write batches so that writers in other processes get the
// lock between them. A writer kept waiting retries at growing intervals, but
// at intervals of at most 25 ms during its first 100 ms; so a free gap of
// 25 ms after each batch lets it in before the next one, where back-to-back
// batches (the sweep's) could keep it out for many. A batch shorter than
// that is followed by a gap as long as itself. Whatever the step does
// between batches (listing the next page) counts toward the gap.
class BatchSpacing {
 public:
  explicit BatchSpacing(std::chrono::milliseconds longest) : longest_(longest) {}

  template <typename Batch>
  auto write(Batch&& batch) {
    if (has_next_ && longest_.count() > 0) std::this_thread::sleep_until(next_);
    const auto start = std::chrono::steady_clock::now();
    auto result = batch();
    const auto end = std::chrono::steady_clock::now();
    next_ = end + std::min<std::chrono::steady_clock::duration>(end - start, longest_);
    has_next_ = true;
    return result;
  }

 private:
  std::chrono::milliseconds longest_;
  // A plain pair rather than an optional, which GCC 12 wrongly warns may be
  // read uninitialised.
  bool has_next_ = false;
  std::chrono::steady_clock::time_point next_{};
};

}  // namespace

std::optional<Salience> decayed_salience(const Salience& s, const TemporalInfo& temporal,
                                         Timestamp now, const ConsolidationParams& params) {
  const float strength = s.base_score * s.emotional_weight * s.access_boost;
  Salience out = s;
  if (temporal.durability == Durability::Permanent) {
    if (!(s.decay_factor < params.permanent_decay_floor)) return std::nullopt;
    out.decay_factor = params.permanent_decay_floor;
    out.effective_score = params.permanent_decay_floor * strength;
    return out;
  }
  const bool temporary = temporal.durability == Durability::Temporary;
  const float half_life =
      temporary ? params.temporary_half_life_base + params.temporary_half_life_per_score * s.base_score
                : params.normal_half_life_base + params.normal_half_life_per_score * s.base_score;
  const auto hours = static_cast<float>(whole_hours_since(temporal.last_accessed, now));
  float d = std::exp(hours * -0.693f / half_life);
  if (d < 0.01f) d = 0.01f;
  if (d > 1.0f) d = 1.0f;
  // Also false for a NaN (a NaN base score): such a row is left alone.
  if (!(std::fabs(d - s.decay_factor) > 0.001f)) return std::nullopt;
  out.decay_factor = d;
  out.effective_score = d * strength;
  return out;
}

std::optional<Salience> decayed_salience(const MemoryRecord& record, Timestamp now,
                                         const ConsolidationParams& params) {
  return decayed_salience(record.salience, record.temporal, now, params);
}

namespace {

const Salience& salience_of(const SharedRecord& r) { return r->salience; }
const TemporalInfo& temporal_of(const SharedRecord& r) { return r->temporal; }
const Uuid& id_of(const SharedRecord& r) { return r->id; }
const Salience& salience_of(const SalienceRow& r) { return r.salience; }
const TemporalInfo& temporal_of(const SalienceRow& r) { return r.temporal; }
const Uuid& id_of(const SalienceRow& r) { return r.id; }

template <typename Row>
std::vector<SalienceUpdate> decay_rows(std::span<const Row> page, Timestamp now,
                                       const ConsolidationParams& params) {
  std::vector<std::optional<SalienceUpdate>> slots(page.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, page.size(), kDecayGrain),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t i = range.begin(); i < range.end(); ++i) {
                        if (auto salience = decayed_salience(salience_of(page[i]), temporal_of(page[i]),
                                                             now, params)) {
                          slots[i] = SalienceUpdate{id_of(page[i]), encode_salience_json(*salience),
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

}  // namespace

std::vector<SalienceUpdate> decay_page(std::span<const SharedRecord> page, Timestamp now,
                                       const ConsolidationParams& params) {
  return decay_rows(page, now, params);
}

std::vector<SalienceUpdate> decay_page(std::span<const SalienceRow> page, Timestamp now,
                                       const ConsolidationParams& params) {
  return decay_rows(page, now, params);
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

MemoryRecord promoted_memory(const MemoryRecord& representative, Timestamp now,
                             const ConsolidationParams& params) {
  float score = representative.salience.base_score * params.promotion_boost;
  if (score > 1.0f) score = 1.0f;
  if (score < 0.0f) score = 0.0f;
  MemoryRecord record = build_memory_record(NewMemory{.tier = MemoryTier::Semantic,
                                                      .content = representative.content,
                                                      .source = representative.source,
                                                      .score = score,
                                                      .embedding = nullptr,
                                                      .durability = Durability::Normal,
                                                      .said_at = std::nullopt},
                                            now);
  record.tags = representative.tags;
  record.namespace_ = representative.namespace_;
  return record;
}

Result<MemoryRecord> promote_group(Storage& store, std::span<const Uuid> group,
                                   const ConsolidationParams& params) {
  if (group.empty()) return fail(CoreError::invalid_input("No episode IDs provided"));
  NERIVO_ASSIGN_OR_RETURN(auto representative, store.get_memory(group.front()));
  if (!representative) return fail(CoreError::not_found("Memory " + group.front().to_string()));
  MemoryRecord promoted = promoted_memory(*representative, now_utc(), params);
  NERIVO_RETURN_IF_ERROR(store.insert_memory(promoted));
  for (const Uuid& member : group) {
    NERIVO_RETURN_IF_ERROR(store.insert_link(promoted.id, MemLink{member, LinkRelation::PartOf, 1.0f}));
  }
  return promoted;
}

namespace {

struct PromotedPage {
  uint64_t promoted = 0;  // new Semantic memories
  uint64_t grown = 0;     // groups an earlier promoted memory took new members of
};

// One page of groups in one write transaction. Who holds each member is read
// inside it, so that another writer's promotion cannot slip in between.
Result<PromotedPage> promote_page(Storage& store, std::span<const std::vector<Uuid>> groups,
                                  Timestamp now, const ConsolidationParams& params) {
  PromotedPage out;
  Status written = store.write_transaction([&](Storage& store) -> Status {
    out = {};
    std::vector<Uuid> members;
    for (const std::vector<Uuid>& group : groups) members.insert(members.end(), group.begin(), group.end());
    NERIVO_ASSIGN_OR_RETURN(auto holders, store.find_promoters(members));
    size_t at = 0;
    for (const std::vector<Uuid>& group : groups) {
      const std::span<const std::optional<Uuid>> held(holders.data() + at, group.size());
      at += group.size();
      if (group.empty()) continue;
      const auto first_held = std::ranges::find_if(held, [](const auto& h) { return h.has_value(); });
      Uuid holder;
      if (first_held == held.end()) {
        NERIVO_ASSIGN_OR_RETURN(auto representative, store.get_memory(group.front()));
        if (!representative) return fail(CoreError::not_found("Memory " + group.front().to_string()));
        const MemoryRecord promoted = promoted_memory(*representative, now, params);
        NERIVO_RETURN_IF_ERROR(store.insert_memory(promoted));
        holder = promoted.id;
        ++out.promoted;
      } else {
        holder = **first_held;
        if (std::ranges::any_of(held, [](const auto& h) { return !h.has_value(); })) ++out.grown;
      }
      // A member another promoted memory already holds stays with it.
      for (size_t i = 0; i < group.size(); ++i) {
        if (held[i]) continue;
        NERIVO_RETURN_IF_ERROR(store.insert_link(holder, MemLink{group[i], LinkRelation::PartOf, 1.0f}));
      }
    }
    return {};
  });
  NERIVO_RETURN_IF_ERROR(written);
  return out;
}

}  // namespace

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
  // for longer than one page. The listing reads only what the decay uses.
  const Timestamp now = now_utc();
  const auto salience_page = [&](uint64_t limit, uint64_t offset) {
    return store.list_salience_by_tier(MemoryTier::Episodic, limit, offset);
  };
  BatchSpacing decay_spacing(params.writer_gap);
  Status decayed = listing_pages<std::vector<SalienceRow>>(
      params, salience_page, [&](const std::vector<SalienceRow>& page) -> Status {
        const std::vector<SalienceUpdate> updates =
            decay_page(std::span<const SalienceRow>(page), now, params);
        if (updates.empty()) return {};
        NERIVO_ASSIGN_OR_RETURN(
            const auto written,
            decay_spacing.write([&] { return store.update_salience_batch(updates); }));
        report.decayed_updated += written;
        return {};
      });
  NERIVO_RETURN_IF_ERROR(decayed);
  finished(CycleStep::Decay);

  // Step 2: group by content key, in listing order. Groups are kept in the
  // order their keys first appear, so a cycle is repeatable. The listing
  // reads ids and contents only; memories without a key would join the
  // similarity candidates if it carried embeddings, which it never does.
  std::vector<std::vector<Uuid>> groups;
  size_t listed = 0;
  {
    std::unordered_map<std::string, size_t> group_of_key;
    const auto content_page = [&](uint64_t limit, uint64_t offset) {
      return store.list_content_by_tier(MemoryTier::Episodic, limit, offset);
    };
    Status pages = listing_pages<std::vector<ContentRow>>(
        params, content_page, [&](const std::vector<ContentRow>& page) -> Status {
          listed += page.size();
          for (const ContentRow& row : page) {
            if (auto key = grouping_key(row.content)) {
              auto [it, added] = group_of_key.try_emplace(std::move(*key), groups.size());
              if (added) groups.emplace_back();
              groups[it->second].push_back(row.id);
            }
          }
          return {};
        });
    NERIVO_RETURN_IF_ERROR(pages);
  }
  finished(CycleStep::Grouping);

  // Step 3: large groups are promoted as they are; members of small ones
  // with an embedding may still cluster by similarity. Only their
  // embeddings are read.
  std::vector<std::vector<Uuid>> promotions;
  std::vector<SimilarityCandidate> candidates;
  {
    std::vector<Uuid> small_members;
    for (std::vector<Uuid>& group : groups) {
      if (group.size() >= params.min_group_size) {
        promotions.push_back(std::move(group));
      } else {
        small_members.insert(small_members.end(), group.begin(), group.end());
      }
    }
    groups.clear();
    // A member of a small group can be in the promotion list only when an
    // id repeats across groups, which a listing that moved under a
    // concurrent writer can bring about.
    {
      std::unordered_set<Uuid, UuidHash> promoted_ids;
      for (const std::vector<Uuid>& group : promotions) promoted_ids.insert(group.begin(), group.end());
      std::erase_if(small_members, [&](const Uuid& id) { return promoted_ids.contains(id); });
    }
    // Candidates placed by an earlier cycle keep their cluster: their
    // embeddings are not read again.
    if (params.clustering != nullptr) params.clustering->prepare(small_members, params);
    const auto known = [&](const Uuid& id) {
      return params.clustering != nullptr && params.clustering->placed(id);
    };
    std::vector<std::shared_ptr<const Embedding>> embeddings(small_members.size());
    // Which members still need a look-up by id.
    std::vector<size_t> unread;
    for (size_t i = 0; i < small_members.size(); ++i) {
      if (!known(small_members[i])) unread.push_back(i);
    }
    // Every episode is a group of its own until it recurs, so small groups
    // usually hold most of the tier: then one pass over the tier's
    // embeddings is far cheaper than a look-up per member. A member the pass
    // does not see (it left the tier since the listing) is looked up still.
    if (unread.size() >= params.page_size && unread.size() * 4 >= listed) {
      NERIVO_ASSIGN_OR_RETURN(auto tier, store.list_id_embeddings_by_tier(MemoryTier::Episodic));
      std::unordered_map<Uuid, std::shared_ptr<const Embedding>, UuidHash> by_id;
      by_id.reserve(tier.size());
      for (auto& [id, embedding] : tier) by_id.emplace(id, std::move(embedding));
      tier.clear();
      std::vector<size_t> missed;
      for (const size_t i : unread) {
        auto it = by_id.find(small_members[i]);
        if (it == by_id.end()) {
          missed.push_back(i);
        } else {
          embeddings[i] = it->second;
        }
      }
      unread = std::move(missed);
    }
    const size_t page_size = params.page_size == 0 ? 1 : static_cast<size_t>(params.page_size);
    for (size_t start = 0; start < unread.size(); start += page_size) {
      if (stop_asked(params)) return fail(stopped_error());
      std::vector<Uuid> ids;
      for (size_t k = start; k < std::min(unread.size(), start + page_size); ++k) {
        ids.push_back(small_members[unread[k]]);
      }
      NERIVO_ASSIGN_OR_RETURN(auto read, store.get_embeddings(ids));
      for (size_t k = 0; k < ids.size(); ++k) embeddings[unread[start + k]] = std::move(read[k]);
    }
    // With kept clusters, members without a vector are candidates too, so
    // that the state remembers not to read them again.
    for (size_t i = 0; i < small_members.size(); ++i) {
      if (embeddings[i] || params.clustering != nullptr) {
        candidates.push_back(SimilarityCandidate{small_members[i], std::move(embeddings[i])});
      }
    }
  }
  finished(CycleStep::Candidates);

  // Step 4: clusters of similar small-group members join the promotions,
  // after the key groups.
  auto clusters = params.clustering != nullptr ? params.clustering->cluster(candidates, params)
                                               : cluster_by_similarity(candidates, params);
  for (std::vector<Uuid>& cluster : clusters) {
    promotions.push_back(std::move(cluster));
  }
  candidates.clear();
  if (stop_asked(params)) return fail(stopped_error());
  finished(CycleStep::Clustering);

  // Step 5: each group is promoted once. Its episodes stay Episodic, so a
  // later cycle finds the group again, often grown: then the memory promoted
  // from it gains PartOf links to the members it lacks instead of a copy.
  // One write transaction per page of members.
  {
    const size_t page_size = params.page_size == 0 ? 1 : static_cast<size_t>(params.page_size);
    BatchSpacing promotion_spacing(params.writer_gap);
    for (size_t next = 0; next < promotions.size();) {
      if (stop_asked(params)) return fail(stopped_error());
      size_t end = next, members = 0;
      do {
        members += promotions[end].size();
        ++end;
      } while (end < promotions.size() && members + promotions[end].size() <= page_size);
      const std::span<const std::vector<Uuid>> page(promotions.data() + next, end - next);
      NERIVO_ASSIGN_OR_RETURN(
          const auto done,
          promotion_spacing.write([&] { return promote_page(store, page, now, params); }));
      report.promoted_to_semantic += done.promoted;
      report.groups_grown += done.grown;
      next = end;
    }
  }
  finished(CycleStep::Promotion);

  // Step 6: sweep what faded below the floor, a page of archives per
  // write transaction. One memory that will not move does not stop the
  // others, nor does a page that fails as a whole.
  NERIVO_ASSIGN_OR_RETURN(
      const auto faded,
      store.list_ids_by_tier_below_salience(MemoryTier::Episodic, params.sweep_threshold));
  {
    const size_t page_size = params.page_size == 0 ? 1 : static_cast<size_t>(params.page_size);
    BatchSpacing sweep_spacing(params.writer_gap);
    for (size_t start = 0; start < faded.size(); start += page_size) {
      if (stop_asked(params)) return fail(stopped_error());
      const std::span<const Uuid> ids =
          std::span<const Uuid>(faded).subspan(start, std::min(page_size, faded.size() - start));
      auto done = sweep_spacing.write([&] { return store.archive_memories(ids); });
      if (!done) continue;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (!(*done)[i]) continue;
        forget(ids[i]);
        ++report.decayed_swept;
      }
    }
  }
  finished(CycleStep::Sweep);

  // Step 7.
  NERIVO_ASSIGN_OR_RETURN(const auto patterns,
                          store.patterns_with_min_frequency(params.pattern_frequency_floor));
  report.patterns_detected = patterns.size();
  NERIVO_ASSIGN_OR_RETURN(report.episodes_scanned, store.count_by_tier(MemoryTier::Episodic));
  finished(CycleStep::Counts);
  return report;
}

}  // namespace nerivo
