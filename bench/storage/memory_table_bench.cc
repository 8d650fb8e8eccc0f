// The memories table through the store, each case beside bare SQLite doing
// the same database work in the same run:
//
//   single insert    insert_memory            vs  INSERT of the already encoded row
//   batch insert     insert_memories(100)     vs  BEGIN, 100 such INSERTs, COMMIT
//   get uncached     get_memory (cache miss)  vs  SELECT by id, columns touched, no decoding
//   get cached       get_memory (cache hit)   vs  the same bare SELECT by id
//   list 1,000       list_by_tier(1000)       vs  the same SELECT, 1,000 rows, no decoding
//   file check       file_change_stamp()      vs  "PRAGMA data_version" stepped on a bare
//                                                 connection (the look for other processes'
//                                                 commits that every cached read makes first)
//
// Records carry all eight JSON columns filled and a 384-dimension embedding.
// "extra" is the store's cost over the bare work per record: for the listing,
// the decoding of one listed record (8 JSON columns and the blob) into a
// shared record. Usage: memory_table_bench [samples]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/model/memory_row.h"
#include "core/storage/sqlite_store_impl.h"
#include "core/util/time.h"

namespace nerivo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDims = 384;
constexpr size_t kBatch = 100;
constexpr size_t kListed = 1000;

MemoryRecord bench_record(size_t i) {
  MemoryRecord r;
  r.id = Uuid::new_v4();
  r.tier = MemoryTier::Episodic;
  r.content = content::Text{"I moved to Lisbon last spring and I walk along the river every morning, "
                            "message number " + std::to_string(i)};
  auto embedding = std::make_shared<Embedding>(kDims);
  for (int d = 0; d < kDims; ++d) (*embedding)[d] = static_cast<float>((i * 31 + d * 7) % 97) / 97.0f - 0.5f;
  r.embedding = std::move(embedding);
  r.temporal.event_time = *parse_rfc3339("2024-05-01T09:30:00Z");
  r.temporal.ingestion_time = *parse_rfc3339("2024-05-01T10:00:00.123Z");
  r.temporal.last_accessed = *parse_rfc3339("2024-05-02T08:00:00Z");
  r.temporal.access_count = 3;
  r.source.channel = "telegram";
  r.source.identity_id = Uuid::new_v4();
  r.source.chat_id = "chat-42";
  r.source.message_id = "m-" + std::to_string(i);
  r.salience = {0.6f, 0.2f, 0.05f, 0.97f, 0.58f};
  r.privacy.kind = PrivacyLevel::Kind::Shared;
  r.privacy.scope = "family";
  r.tags = {"travel", "home", "routine"};
  r.metadata = {{"mood", "\"calm\""}, {"turn", "17"}};
  r.links = {{Uuid::new_v4(), LinkRelation::RelatedTo, 0.7f}};
  r.content_hash = std::string(64, 'a');
  return r;
}

// Paired samples: each sample times the store and the baseline back to back
// (alternating which goes first), so that load from other processes on a
// shared machine hits both sides of a pair alike.
struct Samples {
  std::vector<double> store_ns, bare_ns;  // per operation
  void add(double store, double bare) {
    store_ns.push_back(store);
    bare_ns.push_back(bare);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Medians describe a typical run; minimums the cost with the least
// interference from other processes on a shared machine. Both are printed.
struct Figure {
  double store_med, bare_med, ratio_med;  // medians; ratio = median of paired ratios
  double store_min, bare_min;             // minimums over samples
  double ratio_min() const { return store_min / bare_min; }
  double extra_min() const { return store_min - bare_min; }
};

Figure summarise(const Samples& s) {
  std::vector<double> ratios;
  for (size_t i = 0; i < s.store_ns.size(); ++i) ratios.push_back(s.store_ns[i] / s.bare_ns[i]);
  return {median(s.store_ns), median(s.bare_ns), median(ratios),
          *std::min_element(s.store_ns.begin(), s.store_ns.end()),
          *std::min_element(s.bare_ns.begin(), s.bare_ns.end())};
}

double time_ns(size_t ops, const std::function<void()>& run) {
  auto start = Clock::now();
  run();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
         static_cast<double>(ops);
}

using bench::check;

// A bare connection with the writer's pragmas, on a file whose schema the
// store created (so the full-text triggers fire for both sides alike).
sqlite::DbHandle bare_connection(const fs::path& path, bool writer) {
  sqlite3* raw = nullptr;
  int flags = writer ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX) : (SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  check(sqlite3_open_v2(path.c_str(), &raw, flags, nullptr) == SQLITE_OK, "open bare");
  sqlite::DbHandle db(raw);
  const char* pragmas = writer ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-64000;"
                                 "PRAGMA mmap_size=268435456; PRAGMA temp_store=MEMORY; PRAGMA foreign_keys=ON;"
                                 "PRAGMA wal_autocheckpoint=1000; PRAGMA busy_timeout=5000;"
                               : "PRAGMA cache_size=-64000; PRAGMA mmap_size=268435456;"
                                 "PRAGMA temp_store=MEMORY; PRAGMA busy_timeout=5000;";
  check(sqlite3_exec(db.get(), pragmas, nullptr, nullptr, nullptr) == SQLITE_OK, "bare pragmas");
  return db;
}

sqlite::StmtHandle prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  check(sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) == SQLITE_OK,
        sqlite3_errmsg(db));
  return sqlite::StmtHandle(raw);
}

const char* kInsertSql =
    "INSERT INTO memories (id, tier, content_json, embedding_blob, temporal_json, source_json, "
    "salience_json, privacy_json, tags_json, metadata_json, links_json, content_hash, namespace, "
    "salience_score, fact_subject, fact_object, pref_key, source_channel, source_identity_id, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
    "?15, ?16, ?17, ?18, ?19, ?20, ?21)";

void bind_opt(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
  if (v) {
    sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
  } else {
    sqlite3_bind_null(s, i);
  }
}

// The bare insert: the row text is ready, only binding and stepping remain.
void bare_insert(sqlite3_stmt* s, const EncodedMemoryRow& row, const std::string& ts) {
  auto text = [&](int i, std::string_view v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  };
  text(1, row.id);
  text(2, row.tier);
  text(3, row.content_json);
  sqlite3_bind_blob(s, 4, row.embedding_blob->data(), static_cast<int>(row.embedding_blob->size()),
                    SQLITE_STATIC);
  text(5, row.temporal_json);
  text(6, row.source_json);
  text(7, row.salience_json);
  text(8, row.privacy_json);
  text(9, row.tags_json);
  text(10, row.metadata_json);
  text(11, row.links_json);
  bind_opt(s, 12, row.content_hash);
  bind_opt(s, 13, row.namespace_);
  sqlite3_bind_double(s, 14, row.salience_score);
  bind_opt(s, 15, row.fact_subject);
  bind_opt(s, 16, row.fact_object);
  bind_opt(s, 17, row.pref_key);
  text(18, row.source_channel);
  bind_opt(s, 19, row.source_identity_id);
  text(20, ts);
  text(21, ts);
  check(sqlite3_step(s) == SQLITE_DONE, "bare insert");
  sqlite3_reset(s);
}

// Steps a record select and touches each of the 13 columns the way the row
// reader does (type, then bytes), without decoding anything.
size_t bare_read_rows(sqlite3_stmt* s) {
  size_t rows = 0, bytes = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    for (int c = 0; c < 13; ++c) {
      int type = sqlite3_column_type(s, c);
      if (type == SQLITE_TEXT) {
        bytes += reinterpret_cast<uintptr_t>(sqlite3_column_text(s, c)) != 0;
        bytes += static_cast<size_t>(sqlite3_column_bytes(s, c));
      } else if (type == SQLITE_BLOB) {
        bytes += reinterpret_cast<uintptr_t>(sqlite3_column_blob(s, c)) != 0;
        bytes += static_cast<size_t>(sqlite3_column_bytes(s, c));
      }
    }
    ++rows;
  }
  sqlite3_reset(s);
  check(bytes > 0 || rows == 0, "bare read");
  return rows;
}

// Times `store_op` and `bare_op` (each doing `ops` operations) as one pair.
void pair(Samples& samples, int sample, size_t ops, const std::function<void()>& store_op,
          const std::function<void()>& bare_op) {
  double store = 0, bare = 0;
  if (sample % 2 == 0) {
    store = time_ns(ops, store_op);
    bare = time_ns(ops, bare_op);
  } else {
    bare = time_ns(ops, bare_op);
    store = time_ns(ops, store_op);
  }
  samples.add(store, bare);
}

int run(int samples_per_case) {
  const bench::ScratchDir scratch("nerivo_bench");
  const fs::path& dir = scratch.path();

  // ---- Writes: the store on one file, the bare connection on another with
  // the same schema (the full-text triggers fire on both sides alike).
  const fs::path store_path = dir / "store.db";
  const fs::path bare_path = dir / "bare.db";
  auto opened = SqliteStore::open(store_path.string());
  check(opened.has_value(), "open store");
  SqliteStore& store = **opened;
  {
    auto schema_only = SqliteStore::open(bare_path.string());
    check(schema_only.has_value(), "open bare schema");
  }
  auto bare_writer = bare_connection(bare_path, true);
  auto bare_insert_stmt = prepare(bare_writer.get(), kInsertSql);
  const std::string bare_ts = format_rfc3339(now_utc(), UtcSuffix::Numeric);

  constexpr size_t kSinglePerSample = 50;
  Samples single, batch;
  for (int sample = 0; sample < samples_per_case; ++sample) {
    std::vector<MemoryRecord> records;
    std::vector<EncodedMemoryRow> rows;
    for (size_t i = 0; i < kSinglePerSample; ++i) {
      records.push_back(bench_record(i));
      rows.push_back(encode_memory_row(bench_record(i)));
    }
    pair(single, sample, kSinglePerSample,
         [&] { for (const auto& r : records) check(store.insert_memory(r).has_value(), "insert_memory"); },
         [&] { for (const auto& row : rows) bare_insert(bare_insert_stmt.get(), row, bare_ts); });

    std::vector<MemoryRecord> batch_records;
    std::vector<EncodedMemoryRow> batch_rows;
    for (size_t i = 0; i < kBatch; ++i) {
      batch_records.push_back(bench_record(i));
      batch_rows.push_back(encode_memory_row(bench_record(i)));
    }
    pair(batch, sample, kBatch,
         [&] { check(store.insert_memories(batch_records).has_value(), "insert_memories"); },
         [&] {
           check(sqlite3_exec(bare_writer.get(), "BEGIN TRANSACTION;", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
           for (const auto& row : batch_rows) bare_insert(bare_insert_stmt.get(), row, bare_ts);
           check(sqlite3_exec(bare_writer.get(), "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
         });
  }
  opened->reset();
  bare_writer.reset();

  // ---- Reads, on a file of their own: 2 x the record cache's capacity of
  // episodic records (so that reading them in order always misses) and
  // exactly 1,000 working records for the listing (so that its sort covers
  // only the listed rows). The bare reader reads the same file.
  const fs::path read_path = dir / "read.db";
  auto read_opened = SqliteStore::open(read_path.string());
  check(read_opened.has_value(), "open read store");
  SqliteStore& reads = **read_opened;
  std::vector<Uuid> ids;
  for (size_t n = 0; n < 2 * SqliteStore::kRecordCacheCapacity; n += kBatch) {
    std::vector<MemoryRecord> more;
    for (size_t i = 0; i < kBatch; ++i) {
      more.push_back(bench_record(n + i));
      ids.push_back(more.back().id);
    }
    check(reads.insert_memories(more).has_value(), "fill episodic");
  }
  {
    std::vector<MemoryRecord> working;
    for (size_t i = 0; i < kListed; ++i) {
      working.push_back(bench_record(i));
      working.back().tier = MemoryTier::Working;
    }
    check(reads.insert_memories(working).has_value(), "fill working");
  }
  read_opened->reset();  // reopen: empty caches
  read_opened = SqliteStore::open(read_path.string());
  check(read_opened.has_value(), "reopen read store");
  SqliteStore& cold = **read_opened;

  std::vector<std::string> id_texts;
  for (const auto& id : ids) id_texts.push_back(id.to_string());
  auto bare_reader = bare_connection(read_path, false);
  auto bare_get = prepare(bare_reader.get(), std::string(sqlite::kSelectRecord) + " WHERE id = ?1");
  auto bare_list = prepare(bare_reader.get(), std::string(sqlite::kSelectRecord) +
                                                  " WHERE tier = ?1 ORDER BY created_at DESC LIMIT ?2");

  constexpr size_t kGetsPerSample = 256;
  auto bare_version = prepare(bare_reader.get(), "PRAGMA data_version");
  Samples miss, hit, list, file_check;
  size_t next = 0;  // position in the cycle over all ids
  for (int sample = 0; sample < samples_per_case; ++sample) {
    const size_t begin = next;
    next = (next + kGetsPerSample) % ids.size();
    pair(miss, sample, kGetsPerSample,
         [&] {
           for (size_t i = 0; i < kGetsPerSample; ++i) {
             check(cold.get_memory(ids[(begin + i) % ids.size()]).value() != nullptr, "get miss");
           }
         },
         [&] {
           for (size_t i = 0; i < kGetsPerSample; ++i) {
             const std::string& text = id_texts[(begin + i) % ids.size()];
             sqlite3_bind_text(bare_get.get(), 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
             check(bare_read_rows(bare_get.get()) == 1, "bare get");
           }
         });
  }
  check(cold.record_cache_size_for_test() == SqliteStore::kRecordCacheCapacity, "cache full");
  // The ids read last are the cached ones.
  std::vector<Uuid> hot;
  for (size_t i = 0; i < kGetsPerSample; ++i) hot.push_back(ids[(next + ids.size() - 1 - i) % ids.size()]);
  for (int sample = 0; sample < samples_per_case; ++sample) {
    const std::string& text = id_texts[(next + ids.size() - 1) % ids.size()];
    pair(hit, sample, kGetsPerSample * 20,
         [&] {
           for (int rep = 0; rep < 20; ++rep) {
             for (const auto& id : hot) check(cold.get_memory(id).value() != nullptr, "get hit");
           }
         },
         [&] {
           for (size_t i = 0; i < kGetsPerSample * 20; ++i) {
             sqlite3_bind_text(bare_get.get(), 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
             check(bare_read_rows(bare_get.get()) == 1, "bare get");
           }
         });
    // The listed records are freed outside the timed part: freeing is not
    // decoding, and the baseline allocates nothing.
    RecordList kept;
    pair(list, sample, kListed,
         [&] {
           kept = cold.list_by_tier(MemoryTier::Working, kListed).value();
           check(kept.size() == kListed, "list");
         },
         [&] {
           sqlite3_bind_text(bare_list.get(), 1, "working", -1, SQLITE_STATIC);
           sqlite3_bind_int64(bare_list.get(), 2, static_cast<sqlite3_int64>(kListed));
           check(bare_read_rows(bare_list.get()) == kListed, "bare list");
         });
    kept.clear();
    constexpr size_t kChecks = 2000;
    pair(file_check, sample, kChecks,
         [&] {
           for (size_t i = 0; i < kChecks; ++i) check(cold.file_change_stamp().has_value(), "stamp");
         },
         [&] {
           for (size_t i = 0; i < kChecks; ++i) {
             check(sqlite3_step(bare_version.get()) == SQLITE_ROW, "bare data_version");
             sqlite3_reset(bare_version.get());
           }
         });
  }

  const Figure f_single = summarise(single);
  const Figure f_batch = summarise(batch);
  const Figure f_miss = summarise(miss);
  const Figure f_hit = summarise(hit);
  const Figure f_list = summarise(list);
  const Figure f_check = summarise(file_check);

  std::printf("memories table, %d paired samples per case; ns per record; baseline = bare SQLite "
              "in the same run\n", samples_per_case);
  std::printf("%-24s %10s %10s %6s | %10s %10s %6s %10s\n", "case", "store med", "base med", "ratio",
              "store min", "base min", "ratio", "extra min");
  auto line = [](const char* name, const Figure& f) {
    std::printf("%-24s %10.0f %10.0f %6.2f | %10.0f %10.0f %6.2f %10.0f\n", name, f.store_med,
                f.bare_med, f.ratio_med, f.store_min, f.bare_min, f.ratio_min(), f.extra_min());
  };
  line("insert_memory (single)", f_single);
  line("insert_memories (x100)", f_batch);
  line("get_memory uncached", f_miss);
  line("get_memory cached", f_hit);
  line("list_by_tier (1,000)", f_list);
  line("file_change_stamp", f_check);
  // Inserts are dominated by WAL checkpoints, which land in one side's sample
  // or the other's at random: their minimums compare unlike samples, so the
  // insert target is judged on the paired median. Reads are CPU-bound: their
  // minimums are the cost with the least interference from other processes.
  std::printf("targets: single insert ratio (paired median) %.2f <= 1.20: %s; decoding a listed "
              "record (list extra per record, minimums) %.0f ns <= 3000: %s; cached get_memory "
              "(minimum) %.0f ns < 500: %s\n",
              f_single.ratio_med, f_single.ratio_med <= 1.2 ? "met" : "MISSED", f_list.extra_min(),
              f_list.extra_min() <= 3000 ? "met" : "MISSED", f_hit.store_min,
              f_hit.store_min < 500 ? "met" : "MISSED");

  read_opened->reset();
  bare_get.reset();
  bare_list.reset();
  bare_version.reset();
  bare_reader.reset();
  return 0;
}

}  // namespace
}  // namespace nerivo

int main(int argc, char** argv) {
  int samples = argc > 1 ? std::atoi(argv[1]) : 31;
  if (samples < 1) samples = 1;
  return nerivo::run(samples);
}
