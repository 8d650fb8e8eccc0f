/*
 * Serves three store reads through caches that are valid only under one change stamp: each method
 * looks under the mutex, reads the store with no lock held on a miss, then locks again to keep
 * what it read. The keyword cache keys whole answers, the record cache keeps records by id and
 * clears itself when the stamp changes, and the supersedes cache keeps one shared map of every
 * link.
 */
#include "core/retrieval/read_caches.h"

#include <algorithm>

#include "core/util/text.h"
#include "core/util/try.h"

namespace nerivo {

Result<KeywordCache::Hits> KeywordCache::search(SearchReads& store, const ChangeStamp& stamp,
                                                std::span<const std::string> terms, uint64_t limit,
                                                const std::optional<Uuid>& person) {
  if (terms.empty() || limit == 0) return Hits{};
  // The answer depends on the limit, the person and the set of lower-cased
  // terms (the look-up folds them) only.
  std::vector<std::string> folded;
  folded.reserve(terms.size());
  for (const std::string& term : terms) folded.push_back(to_lower(term));
  std::ranges::sort(folded);
  folded.erase(std::unique(folded.begin(), folded.end()), folded.end());
  // Key is the limit, the person if any, then each sorted, de-duplicated, folded term after a
  // '\0', so {"Ana","ana"} with limit 10 and no person gives "10\0ana".
  std::string key = std::to_string(limit);
  if (person) key += "/" + person->to_string();
  for (const std::string& term : folded) {
    key += '\0';
    key += term;
  }
  {
    std::lock_guard lock(mu_);
    // An entry under another stamp counts as a miss and is overwritten by the put below.
    if (Entry* hit = entries_.get(key); hit != nullptr && hit->stamp == stamp) return hit->hits;
  }
  NERIVO_ASSIGN_OR_RETURN(auto hits,
      person ? store.search_keywords_visible(terms, limit, *person) : store.search_keywords(terms, limit));
  std::lock_guard lock(mu_);
  entries_.put(std::move(key), Entry{stamp, hits});
  return hits;
}

Result<RecordList> RecordCache::get_many(MemoryRows& store, const ChangeStamp& stamp, std::span<const Uuid> ids) {
  RecordList out;
  if (ids.empty()) return out;
  std::vector<Uuid> misses;
  {
    std::lock_guard lock(mu_);
    // Clearing on a new stamp keeps every entry under the single stamp_.
    if (stamp_ != stamp) {
      records_.clear();
      stamp_ = stamp;
    }
    for (const Uuid& id : ids) {
      if (SharedRecord* hit = records_.get(id))
        out.push_back(*hit);
      else
        misses.push_back(id);
    }
  }
  if (misses.empty()) return out;
  NERIVO_ASSIGN_OR_RETURN(auto loaded, store.get_many(misses));
  {
    std::lock_guard lock(mu_);
    // Read under `stamp`: kept only while that is still the stamp kept.
    if (stamp_ == stamp)
      for (const SharedRecord& record : loaded) records_.put(record->id, record);
  }
  // Hits come first, then loaded records, not in the order of `ids`.
  out.insert(out.end(), loaded.begin(), loaded.end());
  return out;
}

Result<std::vector<std::pair<Uuid, Uuid>>> SupersedesCache::among(SearchReads& store, const ChangeStamp& stamp,
                                                                  std::span<const Uuid> ids) {
  std::vector<std::pair<Uuid, Uuid>> out;
  if (ids.empty()) return out;
  std::shared_ptr<const Stamped> links;
  {
    std::lock_guard lock(mu_);
    if (links_ && links_->stamp == stamp) links = links_;
  }
  // Two calls missing at once each read the links; the later assignment stays.
  if (!links) {
    NERIVO_ASSIGN_OR_RETURN(auto all, store.supersedes_links());
    auto made = std::make_shared<Stamped>();
    made->stamp = stamp;
    for (const auto& [old_id, newer] : all) made->newer_by_old[old_id].push_back(newer);
    links = made;
    std::lock_guard lock(mu_);
    links_ = std::move(made);
  }
  for (const Uuid& id : ids) {
    auto it = links->newer_by_old.find(id);
    if (it == links->newer_by_old.end()) continue;
    for (const Uuid& newer : it->second) out.emplace_back(id, newer);
  }
  return out;
}

}  // namespace nerivo
