/*
 * Keeps a PostgreSQL full-text index and searches it. A document is indexed by calling
 * nerivo_fts_index with its token count and its space-joined tokens, and a length of -1 removes
 * it. A search parses a match string of quoted phrases joined by OR and tokenizes each phrase. It
 * then builds one SQL statement that finds where each phrase occurs in fts_tokens and ranks
 * memories with a BM25-style score, using k1 1.2 and b 0.75, from fts_totals and fts_docs.
 */
#include "core/storage/postgres/pg_full_text.h"

#include <limits>

#include "core/model/memory_json.h"
#include "core/storage/full_text.h"

namespace nerivo::pg {
namespace {

// One quoted phrase of a match string; prefix is set when a '*' follows its closing quote.
struct Phrase {
  std::string text;
  bool prefix = false;
};

// `"a" OR "b"* OR ...`; FTS5 writes a quote inside a string as two, which
// fts_match_text never needs but is read here all the same.
Result<std::vector<Phrase>> parse_match(std::string_view match) {
  // For `"a b" OR "c"*` this yields {"a b", no prefix} and {"c", prefix}. An empty match yields no
  // phrases, and any other shape is Invalid input.
  std::vector<Phrase> out;
  size_t pos = 0;
  auto invalid = [&] { return fail(CoreError::invalid_input("unsupported full-text query: " + std::string(match))); };
  while (pos < match.size()) {
    // The separator is required only between phrases, so a leading " OR " fails the quote check
    // below.
    if (!out.empty()) {
      if (match.substr(pos, 4) != " OR ") return invalid();
      pos += 4;
    }
    if (pos >= match.size() || match[pos] != '"') return invalid();
    Phrase phrase;
    ++pos;
    for (;;) {
      if (pos >= match.size()) return invalid();
      if (match[pos] == '"') {
        if (pos + 1 < match.size() && match[pos + 1] == '"') {
          phrase.text += '"';
          pos += 2;
          continue;
        }
        ++pos;
        break;
      }
      phrase.text += match[pos++];
    }
    if (pos < match.size() && match[pos] == '*') {
      phrase.prefix = true;
      ++pos;
    }
    out.push_back(std::move(phrase));
  }
  return out;
}

// {"a", "b"} becomes "a b"; an empty list becomes an empty string.
std::string joined(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& t : tokens) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

// nerivo_fts_index (the schema's): forgets the memory's entry, then indexes
// its tokens unless the length is -1.
constexpr const char* kSqlIndex = "SELECT nerivo_fts_index($1, $2, $3)";

}  // namespace

std::string document_text(std::string_view content_json) {
  auto content = decode_content_json(content_json);
  // Content that does not decode as JSON is indexed as its raw text, segmented.
  return content ? indexed_text(*content) : segment_cjk(content_json);
}

Status remove_document(Connection& conn, std::string_view memory_id) {
  // A length of -1 makes the function only forget the entry; the empty text is not indexed.
  auto removed = conn.run(kSqlIndex, Params().text(memory_id).int32(-1).text(""));
  if (!removed) return fail(removed.error());
  return {};
}

Result<DocumentTokens> document_tokens(std::string_view text) {
  auto tokens = fts_tokens(text, FtsTokenize::Document);
  if (!tokens) return fail(tokens.error());
  // The count is sent as an int4 parameter, so it must fit in int32.
  if (tokens->size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return fail(CoreError::invalid_input("text too long to index"));
  return DocumentTokens{static_cast<int32_t>(tokens->size()), joined(*tokens)};
}

Result<IndexStep> index_document_step(std::string_view memory_id, std::string_view text) {
  auto tokens = document_tokens(text);
  if (!tokens) return fail(tokens.error());
  // Returned as a step so that a caller can send the index call with other statements instead of
  // running it alone.
  return IndexStep{kSqlIndex, std::move(Params().text(memory_id).int32(tokens->length).text(tokens->joined))};
}

Status index_document(Connection& conn, std::string_view memory_id, std::string_view text) {
  auto step = index_document_step(memory_id, text);
  if (!step) return fail(step.error());
  auto added = conn.run(step->sql, step->params);
  if (!added) return fail(added.error());
  return {};
}

Result<std::vector<FullTextHit>> search_full_text(Connection& conn, std::string_view match, uint64_t limit) {
  auto phrases = parse_match(match);
  if (!phrases) return fail(phrases.error());
  std::vector<FullTextHit> hits;
  // An empty query or a zero limit returns no hits without a round trip.
  if (phrases->empty() || limit == 0) return hits;

  // Each phrase's instances: one row per position where its tokens follow
  // one another (the last one only begun, for a prefix).
  Params params;
  int next = 0;
  // Binds the token and returns its placeholder, numbered from $1 in binding order; the limit
  // takes the number after the last token.
  auto param = [&](std::string_view token) {
    params.text(token);
    return "$" + std::to_string(++next);
  };
  std::string instances;
  const size_t n = phrases->size();
  for (size_t i = 0; i < n; ++i) {
    const Phrase& phrase = (*phrases)[i];
    auto tokens = fts_tokens(phrase.text, phrase.prefix ? FtsTokenize::QueryPrefix : FtsTokenize::Query);
    if (!tokens) return fail(tokens.error());
    if (!instances.empty()) instances += " UNION ALL ";
    const std::string p = std::to_string(i);
    // A branch that returns no rows keeps the UNION ALL well formed and the phrase numbering
    // aligned.
    if (tokens->empty()) {
      // Nothing to find: the phrase matches no document.
      instances += "SELECT " + p + ", NULL::bigint WHERE false";
      continue;
    }
    std::string from = "fts_tokens a0";
    std::string where;
    // For the tokens "x y" this gives `fts_tokens a0 JOIN fts_tokens a1 ON a1.doc = a0.doc AND
    // a1.pos = a0.pos + 1 AND a1.token = $2 WHERE a0.token = $1`, which matches consecutive
    // positions.
    for (size_t k = 0; k < tokens->size(); ++k) {
      const std::string a = "a" + std::to_string(k);
      // Only a prefix phrase's last token is matched with starts_with; every other token must
      // match exactly.
      const bool last_prefix = phrase.prefix && k + 1 == tokens->size();
      const std::string test = last_prefix ? "starts_with(" + a + ".token, " + param((*tokens)[k]) + ")"
                                           : a + ".token = " + param((*tokens)[k]);
      if (k == 0) {
        where = test;
      } else {
        from += " JOIN fts_tokens " + a + " ON " + a + ".doc = a0.doc AND " + a + ".pos = a0.pos + " +
                std::to_string(k) + " AND " + test;
      }
    }
    instances += "SELECT " + p + ", a0.doc FROM " + from + " WHERE " + where;
  }

  // The arithmetic follows nerivo_bm25's step by step, in double precision,
  // so that the scores agree to the last few bits.
  std::string hit_counts, idfs, idf_sum = "0::float8", freqs, score = "0::float8";
  for (size_t i = 0; i < n; ++i) {
    const std::string s = std::to_string(i);
    if (i > 0) {
      hit_counts += ", ";
      idfs += ", ";
      freqs += ", ";
    }
    // h counts the documents that hold a phrase, and f counts a phrase's instances in each
    // document.
    hit_counts += "count(DISTINCT doc) FILTER (WHERE phrase = " + s + ")::float8 AS h" + s;
    // Clamping the idf to at least 1e-6 keeps a phrase found in most documents from scoring
    // negatively and keeps the idf sum, which is a divisor, above zero.
    idfs += "CASE WHEN x" + s + " > 1e-6::float8 THEN x" + s + " ELSE 1e-6::float8 END AS i" + s;
    freqs += "count(*) FILTER (WHERE phrase = " + s + ")::float8 AS f" + s;
    idf_sum += " + i" + s;
    score += " + i" + s + " * (f" + s + " * (1.2::float8 + 1::float8)) / (f" + s + " + k.norm)";
  }
  std::string raw_idfs;
  for (size_t i = 0; i < n; ++i) {
    const std::string s = std::to_string(i);
    if (i > 0) raw_idfs += ", ";
    // With docs 10 and h 2, the idf is ln(8.5 / 2.5) = ln(3.4), about 1.22.
    raw_idfs += "ln((t.docs - h" + s + " + 0.5::float8) / (h" + s + " + 0.5::float8)) AS x" + s;
  }
  const std::string limit_param = "$" + std::to_string(next + 1);
  // The limit is bound as a signed int8, so it is capped at the int64 maximum.
  params.int64(static_cast<int64_t>(std::min<uint64_t>(limit, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))));

  // The score is divided by the idf sum and capped at 1 by LEAST. With one phrase found once in a
  // document of average length, norm is 1.2 and the term is i * 2.2 / 2.2 = i, so the share is 1.
  // avgdl falls back to 1 when there are no documents or tokens, and ties go to the higher seq.
  const std::string sql =
      "WITH inst(phrase, doc) AS (" + instances + "), "
      "t AS (SELECT docs::float8 AS docs, CASE WHEN docs > 0 AND tokens > 0 "
      "THEN tokens::float8 / docs::float8 ELSE 1::float8 END AS avgdl FROM fts_totals WHERE id = 1), "
      "h AS (SELECT " + hit_counts + " FROM inst), "
      "w AS (SELECT " + idfs + " FROM (SELECT " + raw_idfs + " FROM t, h) r), "
      "f AS (SELECT doc, " + freqs + " FROM inst GROUP BY doc), "
      "s AS (SELECT d.memory_id, d.seq, (" + score + ") / (" + idf_sum + ") AS share "
      "FROM f JOIN fts_docs d ON d.seq = f.doc CROSS JOIN w CROSS JOIN t "
      "CROSS JOIN LATERAL (SELECT 1.2::float8 * (1::float8 - 0.75::float8 + "
      "0.75::float8 * d.length::float8 / t.avgdl) AS norm) k) "
      "SELECT memory_id, LEAST(share, 1::float8) AS score FROM s "
      "ORDER BY score DESC, seq DESC LIMIT " + limit_param;

  // run_once is used because the SQL text changes with the number of phrases and tokens.
  auto rows = conn.run_once(sql, params);
  if (!rows) return fail(rows.error());
  hits.reserve(static_cast<size_t>(rows->count()));
  for (int r = 0; r < rows->count(); ++r) {
    auto id = rows->text(r, 0);
    if (!id) return fail(id.error());
    auto value = rows->float8(r, 1);
    if (!value) return fail(value.error());
    hits.push_back({std::move(*id), *value});
  }
  return hits;
}

}  // namespace nerivo::pg
