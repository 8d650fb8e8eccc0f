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
constexpr std::string_view kSqlLongestPrefKey =
    "SELECT max(length(CAST(pref_key AS BLOB))) FROM memories WHERE tier = 'semantic'";

// The fewest bytes a text needs to match a LIKE `pattern` wrapped in '%':
// '_' takes one character and any other character itself, and a character
// is at least one byte. 0 when a '%' inside lets it match at any length.
// Continuation bytes are not counted, so on broken UTF-8 this only errs low.
uint64_t min_match_bytes(std::string_view pattern) {
  uint64_t chars = 0;
  for (size_t i = 1; i + 1 < pattern.size(); ++i) {
    const auto c = static_cast<unsigned char>(pattern[i]);
    if (c == '%') return 0;
    if ((c & 0xC0) != 0x80) ++chars;
  }
  return chars;
}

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

// One keyword pattern ("%" + lower-cased term + "%"), answering exactly what
// `LOWER(text) LIKE pattern` answers in SQL. LOWER folds ASCII letters only
// and LIKE already ignores the case of ASCII letters, so that is
// sqlite3_strlike(pattern, text). Plain ASCII patterns on ASCII text (most
// chat) take a quicker road to the same answer: a search of the ASCII-lower-
// cased text where "_" stands for any one character.
class KeywordPattern {
 public:
  explicit KeywordPattern(std::string pattern) : pattern_(std::move(pattern)) {
    std::string_view core(pattern_);
    if (core.size() >= 2 && core.front() == '%' && core.back() == '%') core = core.substr(1, core.size() - 2);
    else quick_ = false;
    for (char c : core) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte == 0 || byte >= 0x80 || c == '%' || (c >= 'A' && c <= 'Z')) quick_ = false;
      if (c == '_') wildcard_ = true;
    }
    core_ = std::string(core);
  }

  // `text` is NUL-terminated at text.size() (as SQLite hands it out);
  // `lower_ascii` is its ASCII-lower-cased copy when it is all ASCII
  // without NUL, else nullopt.
  bool matches(std::string_view text, std::optional<std::string_view> lower_ascii) const {
    if (!quick_ || !lower_ascii) return sqlite3_strlike(pattern_.c_str(), text.data(), 0) == 0;
    const std::string_view hay(*lower_ascii);
    if (!wildcard_) return hay.find(core_) != std::string_view::npos;
    if (core_.size() > hay.size()) return false;
    for (size_t at = 0; at + core_.size() <= hay.size(); ++at) {
      size_t i = 0;
      while (i < core_.size() && (core_[i] == '_' || core_[i] == hay[at + i])) ++i;
      if (i == core_.size()) return true;
    }
    return false;
  }

 private:
  std::string pattern_;
  std::string core_;  // between the two "%"s
  bool quick_ = true;
  bool wildcard_ = false;
};

// An all-ASCII text without NUL, ASCII-lower-cased: the text itself when it
// holds no upper-case letter, else a lower-cased copy in `buffer`. nullopt
// for any other text.
std::optional<std::string_view> ascii_lower(std::string_view text, std::string& buffer) {
  bool upper = false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0 || byte >= 0x80) return std::nullopt;
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  if (!upper) return text;
  buffer.assign(text);
  for (char& c : buffer)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::string_view(buffer);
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
// read_expansion on its own thread for as long as its statement runs (the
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
  auto stmt = prepare_facts_by_entities(*reader, kSelectRecord, patterns);
  if (!stmt) return fail(stmt.error());
  return read_record_rows(*stmt);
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
  auto stmt = reader->cached(current_facts_sql(subjects.size()));
  if (!stmt) return fail(stmt.error());
  if (owner)
    stmt->bind_text(1, owner_text);
  else
    stmt->bind_null(1);
  for (size_t i = 0; i < subjects.size(); ++i) stmt->bind_text(static_cast<int>(i + 2), subjects[i]);
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) return out;
    sqlite3_stmt* row = stmt->get();
    std::optional<Uuid> id = column_uuid(row, 0);
    if (!id) return storage_error("bad memory id in the facts table");
    auto content = decode_content_json(sqlite::column_text(row, 1));
    if (!content) return fail(content.error());
    auto* fact = std::get_if<content::Fact>(&*content);
    if (fact == nullptr) continue;
    const std::pair<std::string, std::string> key{to_lower(fact->subject), to_lower(fact->predicate)};
    if (std::ranges::find(folded, key) == folded.end()) continue;
    auto salience = decode_salience_json(sqlite::column_text(row, 2));
    if (!salience) return fail(salience.error());
    out.push_back(StoredFact{*id, std::move(*fact), *salience, false, column_uuid(row, 3)});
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

Result<uint64_t> SqliteStore::longest_pref_key_bytes(uint64_t epoch) {
  {
    std::lock_guard lock(query_cache_mutex_);
    if (longest_pref_key_ && longest_pref_key_->epoch == epoch) return longest_pref_key_->bytes;
  }
  uint64_t bytes = 0;
  {
    ConnectionLease reader = acquire_reader();
    auto stmt = reader->cached(kSqlLongestPrefKey);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) bytes = static_cast<uint64_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(stmt->get(), 0)));
  }
  std::lock_guard lock(query_cache_mutex_);
  if (query_epoch_ == epoch) longest_pref_key_ = LongestPrefKey{epoch, bytes};
  return bytes;
}

// The semantic tier as the expansion walk sees it. Facts share subjects and
// objects, so each distinct column text is tested once per pattern and
// leads to the rows holding it.
struct SemanticSnapshot {
  uint64_t epoch = 0;
  bool too_large = false;  // then empty: the tier is walked in SQL at this epoch
  struct Row {
    bool content_is_text = false;
    std::string content_json;
  };
  std::vector<Row> rows;  // in the walk's order
  struct Value {
    std::string text;
    std::optional<std::string> lower_ascii;  // see ascii_lower
    std::vector<uint32_t> fact_rows;         // rows holding it as fact_subject or fact_object, ascending
    std::vector<uint32_t> key_rows;          // rows holding it as pref_key, ascending
  };
  std::vector<Value> values;
};

namespace {

// The walk without its filter: the same index in the same order.
constexpr std::string_view kSqlSemanticRows =
    "SELECT fact_subject, fact_object, pref_key, content_json FROM memories WHERE tier = "
    "'semantic' ORDER BY created_at DESC, fact_subject DESC, fact_object DESC, pref_key DESC, rowid DESC";
// A semantic tier larger than this is walked in SQL every time rather than
// copied (~200 bytes a row).
constexpr size_t kSnapshotMaxRows = 200000;

// What one row that passed the filter yields: its Fact content for each term
// it matched, its Preference content when its key matched. A content that
// does not decode fails the read.
template <typename TermMatches, typename KeyMatches>
Status expand_row(bool content_is_text, std::string_view content_json, size_t term_count,
                  TermMatches term_matches, KeyMatches key_matches,
                  std::vector<std::shared_ptr<std::vector<FactTexts>>>& found,
                  std::vector<std::pair<std::string, std::string>>& preferences) {
  if (!content_is_text) return storage_error("invalid content_json: expected text");
  auto content = decode_content_json(content_json);
  if (!content) return storage_error("invalid content_json: " + content.error().detail());
  if (const auto* fact = std::get_if<content::Fact>(&*content)) {
    std::optional<FactTexts> texts;
    for (size_t k = 0; k < term_count; ++k) {
      if (!term_matches(k)) continue;
      if (!texts)
        texts = FactTexts{fact->subject, fact->predicate, fact->object, to_lower(fact->subject),
                          to_lower(fact->object)};
      found[k]->push_back(*texts);
    }
  } else if (const auto* pref = std::get_if<content::Preference>(&*content)) {
    if (key_matches()) preferences.emplace_back(pref->key, pref->value);
  }
  return {};
}

// The rows of every value `pattern` matches, ascending and once each.
std::vector<uint32_t> rows_matching(const SemanticSnapshot& snap, const KeywordPattern& pattern,
                                    std::vector<uint32_t> SemanticSnapshot::Value::* rows) {
  std::vector<uint32_t> out;
  for (const SemanticSnapshot::Value& v : snap.values)
    if (!(v.*rows).empty() &&
        pattern.matches(v.text, v.lower_ascii ? std::optional<std::string_view>(*v.lower_ascii) : std::nullopt))
      out.insert(out.end(), (v.*rows).begin(), (v.*rows).end());
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

Result<std::shared_ptr<const SemanticSnapshot>> SqliteStore::semantic_snapshot(uint64_t epoch) {
  {
    std::lock_guard lock(query_cache_mutex_);
    if (semantic_snapshot_ && semantic_snapshot_->epoch == epoch)
      return semantic_snapshot_->too_large ? std::shared_ptr<const SemanticSnapshot>() : semantic_snapshot_;
    if (last_walk_epoch_ != epoch) {
      last_walk_epoch_ = epoch;
      return std::shared_ptr<const SemanticSnapshot>();
    }
  }
  auto snap = std::make_shared<SemanticSnapshot>();
  snap->epoch = epoch;
  {
    std::unordered_map<std::string, uint32_t> value_index;
    auto value_of = [&](sqlite3_stmt* row, int column) -> SemanticSnapshot::Value* {
      const int type = sqlite3_column_type(row, column);
      if (type == SQLITE_NULL || type == SQLITE_BLOB) return nullptr;  // never matches, as in the walk
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
      if (text == nullptr) return nullptr;
      std::string key(text, static_cast<size_t>(sqlite3_column_bytes(row, column)));
      auto [it, added] = value_index.try_emplace(std::move(key), static_cast<uint32_t>(snap->values.size()));
      if (added) {
        SemanticSnapshot::Value v;
        v.text = it->first;
        std::string buffer;
        if (auto lower = ascii_lower(v.text, buffer)) v.lower_ascii = std::string(*lower);
        snap->values.push_back(std::move(v));
      }
      return &snap->values[it->second];
    };
    ConnectionLease reader = acquire_reader();
    auto stmt = reader->cached(kSqlSemanticRows);
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      if (snap->rows.size() >= kSnapshotMaxRows) {
        // Remembered for this epoch, so that later walks do not copy it again.
        auto refused = std::make_shared<SemanticSnapshot>();
        refused->epoch = epoch;
        refused->too_large = true;
        std::lock_guard lock(query_cache_mutex_);
        if (query_epoch_ == epoch) semantic_snapshot_ = std::move(refused);
        return std::shared_ptr<const SemanticSnapshot>();
      }
      sqlite3_stmt* row = stmt->get();
      const auto index = static_cast<uint32_t>(snap->rows.size());
      for (int column : {0, 1})
        if (SemanticSnapshot::Value* v = value_of(row, column); v && (v->fact_rows.empty() || v->fact_rows.back() != index))
          v->fact_rows.push_back(index);
      if (SemanticSnapshot::Value* v = value_of(row, 2)) v->key_rows.push_back(index);
      SemanticSnapshot::Row r;
      r.content_is_text = sqlite3_column_type(row, 3) == SQLITE_TEXT;
      if (r.content_is_text)
        r.content_json.assign(reinterpret_cast<const char*>(sqlite3_column_text(row, 3)),
                              static_cast<size_t>(sqlite3_column_bytes(row, 3)));
      snap->rows.push_back(std::move(r));
    }
  }
  std::lock_guard lock(query_cache_mutex_);
  if (query_epoch_ == epoch) semantic_snapshot_ = snap;
  return std::shared_ptr<const SemanticSnapshot>(std::move(snap));
}

// One walk of the semantic tier's index answers every term's fact look-up
// and the preference look-up, where each look-up on its own was a walk with
// SQLite's LIKE per row; only the rows that match are read further. From the
// second walk at one epoch on, the walk runs over a copy of the tier's
// look-up columns in memory instead.
Result<Storage::ExpansionRead> SqliteStore::read_expansion(std::span<const std::string> terms,
                                                           std::string_view preference_term) {
  if (auto st = forget_foreign_changes(); !st) return fail(st.error());
  ExpansionRead out;
  out.facts.resize(terms.size());

  // The terms the cache cannot answer, each once.
  std::vector<std::string> keys;
  std::vector<std::shared_ptr<std::vector<FactTexts>>> found;
  std::vector<std::pair<size_t, size_t>> answered_later;  // (term, key)
  uint64_t epoch;
  {
    std::lock_guard lock(query_cache_mutex_);
    epoch = query_epoch_;
    for (size_t i = 0; i < terms.size(); ++i) {
      std::string key = to_lower(terms[i]);
      if (StampedFactTexts* hit = fact_text_cache_.get(key); hit != nullptr && hit->epoch == epoch) {
        out.facts[i] = hit->facts;
        continue;
      }
      auto same = std::ranges::find(keys, key);
      if (same == keys.end()) {
        keys.push_back(std::move(key));
        same = keys.end() - 1;
      }
      answered_later.emplace_back(i, static_cast<size_t>(same - keys.begin()));
    }
  }
  const std::string preference_pattern = like_pattern(preference_term);
  // A query is rarely a substring of a stored preference key, and when
  // every term is cached that look-up alone would walk the semantic tier.
  if (keys.empty()) {
    const uint64_t needs = min_match_bytes(preference_pattern);
    if (needs > 0) {
      auto longest = longest_pref_key_bytes(epoch);
      if (!longest) return fail(longest.error());
      if (needs > *longest) return out;
    }
  }
  ExpansionPatterns patterns{{}, KeywordPattern(preference_pattern)};
  for (const std::string& key : keys) {
    patterns.terms.emplace_back(like_pattern(key));
    found.push_back(std::make_shared<std::vector<FactTexts>>());
  }

  auto snapshot = semantic_snapshot(epoch);
  if (!snapshot) return fail(snapshot.error());
  if (const SemanticSnapshot* snap = snapshot->get()) {
    std::vector<std::vector<uint32_t>> term_rows;
    std::vector<uint32_t> passing = rows_matching(*snap, patterns.preference, &SemanticSnapshot::Value::key_rows);
    const std::vector<uint32_t> key_rows = passing;
    for (const KeywordPattern& term : patterns.terms) {
      term_rows.push_back(rows_matching(*snap, term, &SemanticSnapshot::Value::fact_rows));
      passing.insert(passing.end(), term_rows.back().begin(), term_rows.back().end());
    }
    std::ranges::sort(passing);
    passing.erase(std::unique(passing.begin(), passing.end()), passing.end());
    for (uint32_t r : passing) {
      const SemanticSnapshot::Row& row = snap->rows[r];
      Status taken = expand_row(
          row.content_is_text, row.content_json, keys.size(),
          [&](size_t k) { return std::ranges::binary_search(term_rows[k], r); },
          [&] { return std::ranges::binary_search(key_rows, r); }, found, out.preferences);
      if (!taken) return fail(taken.error());
    }
  } else {
    ConnectionLease reader = acquire_reader();
    Connection& conn = *reader;
    std::optional<Statement> walk;
    if (auto cached = conn.cached(kSqlSemanticWalk)) {
      walk.emplace(std::move(*cached));
    } else {
      // First use on this connection: the function is not known to it yet.
      if (sqlite3_create_function_v2(conn.db(), kExpansionMatchFunction, 3,
                                     SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, expansion_match,
                                     nullptr, nullptr, nullptr) != SQLITE_OK)
        return storage_error(conn.errmsg());
      auto retried = conn.cached(kSqlSemanticWalk);
      if (!retried) return fail(retried.error());
      walk.emplace(std::move(*retried));
    }
    ExpansionScope scope(patterns);
    for (;;) {
      auto more = walk->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      sqlite3_stmt* row = walk->get();
      const bool is_text = sqlite3_column_type(row, 3) == SQLITE_TEXT;
      std::string_view content_json;
      if (is_text)
        content_json = {reinterpret_cast<const char*>(sqlite3_column_text(row, 3)),
                        static_cast<size_t>(sqlite3_column_bytes(row, 3))};
      ColumnText subject(row, 0), object(row, 1), key(row, 2);
      Status taken = expand_row(
          is_text, content_json, keys.size(),
          [&](size_t k) { return subject.like(patterns.terms[k]) || object.like(patterns.terms[k]); },
          [&] { return key.like(patterns.preference); }, found, out.preferences);
      if (!taken) return fail(taken.error());
    }
  }

  for (const auto& [term, k] : answered_later) out.facts[term] = found[k];
  if (!keys.empty()) {
    // A Semantic write since the look-up may have made these results stale.
    std::lock_guard lock(query_cache_mutex_);
    if (query_epoch_ == epoch)
      for (size_t k = 0; k < keys.size(); ++k)
        fact_text_cache_.put(std::move(keys[k]), StampedFactTexts{epoch, std::move(found[k])});
  }
  return out;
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
  if (auto st = forget_foreign_changes(); !st) return fail(st.error());
  std::vector<std::string> texts = like_patterns(terms, like_pattern_max_);

  // The answer depends on the set of patterns and the limit only.
  std::vector<std::string_view> sorted(texts.begin(), texts.end());
  std::ranges::sort(sorted);
  std::string key = std::to_string(limit);
  if (person != nullptr) key += "/" + person->to_string();
  for (auto it = sorted.begin(); it != sorted.end(); ++it) {
    if (it != sorted.begin() && *it == *(it - 1)) continue;
    key += '\0';
    key += *it;
  }
  uint64_t epoch;
  {
    std::lock_guard lock(record_cache_mutex_);
    epoch = record_epoch_;
  }
  {
    std::lock_guard lock(keyword_cache_mutex_);
    if (StampedKeywordHits* hit = keyword_cache_.get(key); hit != nullptr && hit->epoch == epoch)
      return hit->hits;
  }

  std::vector<KeywordPattern> patterns;
  patterns.reserve(texts.size());
  for (std::string& pattern : texts) patterns.emplace_back(std::move(pattern));

  ConnectionLease reader = acquire_reader();
  const std::string person_text = person != nullptr ? person->to_string() : std::string();
  auto stmt = reader->cached(person != nullptr ? kSqlVisibleEpisodesNewestFirst : kSqlEpisodesNewestFirst);
  if (!stmt) return fail(stmt.error());
  stmt->bind_text(1, tier_text(MemoryTier::Episodic));
  if (person != nullptr) stmt->bind_text(2, person_text);
  uint64_t matched = 0;
  std::string lowered;
  while (matched < limit) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    sqlite3_stmt* row = stmt->get();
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
  {
    std::lock_guard lock(keyword_cache_mutex_);
    keyword_cache_.put(std::move(key), StampedKeywordHits{epoch, out});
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
  if (auto st = forget_foreign_changes(); !st) return fail(st.error());

  ConnectionLease reader = acquire_reader();
  auto stmt = reader->cached(kSqlFts);
  if (!stmt) return fail(stmt.error());
  stmt->bind_text(1, match);
  stmt->bind_limit(2, limit);
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    std::optional<Uuid> id = column_uuid(stmt->get(), 0);
    if (!id) continue;
    const double score = sqlite3_column_double(stmt->get(), 1);
    out.emplace_back(*id, std::isnan(score) ? 0.0 : score);
  }
  return out;
}

Result<std::shared_ptr<const SqliteStore::SupersedesMap>> SqliteStore::supersedes_pairs() {
  // Read before the links: a commit after this read changes it again.
  const sqlite::WalIndexPeek::Header header = wal_peek_->read();
  {
    std::lock_guard lock(supersedes_mutex_);
    if (supersedes_ && supersedes_header_ == header) return supersedes_;
  }
  auto pairs = std::make_shared<SupersedesMap>();
  {
    ConnectionLease reader = acquire_reader();
    auto stmt = reader->cached(kSqlAllSuperseded);
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      std::optional<Uuid> old_id = column_uuid(stmt->get(), 0);
      std::optional<Uuid> newer = column_uuid(stmt->get(), 1);
      if (old_id && newer) (*pairs)[*old_id].push_back(*newer);
    }
  }
  std::lock_guard lock(supersedes_mutex_);
  supersedes_ = pairs;
  supersedes_header_ = header;
  return std::shared_ptr<const SupersedesMap>(std::move(pairs));
}

Result<std::vector<std::pair<Uuid, Uuid>>> SqliteStore::superseded_among(
    std::span<const Uuid> ids) {
  std::vector<std::pair<Uuid, Uuid>> out;
  if (ids.empty()) return out;
  // Inside a write transaction the links may hold what is not committed:
  // those are asked of the transaction's own connection.
  if (held_writer_ == nullptr && wal_peek_) {
    auto pairs = supersedes_pairs();
    if (!pairs) return fail(pairs.error());
    for (const Uuid& id : ids) {
      auto it = (*pairs)->find(id);
      if (it == (*pairs)->end()) continue;
      for (const Uuid& newer : it->second) out.emplace_back(id, newer);
    }
    return out;
  }
  const std::string list = sqlite::json_id_list(ids);
  ConnectionLease reader = acquire_reader();
  auto stmt = reader->cached(kSqlSuperseded);
  if (!stmt) return fail(stmt.error());
  stmt->bind_text(1, list);
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    std::optional<Uuid> old_id = column_uuid(stmt->get(), 0);
    std::optional<Uuid> newer = column_uuid(stmt->get(), 1);
    if (old_id && newer) out.emplace_back(*old_id, *newer);
  }
  return out;
}

}  // namespace nerivo
