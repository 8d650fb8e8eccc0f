// The store's word searches: facts and preferences through their lower-cased
// indexing columns, keywords in episodic content, and ranked full-text search.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/model/memory_json.h"
#include "core/storage/full_text.h"
#include "core/storage/like_match.h"
#include "core/storage/sqlite_store_impl.h"
#include "core/util/text.h"
#include "core/util/try.h"

namespace nerivo {

using sqlite::Connection;
using sqlite::ConnectionLease;
using sqlite::kSelectRecord;
using sqlite::like_pattern;
using sqlite::read_record_rows;
using sqlite::Statement;

namespace {

const std::string& sql_preferences_by_key() {
  static const std::string sql = std::string(kSelectRecord) +
                                 " WHERE tier = 'semantic' AND pref_key LIKE ?1 ORDER BY created_at DESC, fact_subject DESC, fact_object DESC, pref_key DESC, rowid DESC";
  return sql;
}

// The semantic tier in the order of the fact and preference look-ups (their
// index, walked the same way, so that rows tying on created_at come out in
// the same order). The filter reads only columns the index holds, so a row's
// content is read only when the row matches.
constexpr std::string_view kSqlSemanticWalk =
    "SELECT fact_subject, fact_object, pref_key, content_json FROM memories WHERE tier = "
    "'semantic' AND nerivo_expansion_match(fact_subject, fact_object, pref_key) ORDER BY "
    "created_at DESC, fact_subject DESC, fact_object DESC, pref_key DESC, rowid DESC";
constexpr const char* kExpansionMatchFunction = "nerivo_expansion_match";

// Every episode, in the order of the keyword search's index walk (the LIKE
// test runs here, not in SQL).
constexpr std::string_view kSqlEpisodesNewestFirst =
    "SELECT id, content_json FROM memories WHERE tier = ?1 ORDER BY created_at DESC, fact_subject DESC, fact_object DESC, pref_key DESC, rowid DESC";

// The same walk over the episodes one person may see: theirs and the shared
// ones, each read through the owner index, merged newest first.
constexpr std::string_view kSqlVisibleEpisodesNewestFirst =
    "SELECT id, content_json, created_at, rowid FROM memories WHERE source_identity_id = ?2 AND tier = ?1 "
    "UNION ALL SELECT id, content_json, created_at, rowid FROM memories WHERE source_identity_id IS NULL "
    "AND tier = ?1 ORDER BY 3 DESC, 4 DESC";

// Equal scores: the newer row first.
constexpr std::string_view kSqlFts =
    "SELECT id, nerivo_bm25(memories_fts) AS score FROM memories_fts WHERE memories_fts MATCH ?1 "
    "ORDER BY score DESC, rowid DESC LIMIT ?2";

// One probe of the target index per id, in the list's order: an IN over the
// list would first copy it into a temporary index, which costs more than
// the probes on every retrieval.
constexpr std::string_view kSqlSuperseded =
    "SELECT l.target_id, l.source_id FROM json_each(?1) j CROSS JOIN links l "
    "ON l.target_id = j.value AND l.relation = 'supersedes'";

// Every Supersedes link, read through its own small index: per replaced
// statement, in the order the probe above meets them.
constexpr std::string_view kSqlAllSuperseded =
    "SELECT target_id, source_id FROM links WHERE relation = 'supersedes' ORDER BY target_id, rowid";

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

// `value LIKE pattern` for a column value: NULL and blobs never match.
// `lower` caches the value's ASCII-lower-cased copy across patterns.
class ColumnText {
 public:
  explicit ColumnText(sqlite3_value* value) {
    const int type = sqlite3_value_type(value);
    if (type == SQLITE_NULL || type == SQLITE_BLOB) return;
    set(sqlite3_value_text(value), sqlite3_value_bytes(value));
  }
  ColumnText(sqlite3_stmt* stmt, int column) {
    const int type = sqlite3_column_type(stmt, column);
    if (type == SQLITE_NULL || type == SQLITE_BLOB) return;
    set(sqlite3_column_text(stmt, column), sqlite3_column_bytes(stmt, column));
  }

  bool like(const KeywordPattern& pattern) {
    if (!text_) return false;
    if (!lowered_) {
      lower_ = ascii_lower(*text_, buffer_);
      lowered_ = true;
    }
    return pattern.matches(*text_, lower_);
  }

 private:
  void set(const unsigned char* text, int bytes) {
    if (text != nullptr) text_ = std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));
  }

  std::optional<std::string_view> text_;
  std::optional<std::string_view> lower_;
  std::string buffer_;
  bool lowered_ = false;
};

// What the expansion walk's SQL function tests a row against: set by
// walk_semantic_rows on its own thread for as long as its statement runs (the
// function runs on the thread that steps the statement).
struct ExpansionPatterns {
  std::vector<KeywordPattern> terms;  // each against fact_subject and fact_object
  KeywordPattern preference;          // against pref_key
};
thread_local const ExpansionPatterns* current_expansion = nullptr;

void expansion_match(sqlite3_context* context, int argc, sqlite3_value** argv) {
  const ExpansionPatterns* patterns = current_expansion;
  if (patterns == nullptr || argc != 3) {
    sqlite3_result_int(context, 0);
    return;
  }
  ColumnText subject(argv[0]), object(argv[1]), key(argv[2]);
  bool match = key.like(patterns->preference);
  for (size_t i = 0; !match && i < patterns->terms.size(); ++i)
    match = subject.like(patterns->terms[i]) || object.like(patterns->terms[i]);
  sqlite3_result_int(context, match ? 1 : 0);
}

// Sets current_expansion for one statement's life.
class ExpansionScope {
 public:
  explicit ExpansionScope(const ExpansionPatterns& patterns) { current_expansion = &patterns; }
  ~ExpansionScope() { current_expansion = nullptr; }
  ExpansionScope(const ExpansionScope&) = delete;
  ExpansionScope& operator=(const ExpansionScope&) = delete;
};

// The LIKE pattern of every term, in order.
std::vector<std::string> like_patterns(std::span<const std::string> terms, size_t max_bytes) {
  std::vector<std::string> patterns;
  patterns.reserve(terms.size());
  for (const std::string& term : terms) patterns.push_back(like_pattern(term, max_bytes));
  return patterns;
}

}  // namespace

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
  sql += ") ORDER BY created_at DESC, fact_subject DESC, fact_object DESC, pref_key DESC, rowid DESC";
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

}  // namespace

Result<RecordList> SqliteStore::find_facts_by_entities(std::span<const std::string> terms) {
  if (terms.empty()) return RecordList{};
  const std::vector<std::string> patterns = like_patterns(terms, like_pattern_max_);
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, prepare_facts_by_entities(*reader, kSelectRecord, patterns));
  return read_record_rows(stmt);
}

namespace {

// The current facts of some subjects and one owner (?1, NULL for shared),
// subjects bound as ?2..: one range of idx_memories_fact_owner per subject,
// superseded rows rejected by one probe of idx_links_target each, before any
// of their columns is read. Named, since with two subjects or more the
// planner would rather walk the owner's whole tier in idx_memories_owner
// to skip a sort of a few rows.
std::string current_facts_sql(size_t subjects) {
  std::string sql =
      "SELECT id, content_json, salience_json, source_identity_id FROM memories "
      "INDEXED BY idx_memories_fact_owner WHERE fact_subject IN (";
  for (size_t i = 0; i < subjects; ++i) {
    if (i > 0) sql += ", ";
    sql += '?';
    append_decimal(sql, i + 2);
  }
  sql +=
      ") AND source_identity_id IS ?1 AND tier = 'semantic' AND NOT EXISTS (SELECT 1 FROM links "
      "WHERE links.target_id = memories.id AND links.relation = 'supersedes') "
      "ORDER BY created_at DESC, rowid DESC";
  return sql;
}

}  // namespace

Result<std::vector<StoredFact>> SqliteStore::find_current_facts(std::span<const FactKey> keys,
                                                                std::optional<Uuid> owner) {
  std::vector<StoredFact> out;
  if (keys.empty()) return out;
  // fact_subject holds the subject in full Unicode lower case; the predicate
  // has no column, so it is compared here, on the few current rows.
  std::vector<std::pair<std::string, std::string>> folded;
  std::vector<std::string> subjects;
  for (const FactKey& key : keys) {
    folded.emplace_back(to_lower(key.subject), to_lower(key.predicate));
    if (std::ranges::find(subjects, folded.back().first) == subjects.end())
      subjects.push_back(folded.back().first);
  }
  const std::string owner_text = owner ? owner->to_string() : std::string();
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(current_facts_sql(subjects.size())));
  if (owner)
    stmt.bind_text(1, owner_text);
  else
    stmt.bind_null(1);
  for (size_t i = 0; i < subjects.size(); ++i) stmt.bind_text(static_cast<int>(i + 2), subjects[i]);
  for (;;) {
    NERIVO_ASSIGN_OR_RETURN(auto more, stmt.step());
    if (!more) return out;
    sqlite3_stmt* row = stmt.get();
    std::optional<Uuid> id = column_uuid(row, 0);
    if (!id) return storage_error("bad memory id in the facts table");
    NERIVO_ASSIGN_OR_RETURN(auto content, decode_content_json(sqlite::column_text(row, 1)));
    auto* fact = std::get_if<content::Fact>(&content);
    if (fact == nullptr) continue;
    const std::pair<std::string, std::string> key{to_lower(fact->subject), to_lower(fact->predicate)};
    if (std::ranges::find(folded, key) == folded.end()) continue;
    NERIVO_ASSIGN_OR_RETURN(auto salience, decode_salience_json(sqlite::column_text(row, 2)));
    out.push_back(StoredFact{*id, std::move(*fact), salience, false, column_uuid(row, 3)});
  }
}

Result<RecordList> SqliteStore::find_preferences_by_key(std::string_view term) {
  const std::string pattern = like_pattern(term);
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(sql_preferences_by_key()));
  stmt.bind_text(1, pattern);
  return read_record_rows(stmt);
}

namespace {

// The walk without its filter: the same index in the same order.
constexpr std::string_view kSqlSemanticRows =
    "SELECT fact_subject, fact_object, pref_key, content_json FROM memories WHERE tier = "
    "'semantic' ORDER BY created_at DESC, fact_subject DESC, fact_object DESC, pref_key DESC, rowid DESC";

// A walked column as the row view gives it: NULL and blobs as none (no
// pattern matches them), any other value as its text.
std::optional<std::string_view> walked_text(sqlite3_stmt* row, int column) {
  const int type = sqlite3_column_type(row, column);
  if (type == SQLITE_NULL || type == SQLITE_BLOB) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  if (text == nullptr) return std::nullopt;
  return std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(row, column)));
}

}  // namespace

// With a filter, the index is walked with the patterns tested by a function
// of ours inside the statement, on the columns the index holds: a row's
// content is read only when the row matches, where SQLite's LIKE per row
// would read every row's text one character at a time.
Status SqliteStore::walk_semantic_rows(const SemanticFilter* filter,
                                       const std::function<Status(const SemanticRow&)>& visit) {
  std::optional<ExpansionPatterns> patterns;
  if (filter != nullptr) {
    patterns.emplace(ExpansionPatterns{{}, KeywordPattern(std::string(filter->preference_pattern))});
    for (const std::string& p : filter->fact_patterns) patterns->terms.emplace_back(p);
  }
  ConnectionLease reader = acquire_reader();
  Connection& conn = *reader;
  std::optional<Statement> walk;
  if (filter == nullptr) {
    NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.cached(kSqlSemanticRows));
    walk.emplace(std::move(stmt));
  } else if (auto cached = conn.cached(kSqlSemanticWalk)) {
    walk.emplace(std::move(*cached));
  } else {
    // First use on this connection: the function is not known to it yet.
    if (sqlite3_create_function_v2(conn.db(), kExpansionMatchFunction, 3, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                   nullptr, expansion_match, nullptr, nullptr, nullptr) != SQLITE_OK)
      return storage_error(conn.errmsg());
    NERIVO_ASSIGN_OR_RETURN(auto retried, conn.cached(kSqlSemanticWalk));
    walk.emplace(std::move(retried));
  }
  std::optional<ExpansionScope> scope;
  if (patterns) scope.emplace(*patterns);
  for (;;) {
    NERIVO_ASSIGN_OR_RETURN(const bool more, walk->step());
    if (!more) return {};
    sqlite3_stmt* row = walk->get();
    SemanticRow view{walked_text(row, 0), walked_text(row, 1), walked_text(row, 2), std::nullopt};
    if (sqlite3_column_type(row, 3) == SQLITE_TEXT) view.content_json = sqlite::column_text(row, 3);
    NERIVO_RETURN_IF_ERROR(visit(view));
  }
}

// The rows `SELECT id, content_json FROM memories WHERE tier = 'episodic'
// AND (LOWER(content_json) LIKE p1 OR ...) ORDER BY created_at DESC LIMIT n`
// gives, found by walking the same index in the same order and testing each
// row here: SQLite's LIKE reads every row's text one character at a time,
// which over a large episode tier cost more than the rest of a retrieval.
Result<std::vector<std::pair<Uuid, std::string>>> SqliteStore::search_keywords(
    std::span<const std::string> terms, uint64_t limit) {
  return keyword_walk(terms, limit, nullptr);
}

Result<std::vector<std::pair<Uuid, std::string>>> SqliteStore::search_keywords_visible(
    std::span<const std::string> terms, uint64_t limit, const Uuid& person) {
  return keyword_walk(terms, limit, &person);
}

Result<std::vector<std::pair<Uuid, std::string>>> SqliteStore::keyword_walk(
    std::span<const std::string> terms, uint64_t limit, const Uuid* person) {
  std::vector<std::pair<Uuid, std::string>> out;
  if (terms.empty() || limit == 0) return out;
  std::vector<std::string> texts = like_patterns(terms, like_pattern_max_);

  std::vector<KeywordPattern> patterns;
  patterns.reserve(texts.size());
  for (std::string& pattern : texts) patterns.emplace_back(std::move(pattern));

  ConnectionLease reader = acquire_reader();
  const std::string person_text = person != nullptr ? person->to_string() : std::string();
  NERIVO_ASSIGN_OR_RETURN(auto stmt,
      reader->cached(person != nullptr ? kSqlVisibleEpisodesNewestFirst : kSqlEpisodesNewestFirst));
  stmt.bind_text(1, tier_text(MemoryTier::Episodic));
  if (person != nullptr) stmt.bind_text(2, person_text);
  uint64_t matched = 0;
  std::string lowered;
  while (matched < limit) {
    NERIVO_ASSIGN_OR_RETURN(auto more, stmt.step());
    if (!more) break;
    sqlite3_stmt* row = stmt.get();
    // NULL never matches (LOWER(NULL) LIKE p is NULL). Another non-text
    // value matches through its text form and counts against the limit,
    // but only text rows are returned, as before.
    const int type = sqlite3_column_type(row, 1);
    if (type == SQLITE_NULL) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
    if (text == nullptr) continue;
    const std::string_view content(text, static_cast<size_t>(sqlite3_column_bytes(row, 1)));
    const std::optional<std::string_view> lower = ascii_lower(content, lowered);
    if (std::ranges::none_of(patterns, [&](const KeywordPattern& p) { return p.matches(content, lower); }))
      continue;
    ++matched;
    std::optional<Uuid> id = column_uuid(row, 0);
    if (!id || type != SQLITE_TEXT) continue;
    out.emplace_back(*id, std::string(content));
  }
  return out;
}

// Every memory is searched whatever its privacy: privacy decides what one
// person may see of another's memories, not whether the store finds its own.
Result<std::vector<std::pair<Uuid, double>>> SqliteStore::search_fts(std::string_view query,
                                                                    uint64_t limit) {
  return search_full_text(query, limit, {});
}

Result<std::vector<std::pair<Uuid, double>>> SqliteStore::search_full_text(
    std::string_view query, uint64_t limit, std::span<const std::string> left_out) {
  std::vector<std::pair<Uuid, double>> out;
  const std::string match = fts_match_text(query, left_out);
  if (match.empty() || limit == 0) return out;

  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlFts));
  stmt.bind_text(1, match);
  stmt.bind_limit(2, limit);
  for (;;) {
    NERIVO_ASSIGN_OR_RETURN(auto more, stmt.step());
    if (!more) break;
    std::optional<Uuid> id = column_uuid(stmt.get(), 0);
    if (!id) continue;
    const double score = sqlite3_column_double(stmt.get(), 1);
    out.emplace_back(*id, std::isnan(score) ? 0.0 : score);
  }
  return out;
}

Result<std::vector<std::pair<Uuid, Uuid>>> SqliteStore::supersedes_links() {
  std::vector<std::pair<Uuid, Uuid>> out;
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlAllSuperseded));
  for (;;) {
    NERIVO_ASSIGN_OR_RETURN(auto more, stmt.step());
    if (!more) return out;
    std::optional<Uuid> old_id = column_uuid(stmt.get(), 0);
    std::optional<Uuid> newer = column_uuid(stmt.get(), 1);
    if (old_id && newer) out.emplace_back(*old_id, *newer);
  }
}

Result<std::vector<std::pair<Uuid, Uuid>>> SqliteStore::superseded_among(
    std::span<const Uuid> ids) {
  std::vector<std::pair<Uuid, Uuid>> out;
  if (ids.empty()) return out;
  const std::string list = sqlite::json_id_list(ids);
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlSuperseded));
  stmt.bind_text(1, list);
  for (;;) {
    NERIVO_ASSIGN_OR_RETURN(auto more, stmt.step());
    if (!more) break;
    std::optional<Uuid> old_id = column_uuid(stmt.get(), 0);
    std::optional<Uuid> newer = column_uuid(stmt.get(), 1);
    if (old_id && newer) out.emplace_back(*old_id, *newer);
  }
  return out;
}

}  // namespace nerivo
