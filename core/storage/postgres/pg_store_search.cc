// The PostgreSQL store's look-ups by text: facts and preferences by entity,
// retrieval's expansion read, keyword and full-text search, and the
// metadata filters.
//
// LIKE here means what it means on SQLite: '%' and '_' are the only
// wildcards (a backslash is an ordinary character, so it is escaped for
// PostgreSQL, whose LIKE takes it as the escape), and only ASCII letters are
// folded (lower() under COLLATE "C" folds ASCII alone). Rows found in SQL are
// tested again with SQLite's own LIKE (sqlite3_strlike) where the caller
// needs to know which pattern matched.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "core/model/memory_json.h"
#include "core/model/people_json.h"
#include "core/storage/full_text.h"
#include "core/storage/postgres/pg_full_text.h"
#include "core/storage/postgres/pg_store.h"
#include "core/storage/sqlite_store_impl.h"
#include "core/util/text.h"
#include "core/util/try.h"

namespace nerivo::pg {
namespace {

// SQLite's default SQLITE_LIMIT_LIKE_PATTERN_LENGTH: patterns are cut to it
// on both backends, so both find the same rows.
constexpr size_t kLikePatternMax = 50000;

// SQLite's LIKE reads its pattern as a C string: a NUL ends it. PostgreSQL
// text cannot hold one, so the pattern is cut there, which matches alike.
std::string like_pattern(std::string_view term) {
  std::string pattern = sqlite::like_pattern(term, kLikePatternMax);
  if (const size_t nul = pattern.find('\0'); nul != std::string::npos) pattern.resize(nul);
  return pattern;
}

// A SQLite LIKE pattern as a PostgreSQL one with the default escape.
std::string pg_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (char c : pattern) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// `patterns` as one jsonb parameter for `LIKE ANY (SELECT lower(p) FROM
// jsonb_array_elements_text(...))`.
std::string pattern_list(const std::vector<std::string>& patterns) {
  std::vector<std::string> escaped;
  escaped.reserve(patterns.size());
  for (const std::string& p : patterns) escaped.push_back(pg_pattern(p));
  return encode_string_list_json(escaped);
}

#define NERIVO_ANY_PATTERN(n) "ANY (SELECT lower(p COLLATE \"C\") FROM jsonb_array_elements_text(" n "::jsonb) AS a(p))"

std::vector<std::string> like_patterns(std::span<const std::string> terms) {
  std::vector<std::string> out;
  out.reserve(terms.size());
  for (const std::string& t : terms) out.push_back(like_pattern(t));
  return out;
}

}  // namespace

// ---- Facts and preferences ----


Result<RecordList> PostgresStore::find_facts_by_entities(std::span<const std::string> terms) {
  RecordList out;
  if (terms.empty()) return out;
  static const std::string sql = std::string(kSelectRecord) +
                                 " WHERE tier = 'semantic' AND (lower(fact_subject) LIKE " NERIVO_ANY_PATTERN("$1") " OR "
                                 "lower(fact_object) LIKE " NERIVO_ANY_PATTERN("$1") ") "
                                 "ORDER BY created_at DESC NULLS LAST, fact_subject DESC NULLS LAST, fact_object DESC NULLS LAST, pref_key DESC NULLS LAST, rowid DESC";
  const std::string list = pattern_list(like_patterns(terms));
  Status st = read([&](Connection& conn) -> Status {
    NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run(sql, Params().text(list)));
    NERIVO_ASSIGN_OR_RETURN(out, read_records(rows));
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<StoredFact>> PostgresStore::find_current_facts(std::span<const FactKey> keys,
                                                                 std::optional<Uuid> owner) {
  std::vector<StoredFact> out;
  if (keys.empty()) return out;
  // fact_subject holds the subject in full Unicode lower case; the predicate
  // has no column, so it is compared here, on the few current rows.
  std::vector<std::pair<std::string, std::string>> folded;
  std::vector<std::string> subjects;
  for (const FactKey& key : keys) {
    folded.emplace_back(to_lower(key.subject), to_lower(key.predicate));
    if (std::ranges::find(subjects, folded.back().first) == subjects.end()) subjects.push_back(folded.back().first);
  }
  Params params;
  params.text(encode_string_list_json(subjects));
  if (owner) {
    params.text(owner->to_string());
  } else {
    params.null(Type::Text);
  }
  Status st = read([&](Connection& conn) -> Status {
    out.clear();
    NERIVO_ASSIGN_OR_RETURN(
        auto rows, conn.run("SELECT id, content_json, salience_json, source_identity_id FROM memories "
                            "WHERE fact_subject IN (SELECT jsonb_array_elements_text($1::jsonb)) "
                            // Spelled out rather than IS NOT DISTINCT FROM, which no
                            // index serves: planned for the owner at hand, one side
                            // folds away and the owner's index answers.
                            "AND (source_identity_id = $2 OR ($2::text IS NULL AND source_identity_id IS NULL)) "
                            "AND tier = 'semantic' "
                            "AND NOT EXISTS (SELECT 1 FROM links WHERE links.target_id = memories.id "
                            "AND links.relation = 'supersedes') ORDER BY created_at DESC NULLS LAST, rowid DESC",
                            params));
    for (int r = 0; r < rows.count(); ++r) {
      auto id = Uuid::parse(rows.raw(r, 0));
      if (!id) return storage_error("bad memory id in the facts table");
      auto content = decode_content_json(rows.raw(r, 1));
      if (!content) return fail(content.error());
      auto* fact = std::get_if<content::Fact>(&*content);
      if (fact == nullptr) continue;
      const std::pair<std::string, std::string> key{to_lower(fact->subject), to_lower(fact->predicate)};
      if (std::ranges::find(folded, key) == folded.end()) continue;
      auto salience = decode_salience_json(rows.raw(r, 2));
      if (!salience) return fail(salience.error());
      std::optional<Uuid> stored_owner = rows.is_null(r, 3) ? std::nullopt : Uuid::parse(rows.raw(r, 3));
      out.push_back(StoredFact{*id, std::move(*fact), *salience, false, stored_owner});
    }
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}


// With a filter, the rows whose look-up columns match in SQL (lower() on
// both sides folds ASCII alone under COLLATE "C", as SQLite's LIKE does):
// only those rows' content crosses the wire.
Status PostgresStore::walk_semantic_rows(const SemanticFilter* filter,
                                         const std::function<Status(const SemanticRow&)>& visit) {
  constexpr const char* kOrder =
      " ORDER BY created_at DESC NULLS LAST, fact_subject DESC NULLS LAST, fact_object DESC NULLS LAST, "
      "pref_key DESC NULLS LAST, rowid DESC";
  static const std::string whole =
      std::string("SELECT fact_subject, fact_object, pref_key, content_json FROM memories WHERE tier = 'semantic'") +
      kOrder;
  static const std::string filtered =
      std::string("SELECT fact_subject, fact_object, pref_key, content_json FROM memories "
                  "WHERE tier = 'semantic' AND (lower(fact_subject) LIKE " NERIVO_ANY_PATTERN("$1") " OR "
                  "lower(fact_object) LIKE " NERIVO_ANY_PATTERN("$1") " OR lower(pref_key) LIKE lower($2 COLLATE \"C\"))") +
      kOrder;
  std::optional<Rows> rows;
  Status st = read([&](Connection& conn) -> Status {
    if (filter == nullptr) {
      NERIVO_ASSIGN_OR_RETURN(auto got, conn.run(whole));
      rows.emplace(std::move(got));
      return {};
    }
    // PostgreSQL text cannot hold a NUL; SQLite's LIKE stops at one anyway.
    auto cut = [](std::string_view pattern) { return pattern.substr(0, pattern.find('\0')); };
    std::vector<std::string> patterns;
    for (const std::string& p : filter->fact_patterns) patterns.emplace_back(cut(p));
    NERIVO_ASSIGN_OR_RETURN(auto got, conn.run(filtered, Params().text(pattern_list(patterns))
                                                          .text(pg_pattern(cut(filter->preference_pattern)))));
    rows.emplace(std::move(got));
    return {};
  });
  if (!st) return fail(st.error());
  // Visited once read whole: a visitor's failure must not look like a lost
  // connection to be retried.
  for (int r = 0; r < rows->count(); ++r) {
    auto text = [&](int c) {
      return rows->is_null(r, c) ? std::nullopt : std::optional<std::string_view>(rows->raw(r, c));
    };
    NERIVO_RETURN_IF_ERROR(visit(SemanticRow{text(0), text(1), text(2), text(3)}));
  }
  return {};
}

// ---- Keyword and full-text search ----

namespace {

Result<std::vector<std::pair<Uuid, std::string>>> keyword_search(PostgresStore& store,
                                                                 std::span<const std::string> terms,
                                                                 uint64_t limit, const Uuid* person) {
  std::vector<std::pair<Uuid, std::string>> out;
  if (terms.empty() || limit == 0) return out;
  std::vector<std::string> patterns = like_patterns(terms);
  const std::string list = pattern_list(patterns);
  Status st = store.read([&](Connection& conn) -> Status {
    out.clear();
    Params params;
    params.text(tier_text(MemoryTier::Episodic)).text(list).int64(limit_param(limit));
    if (person != nullptr) params.text(person->to_string());
    NERIVO_ASSIGN_OR_RETURN(
        auto rows,
        conn.run(person != nullptr
                     ? "SELECT id, content_json FROM memories WHERE tier = $1 AND "
                       "(source_identity_id = $4 OR source_identity_id IS NULL) AND "
                       "lower(content_json) LIKE " NERIVO_ANY_PATTERN("$2") " "
                       "ORDER BY created_at DESC NULLS LAST, fact_subject DESC NULLS LAST, fact_object DESC NULLS LAST, pref_key DESC NULLS LAST, rowid DESC LIMIT $3"
                     : "SELECT id, content_json FROM memories WHERE tier = $1 AND "
                       "lower(content_json) LIKE " NERIVO_ANY_PATTERN("$2") " "
                       "ORDER BY created_at DESC NULLS LAST, fact_subject DESC NULLS LAST, fact_object DESC NULLS LAST, pref_key DESC NULLS LAST, rowid DESC LIMIT $3",
                 params));
    for (int r = 0; r < rows.count(); ++r)
      if (auto id = Uuid::parse(rows.raw(r, 0))) out.emplace_back(*id, std::string(rows.raw(r, 1)));
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace

Result<std::vector<std::pair<Uuid, std::string>>> PostgresStore::search_keywords(std::span<const std::string> terms,
                                                                                 uint64_t limit) {
  return keyword_search(*this, terms, limit, nullptr);
}

Result<std::vector<std::pair<Uuid, std::string>>> PostgresStore::search_keywords_visible(
    std::span<const std::string> terms, uint64_t limit, const Uuid& person) {
  return keyword_search(*this, terms, limit, &person);
}


Result<std::vector<std::pair<Uuid, double>>> PostgresStore::search_full_text(std::string_view query, uint64_t limit,
                                                                            std::span<const std::string> left_out) {
  std::vector<std::pair<Uuid, double>> out;
  const std::string match = fts_match_text(query, left_out);
  if (match.empty() || limit == 0) return out;
  Status st = read([&](Connection& conn) -> Status {
    out.clear();
    NERIVO_ASSIGN_OR_RETURN(auto hits, pg::search_full_text(conn, match, limit));
    for (const FullTextHit& hit : hits)
      if (auto id = Uuid::parse(hit.memory_id)) out.emplace_back(*id, std::isnan(hit.score) ? 0.0 : hit.score);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

// ---- Metadata ----

Result<std::vector<Uuid>> PostgresStore::ids_matching_metadata(const MetadataFilter& filter,
                                                               std::optional<MemoryTier> tier,
                                                               std::optional<std::string_view> channel,
                                                               uint64_t limit) {
  std::vector<Uuid> ids;
  if (filter.empty() || limit == 0) return ids;
  std::string sql = "SELECT m.id FROM memory_metadata AS c0 JOIN memories AS m ON m.id = c0.memory_id WHERE ";
  Params params;
  int parameter = 0;
  auto next = [&] { return "$" + std::to_string(++parameter); };
  auto values = [&](const MetadataCondition& condition) {
    std::string list = "(";
    for (size_t v = 0; v < condition.any_of.size(); ++v) {
      const MetadataValue& value = condition.any_of[v];
      if (v) list += ", ";
      // Numbers compare as numbers whatever their type (1 = 1.0), text only
      // with text, as SQLite's untyped column does.
      if (const auto* text = std::get_if<std::string>(&value)) {
        params.text(*text);
        list += "to_jsonb(" + next() + "::text)";
      } else if (const auto* integer = std::get_if<int64_t>(&value)) {
        params.int64(*integer);
        list += "to_jsonb(" + next() + "::bigint)";
      } else {
        const double d = std::get<double>(value);
        if (!std::isfinite(d)) {
          list += "NULL";  // no stored JSON number equals it
          continue;
        }
        params.float8(d);
        list += "to_jsonb(" + next() + "::float8)";
      }
    }
    return list + ")";
  };
  for (size_t c = 0; c < filter.size(); ++c) {
    if (filter[c].any_of.empty()) return ids;  // nothing can equal none of no values
    params.text(filter[c].key);
    const std::string key = next();
    const std::string in = values(filter[c]);
    if (c == 0) {
      sql += "c0.key = " + key + " AND c0.value IN " + in;
    } else {
      sql += " AND m.id IN (SELECT memory_id FROM memory_metadata WHERE key = " + key + " AND value IN " + in + ")";
    }
  }
  if (tier) {
    params.text(tier_text(*tier));
    sql += " AND m.tier = " + next();
  }
  if (channel) {
    params.text(*channel);
    sql += " AND m.source_channel = " + next();
  }
  params.int64(limit_param(limit));
  sql += " ORDER BY m.created_at DESC NULLS LAST, m.rowid DESC LIMIT " + next();
  Status st = read([&](Connection& conn) -> Status {
    ids.clear();
    NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run_once(sql, params));
    for (int r = 0; r < rows.count(); ++r) {
      auto id = Uuid::parse(rows.raw(r, 0));
      if (!id) return storage_error("invalid id in the memories table");
      ids.push_back(*id);
    }
    return {};
  });
  if (!st) return fail(st.error());
  return ids;
}

#undef NERIVO_ANY_PATTERN

}  // namespace nerivo::pg
