/*
 * Prepares text for the full-text index and scores its matches. indexed_text picks the searchable
 * words of each content kind, and segment_cjk rewrites every CJK run as space-separated
 * overlapping bigrams. fts_query_terms cuts a question the same way, dropping stop words, left-out
 * names and function-character bigrams; fts_match_text joins the result into an FTS5 OR query.
 * register_full_text_functions installs nerivo_fts_text (JSON content to indexed text) and
 * nerivo_bm25, a BM25 score divided by the query's total idf so it falls in [0, 1]. FtsTokenizer
 * (mutex-guarded, shared) and the per-thread ThreadTokenizer both wrap FTS5's porter tokenizer
 * over unicode61, so tokens can be cut outside a query.
 */
#include "core/storage/full_text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/model/memory_json.h"
#include "core/util/text.h"

namespace nerivo {
namespace {

// Words that carry no content in a question: articles, pronouns, auxiliaries,
// prepositions, conjunctions, question words and the commonest fillers.
const std::unordered_set<std::string_view>& english_stop_words() {
  // Built once on first use; callers lowercase a word before looking it up, and only words without
  // a "*" are dropped by it.
  static const std::unordered_set<std::string_view> words = {
      "a",       "about",   "above",  "after",   "again",   "against", "all",     "also",
      "am",      "an",      "and",    "any",     "are",     "as",      "at",      "be",
      "been",    "before",  "being",  "below",   "between", "both",    "but",     "by",
      "can",     "could",   "did",    "do",      "does",    "doing",   "down",    "during",
      "each",    "else",    "ever",   "every",   "few",     "for",     "from",    "further",
      "had",     "has",     "have",   "having",  "he",      "her",     "here",    "hers",
      "herself", "him",     "himself", "his",    "how",     "i",       "if",      "in",
      "into",    "is",      "it",     "its",     "itself",  "just",    "kind",    "let",
      "lets",    "may",    "me",      "might",   "mine",    "more",    "most",
      "much",    "must",    "my",     "myself",  "no",      "nor",     "not",     "now",
      "of",      "off",     "on",     "once",    "one",     "only",    "or",      "other",
      "our",     "ours",    "ourselves", "out",  "over",    "own",     "really",  "same",
      "shall",   "she",     "should", "so",      "some",    "such",    "than",    "that",
      "the",     "their",   "theirs", "them",    "themselves", "then",  "there",  "these",
      "they",    "thing",   "things", "this",    "those",   "through", "to",      "too",
      "under",   "until",   "up",     "us",      "very",    "was",     "we",      "were",
      "what",    "whats",   "when",   "where",   "which",   "while",   "who",     "whom",
      "whose",   "why",     "will",   "with",    "would",   "yet",     "you",     "your",
      "yours",   "yourself", "yourselves", "currently", "still", "these", "days", "latest",
      "s",       "t",       "don",    "doesn",   "didn",    "isn",     "wasn",    "ll",
      "ve",      "re",      "d",      "m",       "tell",    "know",    "get",     "got",
  };
  return words;
}

// Chinese function characters: a bigram made only of them (什么, 我们, 哪里,
// 在哪) asks nothing of the content.
bool is_chinese_function_char(char32_t cp) {
  // Used twice by fts_query_terms: a bigram is dropped when both its letters are listed here, and
  // a lone CJK letter when it is.
  switch (cp) {
    case U'的': case U'了': case U'吗': case U'呢': case U'吧': case U'啊': case U'呀':
    case U'嗎': case U'是': case U'我': case U'你': case U'您': case U'他': case U'她':
    case U'它': case U'们': case U'在': case U'有': case U'和': case U'与': case U'就':
    case U'都': case U'也': case U'不': case U'这': case U'那': case U'哪': case U'里':
    case U'么': case U'什': case U'怎': case U'谁': case U'个': case U'一': case U'很':
    case U'还': case U'又': case U'过': case U'着': case U'把': case U'被':
    case U'给': case U'对': case U'从': case U'为': case U'些': case U'儿': case U'该':
    case U'会': case U'能': case U'要': case U'想': case U'说': case U'得': case U'地':
      return true;
    default:
      return false;
  }
}

// Two-character words that carry no content in a question, beyond the pairs
// of function characters.
constexpr std::string_view kChineseStopBigrams[] = {
    "现在", "时候", "目前", "最近", "最新", "仍然", "依然", "知道", "可以", "因为", "所以",
    "但是", "然后", "已经", "一下", "告诉", "记得", "还是", "如何", "怎样", "多少", "几个",
};

// A one-byte word, such as a lone ASCII letter or digit. fts_query_terms drops it even when it is
// a prefix.
bool is_lone_ascii(std::string_view word) {
  return word.size() == 1 && static_cast<unsigned char>(word[0]) < 0x80;
}

// Fills `starts` with the byte offset of each letter of the CJK run that
// begins at `pos`, then the run's end, which it returns.
size_t cjk_run(std::string_view text, size_t pos, std::vector<size_t>& starts) {
  // On return `starts` holds one entry per letter plus the end offset, so a run of n letters gives
  // n + 1 entries. Callers call it only at a CJK letter; otherwise the run is empty and `end`
  // equals `pos`.
  starts.clear();
  size_t end = pos;
  while (end < text.size()) {
    DecodedChar c = decode_utf8(text, end);
    if (!is_cjk(c.cp)) break;
    starts.push_back(end);
    end += c.len;
  }
  starts.push_back(end);
  return end;
}

}  // namespace

bool is_cjk(char32_t cp) {
  const bool in_script = (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
                         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x3134F) ||
                         (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x31F0 && cp <= 0x31FF) ||
                         (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0x1100 && cp <= 0x11FF) ||
                         (cp >= 0x3130 && cp <= 0x318F);
  // Only letters and digits of these scripts count, so punctuation and symbols inside the ranges
  // stay outside a run.
  return in_script && is_alphanumeric(cp);
}

// Example: "我爱北京" has 4 letters, 5 starts, and becomes " 我爱 爱北 北京 ". A lone letter is copied as it
// is. Non-CJK bytes pass through unchanged.
std::string segment_cjk(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  size_t pos = 0;
  while (pos < text.size()) {
    DecodedChar d = decode_utf8(text, pos);
    if (!is_cjk(d.cp)) {
      out.append(text.substr(pos, d.len));
      pos += d.len;
      continue;
    }
    std::vector<size_t> starts;
    const size_t end = cjk_run(text, pos, starts);
    // The padding spaces part the bigrams from neighbouring Latin letters, which the tokenizer
    // would otherwise read as one token together with them.
    out += ' ';
    if (starts.size() == 2) {
      out.append(text.substr(pos, end - pos));
    } else {
      for (size_t i = 0; i + 2 < starts.size(); ++i) {
        if (i > 0) out += ' ';
        out.append(text.substr(starts[i], starts[i + 2] - starts[i]));
      }
    }
    out += ' ';
    pos = end;
  }
  return out;
}

// Only the words a search should find: a Relationship contributes its relation alone, and the last
// branch covers every remaining kind by its title.
std::string indexed_text(const MemContent& content) {
  auto spaced = [](std::string s) {
    // Underscores become spaces, so "works_at" is read as the two words "works" and "at".
    std::ranges::replace(s, '_', ' ');
    return s;
  };
  std::string words = std::visit(
      [&](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, content::Text>) {
          return c.text;
        } else if constexpr (std::is_same_v<T, content::Fact>) {
          return c.subject + ' ' + spaced(c.predicate) + ' ' + c.object;
        } else if constexpr (std::is_same_v<T, content::Preference>) {
          return spaced(c.key) + ' ' + c.value;
        } else if constexpr (std::is_same_v<T, content::Relationship>) {
          return spaced(c.relation);
        } else if constexpr (std::is_same_v<T, content::Pattern>) {
          std::string out = c.trigger;
          for (const std::string& a : c.actions) out += ' ' + a;
          return out;
        } else {
          return c.title;
        }
      },
      content);
  return segment_cjk(words);
}

namespace {

// Cuts `text` as the tokenizer does: word(w, prefix) for each run of letters
// and digits outside CJK (prefix: a "*" follows it), run(starts) for each
// run of CJK letters, given the byte offset of each of its letters and of
// its end.
template <class Word, class Run>
void cut_terms(std::string_view text, Word&& word, Run&& run) {
  size_t pos = 0;
  std::vector<size_t> starts;
  while (pos < text.size()) {
    DecodedChar d = decode_utf8(text, pos);
    if (is_cjk(d.cp)) {
      const size_t end = cjk_run(text, pos, starts);
      run(starts);
      pos = end;
      continue;
    }
    if (!is_alphanumeric(d.cp)) {
      pos += d.len;
      continue;
    }
    // A word ends at the first byte that is not a letter or digit, and also where a CJK letter
    // begins, so "abc北京" yields the word "abc" and then a run.
    size_t end = pos;
    while (end < text.size()) {
      DecodedChar c = decode_utf8(text, end);
      if (!is_alphanumeric(c.cp) || is_cjk(c.cp)) break;
      end += c.len;
    }
    // The prefix flag is set only when the byte right after the word is '*'. For "foo* bar" this
    // gives ("foo", true) and then ("bar", false).
    word(text.substr(pos, end - pos), end < text.size() && text[end] == '*');
    pos = end;
  }
}

// The bigrams of a run (a lone letter: itself), as slices of `text`.
std::vector<std::string_view> run_terms(std::string_view text, const std::vector<size_t>& starts) {
  // Cuts exactly as segment_cjk does, so a query bigram is the same string as an indexed one.
  std::vector<std::string_view> out;
  if (starts.size() == 2) {
    out.push_back(text.substr(starts[0], starts[1] - starts[0]));
    return out;
  }
  for (size_t i = 0; i + 2 < starts.size(); ++i)
    out.push_back(text.substr(starts[i], starts[i + 2] - starts[i]));
  return out;
}

}  // namespace

std::vector<FtsTerm> fts_query_terms(std::string_view query, std::span<const std::string> left_out) {
  const auto& stop = english_stop_words();
  std::unordered_set<std::string> excluded, emitted;
  // Each left-out name is cut like a query: its words are lowercased and its bigrams kept as they
  // are, and a query term equal to any of them is skipped.
  for (const std::string& name : left_out) {
    cut_terms(
        name, [&](std::string_view w, bool) { excluded.insert(to_lower(w)); },
        [&](const std::vector<size_t>& starts) {
          for (std::string_view t : run_terms(name, starts)) excluded.emplace(t);
        });
  }
  std::vector<FtsTerm> out;
  auto append_term = [&](std::string_view word, bool prefix) { out.push_back({std::string(word), prefix}); };
  cut_terms(
      query,
      [&](std::string_view raw, bool prefix) {
        std::string word = to_lower(raw);
        // An excluded word is dropped whether or not the query marks it as a prefix.
        if (excluded.contains(word)) return;  // prefix or not
        if (is_lone_ascii(word) || (!prefix && stop.contains(word))) return;
        // The key carries the "*" of a prefix, so "foo" and "foo*" are both emitted, each only
        // once. Terms keep the order of their first appearance.
        if (!emitted.insert(prefix ? word + "*" : word).second) return;
        append_term(word, prefix);
      },
      [&](const std::vector<size_t>& starts) {
        const std::vector<std::string_view> terms = run_terms(query, starts);
        // A lone CJK letter in the query becomes a prefix term, matching every indexed bigram that
        // begins with it.
        if (starts.size() == 2) {
          // A lone letter: as the prefix of the bigrams it begins.
          std::string_view one = terms[0];
          if (is_chinese_function_char(decode_utf8(one, 0).cp) || excluded.contains(std::string(one)))
            return;
          if (emitted.insert(std::string(one) + "*").second) append_term(one, true);
          return;
        }
        for (size_t i = 0; i < terms.size(); ++i) {
          // Bigram i spans letters i and i+1. It is dropped when both are function characters (我们)
          // or when it is a listed stop bigram (现在).
          const bool functional = is_chinese_function_char(decode_utf8(query, starts[i]).cp) &&
                                  is_chinese_function_char(decode_utf8(query, starts[i + 1]).cp);
          if (functional ||
              std::ranges::find(kChineseStopBigrams, terms[i]) != std::end(kChineseStopBigrams))
            continue;
          if (excluded.contains(std::string(terms[i]))) continue;
          if (emitted.insert(std::string(terms[i])).second) append_term(terms[i], false);
        }
      });
  return out;
}

// Example: terms "coffee" and "tea" (prefix) give "\"coffee\" OR \"tea\"*". No terms give an empty
// string.
std::string fts_match_text(std::string_view query, std::span<const std::string> left_out) {
  std::string match;
  for (const FtsTerm& term : fts_query_terms(query, left_out)) {
    if (!match.empty()) match += " OR ";
    match += '"';
    match += term.text;
    match += '"';
    if (term.prefix) match += '*';
  }
  return match;
}

// Text that does not decode as content JSON is indexed as raw text, with its CJK runs still cut
// into bigrams.
std::string fts_text_of_json(std::string_view json) {
  auto content = decode_content_json(json);
  return content ? indexed_text(*content) : segment_cjk(json);
}

// Example: 100 rows with 10 hits give log(90.5 / 10.5) ≈ 2.15. At 60 hits the log is negative and
// is raised to 1e-6, so a common term still counts a little. The negated test also catches NaN.
double fts_idf(int64_t rows, int64_t hits) {
  double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
  if (!(idf > 1e-6)) idf = 1e-6;
  return idf;
}

// Each term's saturated frequency is weighted by its idf, and the sum is divided by the total idf.
// The saturated value is exactly 1 at f = 1 with an average-length row and grows toward k1 + 1,
// hence the cap at 1. Without terms (idf_sum 0) the share is 0.
double bm25_share(std::span<const double> idf, double idf_sum, std::span<const double> frequency,
                  double length, double average_length) {
  const double norm = kBm25K1 * (1 - kBm25B + kBm25B * length / average_length);
  double score = 0;
  for (size_t i = 0; i < idf.size(); ++i) {
    const double f = frequency[i];
    score += idf[i] * (f * (kBm25K1 + 1)) / (f + norm);
  }
  const double share = idf_sum > 0 ? score / idf_sum : 0;
  return std::min(share, 1.0);
}

namespace {

// ---- nerivo_fts_text ----

void fts_text_function(sqlite3_context* ctx, int, sqlite3_value** args) {
  try {
    // A NULL column gives a NULL text, so a row without content adds no terms.
    if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
      sqlite3_result_null(ctx);
      return;
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    // The text is fetched before its byte count, the order SQLite's value API asks for. A null
    // pointer (empty value or no memory) reads as empty.
    std::string_view json(data != nullptr ? data : "",
                          static_cast<size_t>(sqlite3_value_bytes(args[0])));
    const std::string text = fts_text_of_json(json);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, because `text` is destroyed on return.
    sqlite3_result_text(ctx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (...) {
    // No exception may cross back into SQLite's C code, so each one is turned into an SQL error.
    sqlite3_result_error(ctx, "nerivo_fts_text failed", -1);
  }
}

// ---- nerivo_bm25 ----

// What one query's rows share: the terms' weights and the average length.
struct Bm25Query {
  // Kept as the query's auxdata across all its rows. Only `frequency` is rewritten per row.
  std::vector<double> idf;
  double idf_sum = 0;
  double average_length = 1;
  std::vector<double> frequency;  // scratch, one per term
};

// The xQueryPhrase callback: it runs once per row holding the phrase, so `rows` ends as that
// phrase's hit count.
int count_row(const Fts5ExtensionApi*, Fts5Context*, void* rows) {
  ++*static_cast<sqlite3_int64*>(rows);
  return SQLITE_OK;
}

// Read once per query, on its first row, as FTS5's own bm25 does.
int prepare_query(const Fts5ExtensionApi* api, Fts5Context* fts, Bm25Query& q) {
  const int phrases = api->xPhraseCount(fts);
  sqlite3_int64 rows = 0, tokens = 0;
  if (int rc = api->xRowCount(fts, &rows); rc != SQLITE_OK) return rc;
  if (int rc = api->xColumnTotalSize(fts, -1, &tokens); rc != SQLITE_OK) return rc;
  // Column -1 is the total token count over all columns. An empty index falls back to 1, so
  // bm25_share never divides by zero.
  q.average_length = rows > 0 && tokens > 0 ? static_cast<double>(tokens) / static_cast<double>(rows) : 1;
  q.idf.assign(static_cast<size_t>(std::max(phrases, 0)), 0);
  q.frequency.assign(q.idf.size(), 0);
  for (int i = 0; i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    if (int rc = api->xQueryPhrase(fts, i, &hits, count_row); rc != SQLITE_OK) return rc;
    const double idf = fts_idf(rows, hits);
    q.idf[static_cast<size_t>(i)] = idf;
    q.idf_sum += idf;
  }
  return SQLITE_OK;
}

void bm25_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int,
                   sqlite3_value**) {
  try {
    // Slot 0 is empty on a query's first row. The statistics are computed then and reused for
    // every later row.
    auto* q = static_cast<Bm25Query*>(api->xGetAuxdata(fts, 0));
    if (q == nullptr) {
      auto owned = std::make_unique<Bm25Query>();
      if (int rc = prepare_query(api, fts, *owned); rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
      }
      if (int rc = api->xSetAuxdata(fts, owned.get(), [](void* p) { delete static_cast<Bm25Query*>(p); });
          rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
      }
      // Once xSetAuxdata succeeds, FTS5 frees the object with the given deleter when the query
      // ends, so the unique_ptr lets go of it here.
      q = owned.release();
    }
    // `frequency` is shared scratch, so it is reset before counting this row's instances of each
    // phrase.
    std::ranges::fill(q->frequency, 0.0);
    int instances = 0;
    if (int rc = api->xInstCount(fts, &instances); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    for (int i = 0; i < instances; ++i) {
      int phrase = 0, column = 0, offset = 0;
      if (api->xInst(fts, i, &phrase, &column, &offset) != SQLITE_OK) continue;
      if (phrase >= 0 && static_cast<size_t>(phrase) < q->frequency.size()) q->frequency[static_cast<size_t>(phrase)] += 1;
    }
    int length = 0;
    // The row's length in tokens, over all columns, as in `tokens` above.
    if (int rc = api->xColumnSize(fts, -1, &length); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    sqlite3_result_double(ctx, bm25_share(q->idf, q->idf_sum, q->frequency, static_cast<double>(length),
                                          q->average_length));
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

// The documented FTS5 handshake: the fts5() function writes its API pointer through the pointer
// bound as "fts5_api_ptr". Returns null when FTS5 is not available.
fts5_api* fts5_api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  (void)sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api;
}

// FTS5's longest token, in bytes; longer ones are cut, in documents and
// queries alike.
constexpr size_t kMaxTokenBytes = 32768;

// Cuts each token to kMaxTokenBytes, matching FTS5's own limit, and reads a negative size as 0.
// Running out of memory stops the tokenization with SQLITE_NOMEM.
int collect_token(void* out, int, const char* token, int bytes, int, int) {
  auto* tokens = static_cast<std::vector<std::string>*>(out);
  try {
    tokens->emplace_back(token, std::min(static_cast<size_t>(std::max(bytes, 0)), kMaxTokenBytes));
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

}  // namespace

// "porter" with the argument "unicode61" is Porter stemming over unicode61. Returns null when FTS5
// or either tokenizer is missing.
std::shared_ptr<FtsTokenizer> FtsTokenizer::of(sqlite3* db) {
  fts5_api* api = fts5_api_of(db);
  if (api == nullptr) return nullptr;
  std::shared_ptr<FtsTokenizer> out(new FtsTokenizer());
  void* context = nullptr;
  if (api->xFindTokenizer(api, "porter", &context, &out->api_) != SQLITE_OK) return nullptr;
  const char* args[] = {"unicode61"};
  if (out->api_.xCreate(context, args, 1, &out->instance_) != SQLITE_OK) {
    // Cleared so the destructor does not delete an instance that was never created.
    out->instance_ = nullptr;
    return nullptr;
  }
  return out;
}

FtsTokenizer::~FtsTokenizer() {
  if (instance_ != nullptr) api_.xDelete(instance_);
}

// The prefix flag applies only to a query; a document is tokenized without it. Calls on one
// instance are serialized by mu_. On failure `out` keeps whatever tokens were gathered before the
// error.
bool FtsTokenizer::tokens(std::string_view text, bool query, bool prefix, std::vector<std::string>& out) {
  out.clear();
  const int flags = query ? FTS5_TOKENIZE_QUERY | (prefix ? FTS5_TOKENIZE_PREFIX : 0) : FTS5_TOKENIZE_DOCUMENT;
  std::lock_guard lock(mu_);
  return api_.xTokenize(instance_, &out, flags, text.data(), static_cast<int>(text.size()), collect_token) ==
         SQLITE_OK;
}

bool register_full_text_functions(sqlite3* db) {
  // Deterministic and innocuous, so SQLite lets it run in indexes, triggers and views.
  if (sqlite3_create_function_v2(db, "nerivo_fts_text", 1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                 fts_text_function, nullptr, nullptr, nullptr) != SQLITE_OK)
    return false;
  fts5_api* api = fts5_api_of(db);
  // Auxiliary functions need version 2 or later of the FTS5 API. A false return can leave
  // nerivo_fts_text registered already.
  if (api == nullptr || api->iVersion < 2) return false;
  return api->xCreateFunction(api, "nerivo_bm25", nullptr, bm25_function, nullptr) == SQLITE_OK;
}

}  // namespace nerivo

namespace nerivo {
namespace {

// One tokenizer per thread, on a private in-memory connection that exists
// only to hand it out.
class ThreadTokenizer {
 public:
  // Any failed step leaves tokenizer_ null, and run then returns a storage error. The connection
  // stays open until destruction either way.
  ThreadTokenizer() {
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) != SQLITE_OK) return;
    fts5_api* api = fts5_api_of(db_);
    if (api == nullptr) return;
    void* user_data = nullptr;
    if (api->xFindTokenizer(api, "porter", &user_data, &module_) != SQLITE_OK) return;
    const char* args[] = {"unicode61"};
    if (module_.xCreate(user_data, args, 1, &tokenizer_) != SQLITE_OK) tokenizer_ = nullptr;
  }
  ~ThreadTokenizer() {
    if (tokenizer_ != nullptr) module_.xDelete(tokenizer_);
    // The tokenizer comes from this connection's FTS5 module, so it is deleted before the
    // connection is closed.
    sqlite3_close_v2(db_);
  }
  ThreadTokenizer(const ThreadTokenizer&) = delete;
  ThreadTokenizer& operator=(const ThreadTokenizer&) = delete;

  Result<std::vector<std::string>> run(std::string_view text, int flags) {
    if (tokenizer_ == nullptr) return storage_error("SQLite's porter unicode61 tokenizer is not available");
    std::vector<std::string> out;
    auto each = [](void* ctx, int, const char* token, int size, int, int) -> int {
      try {
        // Tokens are kept at their full length here, unlike collect_token's cut.
        static_cast<std::vector<std::string>*>(ctx)->emplace_back(token, static_cast<size_t>(size));
        return SQLITE_OK;
      } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
      }
    };
    const int rc = module_.xTokenize(tokenizer_, &out, flags, text.data(), static_cast<int>(text.size()), each);
    if (rc != SQLITE_OK) return storage_error(std::string("tokenizing failed: ") + sqlite3_errstr(rc));
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  fts5_tokenizer module_{};
  Fts5Tokenizer* tokenizer_ = nullptr;
};

}  // namespace

Result<std::vector<std::string>> fts_tokens(std::string_view text, FtsTokenize mode) {
  // xTokenize takes an int length, so longer text is refused before the call.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return fail(CoreError::invalid_input("text too long to index"));
  // Created on a thread's first call and kept until the thread exits, so no lock is needed.
  thread_local ThreadTokenizer tokenizer;
  // Document, Query, and otherwise Query with the prefix flag.
  const int flags = mode == FtsTokenize::Document ? FTS5_TOKENIZE_DOCUMENT
                    : mode == FtsTokenize::Query  ? FTS5_TOKENIZE_QUERY
                                                  : FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX;
  return tokenizer.run(text, flags);
}

}  // namespace nerivo
