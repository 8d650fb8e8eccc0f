// Full-text search on PostgreSQL that returns what the SQLite store's FTS5
// index returns: the same matches, in the same order, with the same scores.
//
// Tokens are cut here by the very tokenizer the SQLite index uses
// (fts_tokens) and stored one row per position; BM25 is computed in SQL as
// nerivo_bm25 computes it on SQLite (k1 1.2, b 0.75, FTS5's idf floored at
// 1e-6, the average length over every indexed document, the score divided
// by the sum of the terms' idf and held at 1). Equal scores fall back to the
// order documents were indexed in, newest first, as SQLite's rowid does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/postgres/pg_connection.h"
#include "core/util/error.h"

namespace nerivo::pg {

// What the index holds for a memory whose stored content is
// `content_json`, as the SQLite store's nerivo_fts_text makes it.
std::string document_text(std::string_view content_json);

// Indexes `text` for `memory_id`, replacing what it held for it. Run inside
// the write transaction that writes the memory, so that both land or none.
Status index_document(Connection& conn, std::string_view memory_id, std::string_view text);
// What nerivo_fts_index takes for `text`: how many tokens, and the tokens
// joined by spaces. Fails as the tokenizer does.
struct DocumentTokens {
  int32_t length = 0;
  std::string joined;
};
Result<DocumentTokens> document_tokens(std::string_view text);
// index_document as a statement to run later, in a pipeline with others:
// its SQL and parameters. Fails as the tokenizer does.
struct IndexStep {
  std::string_view sql;
  Params params;
};
Result<IndexStep> index_document_step(std::string_view memory_id, std::string_view text);
// Forgets `memory_id`; nothing when it was not indexed.
Status remove_document(Connection& conn, std::string_view memory_id);

struct FullTextHit {
  std::string memory_id;
  double score = 0;
};

// The best `limit` documents for a query in the form fts_match_text makes
// (quoted strings, each perhaps followed by "*", joined by " OR "). Any
// other form is invalid input; an empty query finds nothing.
Result<std::vector<FullTextHit>> search_full_text(Connection& conn, std::string_view match, uint64_t limit);

}  // namespace nerivo::pg
