// Transfer: the whole store to a file and back, and its row counts.
//
// Follows the common contract of storage.h; safe from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/util/error.h"

namespace nerivo {

// Rows per table; memories per tier in MemoryTier's order.
struct StoreCounts {
  std::array<uint64_t, 5> memories_by_tier{};
  uint64_t people = 0, identities = 0, beliefs = 0, patterns = 0, links = 0;
};

class Transfer {
 public:
  // Every row of the memories, links, people, identities, beliefs and
  // patterns tables as JSON Lines, written to `path` (through a temporary
  // file renamed at the end, so a failure leaves no partial file at `path`);
  // returns the number of rows. Reads one snapshot.
  virtual Result<uint64_t> export_jsonl(std::string_view path) = 0;
  // Adds the rows of such a file, all or none (InvalidInput naming the line
  // for a file that is not one, a Storage error for a row the store refuses,
  // e.g. an id it already holds); returns the number of rows.
  virtual Result<uint64_t> import_jsonl(std::string_view path) = 0;
  // The rows of every table, read in one snapshot.
  virtual Result<StoreCounts> table_counts() = 0;

 protected:
  ~Transfer() = default;
};

}  // namespace nerivo
