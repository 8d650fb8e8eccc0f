/*
 * Pages the Semantic facts or the Semantic preferences by salience, ranking them within the newest
 * rows of the store's ingestion listings.
 */
#include "core/storage/memory_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/util/try.h"

namespace nerivo {

Result<RecordList> MemoryRows::list_semantic_by_priority(const SemanticPriorityPage& page) {
  // The listing is cut to page.within rows first, so only those newest rows are ranked and paged.
  NERIVO_ASSIGN_OR_RETURN(
      RecordList listing,
      page.person ? list_visible_by_tier(MemoryTier::Semantic, *page.person, page.within, true)
                  : list_by_tier_ordered_by_ingestion(MemoryTier::Semantic, page.within));
  std::erase_if(listing, [&](const SharedRecord& r) {
    const bool shown = page.kind == ShownSemantic::Facts
                           ? std::holds_alternative<content::Fact>(r->content)
                           : std::holds_alternative<content::Preference>(r->content);
    return !shown || (page.unscored_only && !std::isnan(r->salience.base_score));
  });
  // An unscored row (NaN base score) sorts as negative infinity, so it comes last. stable_sort
  // keeps ingestion order among equal keys, so two NaN rows stay newest first.
  auto key = [](const SharedRecord& r) {
    const float s = r->salience.base_score;
    return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s;
  };
  std::stable_sort(listing.begin(), listing.end(),
                   [&](const SharedRecord& a, const SharedRecord& b) { return key(a) > key(b); });
  RecordList out;
  // offset counts ranked rows after filtering; an offset past the end yields an empty page.
  for (uint64_t i = page.offset; i < listing.size() && out.size() < page.limit; ++i)
    out.push_back(listing[i]);
  return out;
}

}  // namespace nerivo
