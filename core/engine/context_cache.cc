#include "core/engine/context_cache.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/util/try.h"

namespace nerivo {

namespace {

// Past this many changed memories, reading the window again costs less than
// following them one by one.
constexpr size_t kMostFollowed = 2000;

// Not a number counts as the lowest score; equal ones keep listing order.
float score_key(float score) { return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score; }

std::string name_of(const Result<std::optional<Person>>& person) {
  return person && *person ? (*person)->display_name : std::string();
}

}  // namespace

bool ContextWindow::ListingBefore::operator()(const ListingKey& a, const ListingKey& b) const {
  const bool a_nan = std::isnan(a.ingestion), b_nan = std::isnan(b.ingestion);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.ingestion != b.ingestion) return a.ingestion > b.ingestion;
  if (a.shared != b.shared) return b.shared;
  return a.order > b.order;
}

bool ContextWindow::DisplayBefore::operator()(const DisplayKey& a, const DisplayKey& b) const {
  if (a.score != b.score) return a.score > b.score;
  return ListingBefore()(a.listing, b.listing);
}

ContextWindow::ContextWindow(std::optional<Uuid> reader, uint64_t within)
    : reader_(reader), within_(within) {}

Status ContextWindow::bring_up_to_date(Storage& store, const ChangeStamp& stamp) {
  if (read_ && stamp_ == stamp) return {};
  bool followed = false;
  if (read_) {
    NERIVO_ASSIGN_OR_RETURN(auto changes, store.semantic_changes_since(position_));
    NERIVO_ASSIGN_OR_RETURN(followed, follow(store, changes));
  }
  if (!followed) NERIVO_RETURN_IF_ERROR(read_whole(store));
  stamp_ = stamp;
  return {};
}

Status ContextWindow::read_whole(Storage& store) {
  read_ = false;
  window_.clear();
  members_.clear();
  preference_lines_.clear();
  fact_lines_.clear();
  names_.clear();
  NERIVO_ASSIGN_OR_RETURN(auto window, store.semantic_window(reader_, within_));
  for (SemanticEntry& entry : window.entries) add(store, std::move(entry));
  position_ = window.position;
  cut_short_ = window.cut_short;
  sift(preference_lines_, kept_preferences_);
  sift(fact_lines_, kept_facts_);
  preference_changes_ = {};
  fact_changes_ = {};
  read_ = true;
  return {};
}

Result<bool> ContextWindow::follow(Storage& store, const SemanticChanges& changes) {
  if (!changes.complete || changes.memories.size() > kMostFollowed) return false;
  // A name the lines (or other sections) show that changed: every line of
  // that owner would change; such changes are rare.
  for (const Uuid& person : changes.people) {
    auto known = names_.find(person);
    if (known != names_.end() && name_of(store.get_person(person)) != known->second) return false;
  }
  // Any change past the last row of a window cut short stays out of it;
  // rows already past it never come in, so a window that loses rows can
  // only be read again.
  std::optional<ListingKey> last;
  if (cut_short_ && !window_.empty()) last = window_.rbegin()->first;
  preference_changes_ = {};
  fact_changes_ = {};
  for (const SemanticChanges::Memory& change : changes.memories) remove(change.id);
  for (const SemanticChanges::Memory& change : changes.memories) {
    if (!change.now) continue;
    const SemanticEntry& now = *change.now;
    if (reader_ && now.owner && *now.owner != *reader_) continue;
    const ListingKey key{now.ingestion, reader_.has_value() && !now.owner, now.order};
    if (last && ListingBefore()(*last, key)) continue;
    add(store, now);
  }
  if (cut_short_ && window_.size() < within_) return false;
  while (window_.size() > within_) {
    remove(window_.rbegin()->second);
    cut_short_ = true;
  }
  position_ = changes.position;
  resift(preference_lines_, preference_changes_, kept_preferences_);
  resift(fact_lines_, fact_changes_, kept_facts_);
  return true;
}

void ContextWindow::add(Storage& store, SemanticEntry entry) {
  const SharedRecord& record = entry.record;
  const ListingKey key{entry.ingestion, reader_.has_value() && !entry.owner, entry.order};
  Member member{key, std::nullopt, false};
  const bool fact = std::holds_alternative<content::Fact>(record->content);
  if (fact || std::holds_alternative<content::Preference>(record->content)) {
    // Facts say "User" for whoever stated them, shown under their owner's
    // name; a name that cannot be read leaves the placeholder.
    if (const auto& owner = record->source.identity_id; owner && !names_.contains(*owner))
      names_.emplace(*owner, name_of(store.get_person(*owner)));
    ContextSection profile, facts;
    add_semantic_items({&record, 1}, profile, facts, names_, reader_);
    auto& items = fact ? facts.items : profile.items;
    if (!items.empty()) {
      const DisplayKey shown{score_key(record->salience.base_score), key};
      std::string sift_key = context_line_key(items.front().line);
      (fact ? fact_lines_ : preference_lines_)
          .insert_or_assign(shown, Line{std::move(items.front()), std::move(sift_key), false});
      (fact ? fact_changes_ : preference_changes_).added.push_back(shown);
      member.shown = shown;
      member.fact = fact;
    }
  }
  window_.insert_or_assign(key, record->id);
  members_.insert_or_assign(record->id, member);
}

void ContextWindow::remove(const Uuid& id) {
  auto it = members_.find(id);
  if (it == members_.end()) return;
  window_.erase(it->second.key);
  if (const auto& shown = it->second.shown) {
    Lines& lines = it->second.fact ? fact_lines_ : preference_lines_;
    SectionChanges& changes = it->second.fact ? fact_changes_ : preference_changes_;
    if (auto line = lines.find(*shown); line != lines.end()) {
      changes.line_removed = true;
      if (!changes.first_removed || DisplayBefore()(*shown, *changes.first_removed))
        changes.first_removed = *shown;
      if (line->second.kept) changes.kept_line_removed = true;
      lines.erase(line);
    }
  }
  members_.erase(it);
}

void ContextWindow::sift(Lines& lines, std::vector<ContextItem>& kept,
                         const std::optional<DisplayKey>& from) {
  kept.clear();
  LineSifter sifter;
  for (auto& [key, line] : lines) {
    if (from && DisplayBefore()(key, *from) && !line.kept) {
      sifter.skip(line.item);
      continue;
    }
    const size_t before = kept.size();
    sifter.add(line.item, line.sift_key, kept);
    line.kept = kept.size() > before;
  }
}

void ContextWindow::resift(Lines& lines, const SectionChanges& changes, std::vector<ContextItem>& kept) {
  if (!changes.line_removed && changes.added.empty()) return;
  // A line is skipped exactly when its key equals or nearly duplicates the
  // key of a line kept above it (see LineSifter); a skipped line changes
  // nothing but the room of the next kept one.
  bool repeats = !changes.kept_line_removed;
  for (const DisplayKey& added : changes.added) {
    if (!repeats) break;
    auto line = lines.find(added);
    if (line == lines.end()) continue;  // added, then pushed out of the window again
    const std::string& key = line->second.sift_key;
    bool found = false;
    for (auto it = lines.begin(); it != line && !found; ++it) {
      found = it->second.kept &&
              (it->second.sift_key == key || keys_near_duplicate(it->second.sift_key, key));
    }
    repeats = found;
  }
  if (!repeats) {
    // Lines above the first change decide as before.
    std::optional<DisplayKey> from = changes.first_removed;
    for (const DisplayKey& added : changes.added)
      if (!from || DisplayBefore()(added, *from)) from = added;
    sift(lines, kept, from);
    return;
  }
  // The kept set stands: only the rooms move.
  kept.clear();
  LineSifter rooms;
  for (const auto& [key, line] : lines) {
    if (line.kept) {
      rooms.keep(line.item, kept);
    } else {
      rooms.skip(line.item);
    }
  }
}

}  // namespace nerivo
