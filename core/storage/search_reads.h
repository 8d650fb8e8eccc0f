// Search reads: what retrieval and ingest's superseding read through words:
// facts by entity, preferences by key, keywords, ranked full-text search,
// the semantic tier's walk, Supersedes links, and the rows and change log of
// the full-text index for the copy retrieval keeps in memory.
//
// Follows the common contract of storage.h: Storage errors (a row that does
// not decode fails the whole call); a missing row is an empty list; safe
// from several threads. Terms are matched case-insensitively as substrings
// (see like_pattern).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/memory_record.h"
#include "core/storage/memory_rows.h"
#include "core/util/error.h"

namespace nerivo {

class FtsTokenizer;  // full_text.h

// A fact's subject and predicate, which what it states replaces.
struct FactKey {
  std::string subject, predicate;
};

// A Semantic fact as superseding reads it: what it states and its salience.
struct StoredFact {
  Uuid id;
  content::Fact fact;
  Salience salience;
  bool superseded = false;  // some stored fact already supersedes it
  std::optional<Uuid> owner;  // the person in its source; none: shared
};

class SearchReads {
 public:
  // The Semantic facts whose subject or object contains any of `terms`,
  // newest first, each once.
  virtual Result<RecordList> find_facts_by_entities(std::span<const std::string> terms) = 0;
  // The facts a new statement of `keys` by `owner` (none: shared) would
  // supersede: Semantic facts of that owner whose subject and predicate equal
  // one key's (full Unicode lower case on both sides) and that no fact
  // supersedes yet, newest first, reading only their content and salience
  // columns. A row that does not decode fails all.
  virtual Result<std::vector<StoredFact>> find_current_facts(
      std::span<const FactKey> keys, std::optional<Uuid> owner) = 0;

  // (id, content text) of at most `limit` episodes whose content contains
  // any of `terms`, newest first; an empty `terms` or a zero limit finds
  // nothing. Reads every time (retrieval keeps its answers: keyword_cache.h).
  virtual Result<std::vector<std::pair<Uuid, std::string>>> search_keywords(
      std::span<const std::string> terms, uint64_t limit) = 0;
  // search_keywords over the episodes `person` may see (see MemoryRows).
  virtual Result<std::vector<std::pair<Uuid, std::string>>> search_keywords_visible(
      std::span<const std::string> terms, uint64_t limit, const Uuid& person) = 0;

  // The `limit` memories that best match the content words of `query`
  // (see fts_match_text; the words of `left_out` are not searched for), any
  // tier and any privacy, best first, each with its BM25 share in [0, 1]
  // (see nerivo_bm25).
  virtual Result<std::vector<std::pair<Uuid, double>>> search_full_text(
      std::string_view query, uint64_t limit, std::span<const std::string> left_out) = 0;

  // (old, newer) for every Supersedes link from a newer statement to one of
  // `ids`, in no particular order.
  virtual Result<std::vector<std::pair<Uuid, Uuid>>> superseded_among(std::span<const Uuid> ids) = 0;
  // Every Supersedes link as (old, newer), grouped by old; one old
  // statement's links in the order they were made where the store keeps
  // that order (SQLite), else by the newer one's id. For retrieval's copy
  // (see core/retrieval/read_caches.h): few links are Supersedes ones.
  virtual Result<std::vector<std::pair<Uuid, Uuid>>> supersedes_links() = 0;

  // ---- Walking the semantic tier ----
  //
  // For retrieval's expansion (see core/retrieval/expansion_reads.h), which
  // keeps its own copy of what it reads: the semantic tier's look-up columns
  // and content, in the order of the fact and preference look-ups (newest
  // first; ties as find_facts_by_entities breaks them).
  struct SemanticRow {
    // nullopt: NULL or a blob, which no pattern matches.
    std::optional<std::string_view> subject, object, pref_key;
    std::optional<std::string_view> content_json;  // nullopt: not text
  };
  // Which rows a walk may leave out: every row whose subject or object
  // matches one of `fact_patterns`, or whose pref_key matches
  // `preference_pattern`, is visited (see like_match.h); others may be.
  struct SemanticFilter {
    std::span<const std::string> fact_patterns;
    std::string_view preference_pattern;
  };
  // Calls `visit` on every semantic row in walk order (those `filter` lets
  // through, when given); a failure of `visit` ends the walk with it. The
  // views are valid during the call only. `visit` must not call the store.
  virtual Status walk_semantic_rows(const SemanticFilter* filter,
                                    const std::function<Status(const SemanticRow&)>& visit) = 0;

  // ---- Following the full-text index ----
  //
  // For a copy of the full-text index kept in memory (see TextIndex): the
  // index's rows, and a log of the memories whose indexed text changed,
  // written by the database itself whoever writes, numbered in commit order.
  struct TextRow {
    std::optional<Uuid> id;  // none: a row whose id names no memory
    std::optional<std::string> text;  // none: no longer stored
    // Where the row stands among equal scores: the larger first, as the
    // store's own search breaks its ties (the SQLite store: the rowid).
    int64_t order = 0;
  };
  struct TextRows {
    uint64_t position = 0;  // the newest log entry read
    // False when the log no longer reaches back to the position asked for:
    // the caller must read every row again.
    bool complete = true;
    std::vector<TextRow> rows;
  };
  // The log's newest entry: it moves with every change of the index.
  virtual Result<uint64_t> full_text_log_position() = 0;
  // Every row of the index, as indexed, and the log's
  // position, read in one transaction.
  virtual Result<TextRows> full_text_rows() = 0;
  // The memories logged after `position`, each once, in the order of its
  // newest entry (the order they were last indexed in), with its text as
  // indexed now.
  virtual Result<TextRows> full_text_changes_since(uint64_t position) = 0;
  // The index's tokenizer; nullptr when it cannot be had. Never fails.
  virtual std::shared_ptr<FtsTokenizer> full_text_tokenizer() = 0;

 protected:
  ~SearchReads() = default;
};

}  // namespace nerivo
