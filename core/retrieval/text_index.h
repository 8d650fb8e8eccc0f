// Retrieval's copy of the full-text index, kept in memory: the same rows,
// cut by the index's own tokenizer, ranked by the same BM25 share
// (full_text.h), so that a search returns what the store's full-text search
// returns, in the same order, without an FTS5 query per call.
//
// It follows the store through the file's text change log: our own writes
// and other processes' alike are read back from it when its position moved,
// and the whole index is read again when the log no longer reaches back far
// enough. Removed rows are left in the postings, marked, until
// they outnumber the live ones.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/storage/full_text.h"
#include "core/storage/search_reads.h"
#include "core/util/error.h"
#include "core/util/uuid.h"

namespace nerivo {

class TextIndex {
 public:
  TextIndex() = default;
  TextIndex(const TextIndex&) = delete;
  TextIndex& operator=(const TextIndex&) = delete;

  // Brings the copy up to date with `store`: nothing to do when the text
  // log's position did not move since the last call. The first call reads
  // the whole index. An error leaves the copy to be read again whole.
  Status sync(SearchReads& store);

  // search_full_text(query, limit, left_out) answered from the copy: the
  // same ids, scores and order. nullopt before a successful sync, or when a
  // word of the query is not one token to the tokenizer (an FTS5 phrase,
  // which the copy does not match): ask the store then.
  std::optional<std::vector<std::pair<Uuid, double>>> search(std::string_view query, uint64_t limit,
                                                            std::span<const std::string> left_out);

  // search() among the rows of `ids` alone, for a caller that may see only
  // those: each row scores as in search() (the statistics stay the whole
  // index's), so the result is the same as search()'s list kept to `ids`,
  // but read from those rows and not cut short by the rows of others.
  // nullopt as search(), and also when a word is a prefix query.
  std::optional<std::vector<std::pair<Uuid, double>>> search_among(std::string_view query, uint64_t limit,
                                                                  std::span<const std::string> left_out,
                                                                  std::span<const Uuid> ids);

  // Rows held, and rows still in the postings though removed.
  uint64_t live_rows();
  uint64_t dead_rows();

 private:
  struct Row {
    Uuid id;
    int64_t order = 0;  // ties: the larger first (Storage::TextRow::order)
    uint32_t length = 0;
    bool live = true;
    bool named = true;  // false: its id is no memory's (counted, never returned)
    std::vector<std::pair<uint32_t, uint32_t>> terms;  // (term, instances)
  };
  struct Term {
    std::vector<std::pair<uint32_t, uint32_t>> postings;  // (row, instances), rows ascending
    uint32_t rows = 0;                                    // live rows holding it
  };

  void clear();
  // The term of each phrase, or every term a prefix phrase begins; false
  // when a phrase is not one token. Needs mu_.
  bool match_terms(std::span<const FtsTerm> phrases, std::vector<std::vector<uint32_t>>& matched);
  // search() when `among` is nullopt, else search_among() over it.
  std::optional<std::vector<std::pair<Uuid, double>>> search_in(std::string_view query, uint64_t limit,
                                                               std::span<const std::string> left_out,
                                                               std::optional<std::span<const Uuid>> among);
  // The best `limit` of `rows`, given each row's instances of every phrase
  // (frequency, row-major) and the live rows holding each phrase. Needs mu_.
  std::vector<std::pair<Uuid, double>> rank(std::span<const uint32_t> rows, std::span<const double> frequency,
                                            std::span<const int64_t> hits, uint64_t limit) const;
  bool add_row(const std::optional<Uuid>& id, std::string_view text, int64_t order);
  void remove_row(const Uuid& id);
  void compact();

  std::mutex mu_;
  std::shared_ptr<FtsTokenizer> tokenizer_;
  bool loaded_ = false;
  uint64_t position_ = 0;
  // Rows in the order they were read; a tie goes to the larger `order`.
  std::vector<Row> rows_;
  std::unordered_map<Uuid, uint32_t, UuidHash> row_of_;  // live rows
  std::map<std::string, uint32_t, std::less<>> term_ids_;  // ordered: prefixes are ranges
  std::vector<Term> terms_;
  uint64_t live_ = 0, dead_ = 0, total_length_ = 0;
  std::vector<std::string> scratch_;
  // Per row, its place among one search's matching rows (kNoPlace when it
  // has none); back to all kNoPlace after each search. An array rather than
  // a hash map: a common word's postings run to a good part of the store.
  static constexpr uint32_t kNoPlace = UINT32_MAX;
  std::vector<uint32_t> place_of_;
};

}  // namespace nerivo
