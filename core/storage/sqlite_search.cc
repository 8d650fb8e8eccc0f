// The store's word searches: facts and preferences through their lower-cased
// indexing columns, keywords in episodic content, and ranked full-text search.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string>
#include <unordered_set>

#include "core/model/memory_json.h"
#include "core/storage/sqlite_search.h"
#include "core/storage/sqlite_store_impl.h"
#include "core/util/text.h"

namespace nerivo {

using sqlite::Connection;
using sqlite::ConnectionLease;
using sqlite::kSelectRecord;
using sqlite::like_pattern;
using sqlite::read_record_rows;
using sqlite::Statement;

namespace {

constexpr uint64_t kFtsFetchCeiling = 5000;
constexpr uint64_t kFtsFirstMultiplier = 10;

const std::string& sql_preferences_by_key() {
  static const std::string sql = std::string(kSelectRecord) +
                                 " WHERE tier = 'semantic' AND pref_key LIKE ?1 ORDER BY created_at DESC";
  return sql;
}

constexpr std::string_view kSqlFts =
    "SELECT id, rank FROM memories_fts WHERE memories_fts MATCH ?1 ORDER BY rank LIMIT ?2";

void append_decimal(std::string& out, uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

std::optional<Uuid> column_uuid(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  if (text == nullptr) return std::nullopt;
  return Uuid::parse(std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column))));
}

// The LIKE pattern of every term, in order.
std::vector<std::string> like_patterns(std::span<const std::string> terms, size_t max_bytes) {
  std::vector<std::string> patterns;
  patterns.reserve(terms.size());
  for (const std::string& term : terms) patterns.push_back(like_pattern(term, max_bytes));
  return patterns;
}

}  // namespace

std::string fts_match_text(std::string_view query) {
  std::string kept;
  kept.reserve(query.size());
  size_t pos = 0;
  while (pos < query.size()) {
    DecodedChar d = decode_utf8(query, pos);
    if (d.cp == U'*' || is_white_space(d.cp) || is_alphanumeric(d.cp))
      kept.append(query.substr(pos, d.len));
    pos += d.len;
  }

  std::string match;
  std::string_view rest = trim_white_space(kept);
  // The words are all required, so a repeated word (in any letter case: the
  // tokenizer folds case) asks nothing new. FTS5's work grows faster than
  // the number of phrases, so a query repeating one word thousands of times
  // would otherwise cost seconds.
  std::unordered_set<std::string> emitted;
  auto emit = [&](std::string_view word) {
    size_t core_end = word.find_last_not_of('*');
    if (core_end == std::string_view::npos) return;  // only "*": nothing to search for
    if (!emitted.insert(to_lower(word)).second) return;
    if (!match.empty()) match += ' ';
    match += '"';
    match.append(word.substr(0, core_end + 1));
    match += '"';
    if (core_end + 1 < word.size()) match += '*';
  };
  for_each_word(rest, emit);
  return match;
}

namespace {

// `select` over the Semantic rows whose subject or object matches any term,
// newest first, with the terms' LIKE patterns bound as ?1..?n.
std::string facts_by_entities_sql(std::string_view select, size_t terms) {
  std::string sql(select);
  sql += " WHERE tier = 'semantic' AND (";
  for (size_t i = 1; i <= terms; ++i) {
    if (i > 1) sql += " OR ";
    sql += "(fact_subject LIKE ?";
    append_decimal(sql, i);
    sql += " OR fact_object LIKE ?";
    append_decimal(sql, i);
    sql += ')';
  }
  sql += ") ORDER BY created_at DESC";
  return sql;
}

// The statement binds `patterns` without copying them: they must outlive it.
Result<Statement> prepare_facts_by_entities(Connection& conn, std::string_view select,
                                            const std::vector<std::string>& patterns) {
  auto stmt = conn.fresh(facts_by_entities_sql(select, patterns.size()));
  if (!stmt) return stmt;
  for (size_t i = 0; i < patterns.size(); ++i) stmt->bind_text(static_cast<int>(i + 1), patterns[i]);
  return stmt;
}

std::string_view column_view(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  if (text == nullptr) return {};
  return {text, static_cast<size_t>(sqlite3_column_bytes(stmt, column))};
}

}  // namespace

Result<RecordList> SqliteStore::find_facts_by_entities(std::span<const std::string> terms) {
  if (terms.empty()) return RecordList{};
  const std::vector<std::string> patterns = like_patterns(terms, like_pattern_max_);
  ConnectionLease reader = acquire_reader();
  auto stmt = prepare_facts_by_entities(*reader, kSelectRecord, patterns);
  if (!stmt) return fail(stmt.error());
  return read_record_rows(*stmt);
}

Result<std::vector<StoredFact>> SqliteStore::find_fact_triples_by_entities(
    std::span<const std::string> terms) {
  std::vector<StoredFact> out;
  if (terms.empty()) return out;
  const std::vector<std::string> patterns = like_patterns(terms, like_pattern_max_);
  ConnectionLease reader = acquire_reader();
  auto stmt = prepare_facts_by_entities(*reader, "SELECT id, content_json, salience_json FROM memories",
                                        patterns);
  if (!stmt) return fail(stmt.error());
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) return out;
    sqlite3_stmt* row = stmt->get();
    std::optional<Uuid> id = column_uuid(row, 0);
    if (!id) return storage_error("bad memory id in the facts table");
    auto content = decode_content_json(column_view(row, 1));
    if (!content) return fail(content.error());
    auto salience = decode_salience_json(column_view(row, 2));
    if (!salience) return fail(salience.error());
    // Nothing but a fact can be superseded.
    auto* fact = std::get_if<content::Fact>(&*content);
    if (fact == nullptr) continue;
    out.push_back(StoredFact{*id, std::move(*fact), *salience});
  }
}

Result<RecordList> SqliteStore::find_preferences_by_key(std::string_view term) {
  const std::string pattern = like_pattern(term);
  ConnectionLease reader = acquire_reader();
  auto stmt = reader->cached(sql_preferences_by_key());
  if (!stmt) return fail(stmt.error());
  stmt->bind_text(1, pattern);
  return read_record_rows(*stmt);
}

Result<std::vector<std::pair<Uuid, std::string>>> SqliteStore::search_keywords(
    std::span<const std::string> terms, uint64_t limit) {
  std::vector<std::pair<Uuid, std::string>> out;
  if (terms.empty()) return out;
  std::string sql = "SELECT id, content_json FROM memories WHERE tier = ?1 AND (";
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) sql += " OR ";
    sql += "LOWER(content_json) LIKE ?";
    append_decimal(sql, i + 2);
  }
  sql += ") ORDER BY created_at DESC LIMIT ";
  // SQLite integers are signed: a larger limit means "all", not a negative one.
  append_decimal(sql, static_cast<uint64_t>(sqlite::saturate_to_int64(limit)));

  const std::vector<std::string> patterns = like_patterns(terms, like_pattern_max_);

  ConnectionLease reader = acquire_reader();
  auto stmt = reader->fresh(sql);
  if (!stmt) return fail(stmt.error());
  stmt->bind_text(1, tier_text(MemoryTier::Episodic));
  for (size_t i = 0; i < patterns.size(); ++i) stmt->bind_text(static_cast<int>(i + 2), patterns[i]);
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    std::optional<Uuid> id = column_uuid(stmt->get(), 0);
    if (!id || sqlite3_column_type(stmt->get(), 1) != SQLITE_TEXT) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 1));
    out.emplace_back(*id, std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt->get(), 1))));
  }
  return out;
}

// Private memories are left out after ranking, so a pass may keep fewer
// rows than it fetched; the next pass fetches twice as many, up to 5000.
//
// Memories are read by id on the reader this search already holds (the
// record cache first): waiting for another reader while holding one could
// wait for ourselves, and this way the rows and the records come from one
// read transaction.
Result<std::vector<std::pair<Uuid, double>>> SqliteStore::search_fts(std::string_view query,
                                                                    uint64_t limit) {
  return search_fts_until(query, limit, std::chrono::steady_clock::time_point::max());
}

Result<std::vector<std::pair<Uuid, double>>> SqliteStore::search_fts_until(
    std::string_view query, uint64_t limit, std::chrono::steady_clock::time_point deadline) {
  std::vector<std::pair<Uuid, double>> out;
  const std::string match = fts_match_text(query);
  if (match.empty() || limit == 0) return out;
  if (auto st = forget_foreign_changes(); !st) return fail(st.error());

  std::unordered_set<Uuid, UuidHash> seen;
  double min_rank = 0, max_rank = 0;
  ConnectionLease reader = acquire_reader();
  Connection& conn = *reader;
  for (uint64_t multiplier = kFtsFirstMultiplier;; multiplier *= 2) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(multiplier, limit, &product)) product = UINT64_MAX;
    const uint64_t fetch = std::min(product, kFtsFetchCeiling);
    auto stmt = conn.cached(kSqlFts);
    if (!stmt) return fail(stmt.error());
    stmt->bind_text(1, match);
    stmt->bind_limit(2, fetch);
    uint64_t rows = 0;
    while (out.size() < limit) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      ++rows;
      std::optional<Uuid> id = column_uuid(stmt->get(), 0);
      if (!id || seen.contains(*id)) continue;
      auto memory = get_memory_on(conn, *id);
      if (!memory || !*memory) continue;
      seen.insert(*id);
      if ((*memory)->privacy.kind == PrivacyLevel::Kind::Private) continue;
      const double rank = sqlite3_column_double(stmt->get(), 1);
      if (out.empty()) {
        min_rank = max_rank = rank;
      } else {
        min_rank = std::min(min_rank, rank);
        max_rank = std::max(max_rank, rank);
      }
      out.emplace_back(*id, rank);
    }
    // A pass that ran out of rows before its fetch saw every match: another
    // would find nothing new.
    const bool exhausted = rows < fetch && out.size() < limit;
    if (fetch >= kFtsFetchCeiling || out.size() >= limit || exhausted) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }

  if (out.size() > limit) out.resize(static_cast<size_t>(limit));
  const double spread = max_rank - min_rank;
  for (auto& [id, score] : out) {
    if (spread == 0 || std::isnan(spread))
      score = 1.0;
    else
      score = (max_rank - score) / std::fabs(spread);
  }
  return out;
}

}  // namespace nerivo
