// What get_context keeps between calls for one reader: a copy of the newest
// Semantic memories it considers (the window), its facts and preferences in
// the order their sections show them, each with its line, and those lines
// sifted of duplicates.
//
// Current while the freshness stamp it was brought up to date under stays
// the same. When it moved, the copy follows the store's Semantic log: it
// folds in the memories changed since and sifts the lines again, which costs
// the changes and the sift, not a read of the window. A change it cannot
// follow (the log trimmed past it, a window that must reach further back
// than it holds, a name it showed that changed) makes it read the window
// again. Either way it shows what a copy read from scratch would.
//
// Not thread-safe: one call uses it at a time (the engine hands it out).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/context/context_builder.h"
#include "core/context/context_lines.h"
#include "core/storage/freshness.h"
#include "core/storage/storage.h"

namespace nerivo {

class ContextWindow {
 public:
  // An empty copy that the first bring_up_to_date reads whole.
  ContextWindow(std::optional<Uuid> reader, uint64_t within);

  // Makes the copy current as of `stamp` (taken before the call): reads
  // what changed since it was last brought up to date, or everything.
  Status bring_up_to_date(Storage& store, const ChangeStamp& stamp);

  const std::optional<Uuid>& reader() const { return reader_; }
  // The lines of the User Profile and Known Facts sections, sifted, in
  // display order (see LineSifter).
  const std::vector<ContextItem>& preferences() const { return kept_preferences_; }
  const std::vector<ContextItem>& facts() const { return kept_facts_; }
  // People's names by id, as the lines show them; other sections' lines
  // may learn more (the copy watches every name it holds).
  OwnerNames& names() { return names_; }

  // Where a memory stands in the ingestion listing: earlier ones first.
  struct ListingKey {
    double ingestion = 0;  // not a number: last
    bool shared = false;   // in a person's listing, a row they do not own
    int64_t order = 0;
  };
  // Where a line stands in its section: higher scores first, a score that
  // is not a number last, equal ones in listing order.
  struct DisplayKey {
    float score = 0;
    ListingKey listing;
  };
  struct ListingBefore {
    bool operator()(const ListingKey& a, const ListingKey& b) const;
  };
  struct DisplayBefore {
    bool operator()(const DisplayKey& a, const DisplayKey& b) const;
  };

 private:
  struct Member {
    ListingKey key;
    // Its place among the shown lines, when it has one.
    std::optional<DisplayKey> shown;
    bool fact = false;
  };
  struct Line {
    ContextItem item;
    std::string sift_key;  // context_line_key(item.line)
    bool kept = false;     // at the last sift
  };
  using Lines = std::map<DisplayKey, Line, DisplayBefore>;
  // What a follow did to one section's lines since its last sift.
  struct SectionChanges {
    bool line_removed = false;
    bool kept_line_removed = false;
    std::vector<DisplayKey> added;
    std::optional<DisplayKey> first_removed;
  };

  Status read_whole(Storage& store);
  // Folds `changes` in; false when the copy cannot follow them.
  Result<bool> follow(Storage& store, const SemanticChanges& changes);
  // Adds a memory to the window and its line, when it has one, to its
  // section (learning its owner's name).
  void add(Storage& store, SemanticEntry entry);
  void remove(const Uuid& id);
  // Sifts every line of a section again.
  // `from`: lines above it are as the last sift left them, and keep its
  // decisions.
  static void sift(Lines& lines, std::vector<ContextItem>& kept,
                   const std::optional<DisplayKey>& from = std::nullopt);
  // After a follow: when no kept line left and every line added repeats a
  // line kept above it, the kept lines stay and only their rooms move;
  // otherwise the section is sifted again.
  static void resift(Lines& lines, const SectionChanges& changes, std::vector<ContextItem>& kept);

  const std::optional<Uuid> reader_;
  const uint64_t within_;
  bool read_ = false;  // false: never read, or reading failed half way
  std::optional<ChangeStamp> stamp_;
  uint64_t position_ = 0;  // of the Semantic log
  bool cut_short_ = false;  // the listing holds rows beyond the window

  std::map<ListingKey, Uuid, ListingBefore> window_;
  std::unordered_map<Uuid, Member, UuidHash> members_;
  Lines preference_lines_, fact_lines_;
  SectionChanges preference_changes_, fact_changes_;  // during a follow
  OwnerNames names_;
  std::vector<ContextItem> kept_preferences_, kept_facts_;
};

}  // namespace nerivo
