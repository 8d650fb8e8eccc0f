// Full-text search's two text forms, what the index holds for a memory and
// what a question asks of it, and the SQL functions that put them inside
// SQLite.
//
// The index is FTS5 with the `porter unicode61` tokenizer: words split at
// anything but letters and digits, case and diacritics folded, English
// endings stemmed ("lives" finds "live"). unicode61 keeps a run of Chinese or
// Japanese characters as one token, so such runs are cut into overlapping
// character bigrams on both sides ("我住在北京" → 我住 住在 在北 北京): a
// query then finds a word of any length inside a sentence without a word
// list, and a two-character word, the commonest length, is one token.
//
// Pure functions; the SQL functions may run on any connection and thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/memory_record.h"
#include "core/util/error.h"

namespace nerivo {

// Han, kana and Hangul letters: scripts written without spaces between words.
bool is_cjk(char32_t cp);

// `text` with every run of CJK letters replaced by its overlapping bigrams
// (a lone letter stays as it is), spaces around and between them; everything
// else as given.
std::string segment_cjk(std::string_view text);

// What the index holds for a content: its words (a fact's subject, predicate
// with '_' as a space and object; a preference's key and value; a
// relationship's relation; a pattern's trigger and actions; an event's
// title), segmented.
std::string indexed_text(const MemContent& content);

// One word of a question's full-text query: searched as a whole token, or
// as the start of one (prefix).
struct FtsTerm {
  std::string text;
  bool prefix = false;
};

// The content words of a question, in order, as fts_match_text chooses
// them (see there).
std::vector<FtsTerm> fts_query_terms(std::string_view query, std::span<const std::string> left_out = {});

// The FTS5 query of a question: the OR of its content words, each an FTS5
// string, so that no user text is read as query syntax. Words are cut as the
// tokenizer cuts them and lower-cased; English and Chinese stop words, Latin
// words of one character, repeats and the words of `left_out` (lower-cased
// whole words, e.g. the name of the person asked about, carried by its own
// signal) are dropped; CJK runs become their bigrams, those made only of
// function characters dropped. A word ending in "*" stays a prefix query.
// Empty when nothing is left to search for.
std::string fts_match_text(std::string_view query, std::span<const std::string> left_out = {});

// What the index holds for a stored content column: indexed_text of the
// decoded content, or the text itself, segmented, when it does not decode.
std::string fts_text_of_json(std::string_view json);

// The ranking of nerivo_bm25, shared by every reader of the index so that
// the same rows score the same to the last bit.
inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;
// The inverse document frequency of a term found in `hits` of `rows` rows,
// held above 0.
double fts_idf(int64_t rows, int64_t hits);
// BM25 of one row holding `frequency[i]` instances of term i (of weight
// idf[i]) in `length` tokens, divided by idf_sum and held at 1.
double bm25_share(std::span<const double> idf, double idf_sum, std::span<const double> frequency,
                  double length, double average_length);

// The index's own tokenizer (porter over unicode61), taken from FTS5 so that
// a copy of the index kept elsewhere cuts, folds and stems exactly as the
// index does. Calls are serialised: the stemmer keeps a buffer per instance.
class FtsTokenizer {
 public:
  // nullptr when `db` has no FTS5 or FTS5 refuses the tokenizer.
  static std::shared_ptr<FtsTokenizer> of(sqlite3* db);
  ~FtsTokenizer();
  FtsTokenizer(const FtsTokenizer&) = delete;
  FtsTokenizer& operator=(const FtsTokenizer&) = delete;

  // The tokens of `text` as the index stores them (query: false) or as a
  // query string reads them (query: true; prefix: a "*" follows it), each
  // cut at FTS5's longest token. False when the tokenizer fails.
  bool tokens(std::string_view text, bool query, bool prefix, std::vector<std::string>& out);

 private:
  FtsTokenizer() = default;
  std::mutex mu_;
  fts5_tokenizer api_{};
  Fts5Tokenizer* instance_ = nullptr;
};

// Makes two functions known to `db`; false (with the connection's error set)
// when SQLite refuses them:
// - nerivo_fts_text(content_json): indexed_text of the decoded content (the
//   text itself, segmented, when it does not decode); NULL for NULL. Used by
//   the triggers that keep the index.
// - nerivo_bm25(memories_fts): FTS5's BM25 of the row (k1 = 1.2, b = 0.75)
//   divided by the sum of the query terms' inverse document frequencies and
//   held at 1: a row holding every term once at the average length scores
//   1, one holding a rare term beats one holding a common one, and the
//   score means the same from one query or store to the next.
bool register_full_text_functions(sqlite3* db);

// The tokens the index's tokenizer (FTS5's `porter unicode61`, run through
// SQLite itself, so the cut cannot drift from the index's) makes of `text`:
// Document, as it indexes a row's content; Query, as it reads a quoted
// string of a query; QueryPrefix, the same string followed by "*". For
// stores that keep tokens outside SQLite.
enum class FtsTokenize { Document, Query, QueryPrefix };
Result<std::vector<std::string>> fts_tokens(std::string_view text, FtsTokenize mode);

}  // namespace nerivo
