// What get_context keeps between calls: one reader's fact and preference
// lines, read from the store in the order their sections show them, a page
// at a time, sifted of duplicates, as far as any block needed them so far,
// with how reading goes on. Valid while the store's semantic stamp stays
// the one it was read under (or, for a store that keeps none, its change
// stamp).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/context/context_builder.h"
#include "core/context/context_lines.h"
#include "core/storage/freshness.h"
#include "core/storage/storage.h"

namespace nerivo {

// The lines of one kind of Semantic memory among the newest that a block
// considers, in display order, without those its section would skip.
class SemanticLines {
 public:
  SemanticLines(ShownSemantic kind, std::optional<Uuid> reader);

  // Reads the next page and appends its lines that are kept to `kept`
  // (maybe none); looks up the names of owners met for the first time.
  // False once nothing is left, or when the read failed (`error` set).
  bool read_more(Storage& store, OwnerNames& names, std::optional<CoreError>& error);
  bool done() const { return done_; }

  std::vector<ContextItem> kept;

 private:
  SemanticPriorityPage page_;
  LineSifter sifter_;
  bool done_ = false;
};

struct CachedContextLines {
  CachedContextLines(std::optional<uint64_t> semantic, ChangeStamp stamp, std::optional<Uuid> reader)
      : semantic(semantic),
        stamp(stamp),
        reader(reader),
        preferences(ShownSemantic::Preferences, reader),
        facts(ShownSemantic::Facts, reader) {}

  // Whether what was read still holds, with `now` taken as these are.
  bool current(const std::optional<uint64_t>& semantic_now, const ChangeStamp& now) const {
    return semantic_now ? semantic == semantic_now : stamp == now;
  }

  std::optional<uint64_t> semantic;
  ChangeStamp stamp;
  std::optional<Uuid> reader;
  OwnerNames names;
  SemanticLines preferences;
  SemanticLines facts;
};

}  // namespace nerivo
