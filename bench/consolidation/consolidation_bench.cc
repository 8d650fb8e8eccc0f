// One consolidation cycle over a store of N episodes, step by step, beside a
// baseline from the same run: a bare SELECT of the same Episodic rows'
// salience columns (id, salience_json, salience_score), no decoding.
//
// The store: most episodes distinct; a few hundred small recurring groups
// (3 to 5 letter-case variants of one text); a hundred paraphrase trios
// (three texts with near-identical embeddings); half of the episodes with a
// 384-dimension embedding; last access spread over the past 2,000 hours;
// mostly Normal, some Temporary and Permanent.
//
// Printed per size:
//   - the baseline read and each step of a first cycle (every episode has
//     decay to catch up on) and of a second one straight after (steady state);
//   - the decay computation alone over every page, on one thread and on the
//     TBB pool, and the speed-up;
//   - one page's batch write (update_salience_batch of 1,000 rows);
//   - add_fact-like inserts (store_fact) from another process: p50, p99 and
//     max while idle and while the first cycle runs.
//
// Usage: consolidation_bench [episodes ...]   (default: 10000 100000)
//        consolidation_bench --steady [episodes]   (default 100000: a first
//        cycle over episodes that all stay, then steady cycles after 100
//        new episodes each)
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/consolidation/consolidation_cycle.h"
#include "core/engine/engine.h"
#include "core/index/memory_index.h"
#include "core/model/content_hash.h"
#include "core/model/memory_json.h"
#include "core/storage/sqlite_store_impl.h"

namespace nerivo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDims = 384;
constexpr size_t kInsertBatch = 1000;

using bench::check;

using bench::ms_since;

int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

const char* kWords[] = {"morning", "walked", "dog", "coffee", "meeting", "sister", "train", "late",
                        "dinner", "rain", "book", "finished", "called", "mother", "project",
                        "deadline", "park", "gym", "weekend", "movie", "cooked", "pasta", "garden",
                        "office", "doctor", "holiday", "beach", "friend", "birthday", "music"};

std::string sentence(std::mt19937_64& rng, size_t serial) {
  std::string s;
  const int words = 8 + static_cast<int>(rng() % 10);
  for (int w = 0; w < words; ++w) {
    if (w) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  s += " #" + std::to_string(serial);  // distinct
  return s;
}

Embedding random_unit(std::mt19937_64& rng) {
  std::normal_distribution<float> normal;
  Embedding v(kDims);
  float sq = 0;
  for (float& x : v) {
    x = normal(rng);
    sq += x * x;
  }
  const float inv = 1.0f / std::sqrt(sq);
  for (float& x : v) x *= inv;
  return v;
}

Embedding near(const Embedding& base, std::mt19937_64& rng, float noise) {
  std::normal_distribution<float> normal(0, noise);
  Embedding v = base;
  for (float& x : v) x += normal(rng);
  return v;
}

// Steady runs: every episode was touched within the last hour, so that no
// decay is due and nothing is swept.
bool recent_access = false;

MemoryRecord make_episode(std::string text, std::mt19937_64& rng, Timestamp now) {
  MemoryRecord r;
  r.id = Uuid::new_v4();
  r.tier = MemoryTier::Episodic;
  r.content = content::Text{std::move(text)};
  r.temporal.ingestion_time = now - std::chrono::hours(rng() % 2000);
  r.temporal.last_accessed = now - std::chrono::minutes(rng() % (recent_access ? 60 : 2000 * 60));
  const int kind = static_cast<int>(rng() % 20);
  r.temporal.durability = kind == 0 ? Durability::Permanent : kind < 4 ? Durability::Temporary : Durability::Normal;
  r.source.channel = "telegram";
  const float base = 0.2f + static_cast<float>(rng() % 70) / 100.0f;
  r.salience = {base, 1, 1, 1, base};
  r.content_hash = compute_content_hash(r.content);
  return r;
}

// Builds the store in batches of insert_memories; returns the episodes made.
size_t build_store(Storage& store, size_t n, size_t& groups, size_t& trios) {
  std::mt19937_64 rng(42);
  const Timestamp now = now_utc();
  std::vector<MemoryRecord> batch;
  size_t made = 0, serial = 0;
  groups = std::max<size_t>(3, n / 300);  // 10k: 33; 100k: 333
  trios = 100;
  auto flush = [&] {
    check(store.insert_memories(batch).has_value(), "insert_memories");
    made += batch.size();
    batch.clear();
  };
  auto push = [&](MemoryRecord r, bool with_vector, const Embedding* vector) {
    if (with_vector) r.embedding = std::make_shared<const Embedding>(vector ? *vector : random_unit(rng));
    batch.push_back(std::move(r));
    if (batch.size() == kInsertBatch) flush();
  };
  // Recurring groups spread over the whole store: one member every
  // n / (members) episodes or so, by interleaving them with the distinct ones.
  std::vector<MemoryRecord> recurring;
  for (size_t g = 0; g < groups; ++g) {
    const std::string text = sentence(rng, 1'000'000 + g);
    const int members = 3 + static_cast<int>(rng() % 3);
    for (int m = 0; m < members; ++m) {
      std::string variant = text;
      if (m % 2) std::transform(variant.begin(), variant.end(), variant.begin(), ::toupper);
      if (m == 2) variant[0] = static_cast<char>(::toupper(variant[0]));
      recurring.push_back(make_episode(std::move(variant), rng, now));
    }
  }
  std::shuffle(recurring.begin(), recurring.end(), rng);
  std::vector<std::pair<MemoryRecord, Embedding>> paraphrases;
  for (size_t t = 0; t < trios; ++t) {
    const Embedding base = random_unit(rng);
    for (int m = 0; m < 3; ++m) {
      paraphrases.emplace_back(make_episode(sentence(rng, 2'000'000 + t * 3 + m), rng, now),
                               near(base, rng, 0.01f));
    }
  }
  std::shuffle(paraphrases.begin(), paraphrases.end(), rng);
  const size_t special = recurring.size() + paraphrases.size();
  check(special < n, "store too small for its groups");
  const size_t distinct = n - special;
  size_t next_recurring = 0, next_paraphrase = 0;
  for (size_t i = 0; i < distinct; ++i) {
    push(make_episode(sentence(rng, serial++), rng, now), rng() % 2 == 0, nullptr);
    // Interleave the special ones evenly.
    while (next_recurring < recurring.size() && next_recurring * distinct < (i + 1) * recurring.size()) {
      push(std::move(recurring[next_recurring++]), rng() % 2 == 0, nullptr);
    }
    while (next_paraphrase < paraphrases.size() &&
           next_paraphrase * distinct < (i + 1) * paraphrases.size()) {
      auto& [r, v] = paraphrases[next_paraphrase++];
      push(std::move(r), true, &v);
    }
  }
  if (!batch.empty()) flush();
  return made;
}

// The baseline: every Episodic row's salience columns, bare.
double bare_salience_read_ms(const std::string& path, size_t& rows) {
  sqlite3* raw = nullptr;
  check(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "open bare");
  sqlite::DbHandle db(raw);
  sqlite3_exec(raw, "PRAGMA cache_size=-64000; PRAGMA mmap_size=268435456;", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  check(sqlite3_prepare_v2(raw,
                           "SELECT id, salience_json, salience_score FROM memories WHERE tier = 'episodic'",
                           -1, &s, nullptr) == SQLITE_OK,
        "prepare bare");
  sqlite::StmtHandle stmt(s);
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    size_t n = 0, bytes = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      bytes += static_cast<size_t>(sqlite3_column_bytes(s, 0));
      bytes += reinterpret_cast<uintptr_t>(sqlite3_column_text(s, 1)) != 0;
      bytes += static_cast<size_t>(sqlite3_column_bytes(s, 1));
      bytes += sqlite3_column_double(s, 2) > 0;
      ++n;
    }
    sqlite3_reset(s);
    check(bytes > 0 || n == 0, "bare read");
    rows = n;
    best = std::min(best, ms_since(start));
  }
  return best;
}

// The baseline of a first cycle: a bare UPDATE of the same rows' salience
// columns (rewriting the values they hold), in one transaction.
double bare_salience_update_ms(const std::string& path, size_t& rows) {
  sqlite3* raw = nullptr;
  check(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK, "open bare");
  sqlite::DbHandle db(raw);
  sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-64000;", nullptr,
               nullptr, nullptr);
  const auto start = Clock::now();
  check(sqlite3_exec(raw,
                     "BEGIN IMMEDIATE; UPDATE memories SET salience_json = salience_json || '', "
                     "salience_score = salience_score + 0 WHERE tier = 'episodic'; COMMIT;",
                     nullptr, nullptr, nullptr) == SQLITE_OK,
        "bare update");
  const double ms = ms_since(start);
  rows = static_cast<size_t>(sqlite3_changes(raw));
  return ms;
}

const char* step_name(CycleStep s) {
  switch (s) {
    case CycleStep::Decay: return "1 decay";
    case CycleStep::Grouping: return "2 grouping";
    case CycleStep::Candidates: return "3 candidates";
    case CycleStep::Clustering: return "4 clustering";
    case CycleStep::Promotion: return "5 promotion";
    case CycleStep::Sweep: return "6 sweep";
    case CycleStep::Counts: return "7 counts";
  }
  return "?";
}

void timed_cycle(const char* title, MemoryEngine& engine, double baseline_ms, ClusteringState& clustering) {
  std::vector<std::pair<CycleStep, double>> steps;
  auto last = Clock::now();
  const auto start = last;
  ConsolidationParams params;
  params.clustering = &clustering;
  auto report = run_consolidation_cycle(engine.store(), engine.index(), params,
                                        [&](CycleStep step) {
                                          steps.emplace_back(step, ms_since(last));
                                          last = Clock::now();
                                        });
  const double total = ms_since(start);
  check(report.has_value(), "cycle");
  std::printf("  %s: %.1f ms = %.1fx baseline  (scanned %llu, decayed %llu, promoted %llu, swept %llu)\n",
              title, total, total / baseline_ms, (unsigned long long)report->episodes_scanned,
              (unsigned long long)report->decayed_updated, (unsigned long long)report->promoted_to_semantic,
              (unsigned long long)report->decayed_swept);
  for (const auto& [step, ms] : steps) {
    std::printf("    %-14s %10.1f ms  %7.2fx baseline\n", step_name(step), ms, ms / baseline_ms);
  }
}

// The decay computation alone over every page (already listed), best of 3.
double decay_compute_ms(const std::vector<RecordList>& pages, Timestamp now) {
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    size_t updates = 0;
    for (const RecordList& page : pages) updates += decay_page(page, now, ConsolidationParams{}).size();
    check(updates > 0, "decay computed nothing");
    best = std::min(best, ms_since(start));
  }
  return best;
}

// ---- The writer in another process ----

struct Latencies {
  std::vector<double> idle_ms, during_ms;
};

void print_latencies(const char* title, std::vector<double> v) {
  if (v.empty()) {
    std::printf("    %-8s no samples\n", title);
    return;
  }
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
  std::printf("    %-8s n=%zu  p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", title, v.size(), at(0.5), at(0.99),
              v.back());
}

// The child: store_fact every 2 ms until a byte arrives on `stop`, then
// writes (start_ns, latency_ns) pairs to `out`.
[[noreturn]] void writer_child(const std::string& path, int stop, int out) {
  auto engine = MemoryEngine::open(path);
  if (!engine) {
    std::fprintf(stderr, "writer process: %s\n", engine.error().message().c_str());
    _exit(2);
  }
  std::vector<int64_t> samples;
  uint64_t failures = 0;
  MemSource source;
  source.channel = "cli";
  fcntl(stop, F_SETFL, O_NONBLOCK);
  char byte;
  for (uint64_t i = 0; read(stop, &byte, 1) != 1; ++i) {
    const int64_t start = mono_ns();
    auto fact = (*engine)->store_fact("User", "noted", "thing " + std::to_string(i), 0.7f, source, std::nullopt);
    const int64_t took = mono_ns() - start;
    // A failure (the busy timeout running out) is a sample too, marked
    // by a negative latency, and the writer carries on.
    if (!fact && failures++ == 0) {
      std::fprintf(stderr, "writer process: %s\n", fact.error().message().c_str());
    }
    samples.push_back(start);
    samples.push_back(fact ? took : -took);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const char* p = reinterpret_cast<const char*>(samples.data());
  size_t left = samples.size() * sizeof(int64_t);
  while (left > 0) {
    const ssize_t w = write(out, p, left);
    if (w <= 0) _exit(4);
    p += w;
    left -= static_cast<size_t>(w);
  }
  _exit(0);
}

void run_size(size_t n) {
  const bench::ScratchDir scratch("nerivo_consolidation_bench");
  const fs::path& dir = scratch.path();
  const std::string path = (dir / "memory.db").string();

  std::printf("== %zu episodes\n", n);
  size_t groups = 0, trios = 0;
  {
    auto engine = MemoryEngine::open(path);
    check(engine.has_value(), "open");
    const auto start = Clock::now();
    const size_t made = build_store((*engine)->store(), n, groups, trios);
    std::printf("  built %zu episodes (%zu recurring groups, %zu paraphrase trios) in %.1f s\n", made, groups,
                trios, ms_since(start) / 1000);

    // Decay alone: every page listed up front, then computed on one thread
    // and on the pool. Salience is reset first so that every record changes.
    std::vector<RecordList> pages;
    RecordList first_page;
    for (uint64_t offset = 0;; offset += 1000) {
      auto page = (*engine)->store().list_by_tier_without_embedding(MemoryTier::Episodic, 1000, offset);
      check(page.has_value(), "list page");
      RecordList reset;
      for (const SharedRecord& r : *page) {
        MemoryRecord copy = *r;
        copy.salience.decay_factor = 1;
        reset.push_back(std::make_shared<const MemoryRecord>(std::move(copy)));
      }
      pages.push_back(std::move(reset));
      if (offset == 0) first_page = *page;
      if (page->size() < 1000) break;
    }
    const Timestamp now = now_utc();
    double one_thread = 0;
    {
      tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
      one_thread = decay_compute_ms(pages, now);
    }
    const double pool = decay_compute_ms(pages, now);
    std::printf("  decay computation over %zu pages: 1 thread %.2f ms, pool of %d %.2f ms: speed-up %.2fx\n",
                pages.size(), one_thread, tbb::info::default_concurrency(), pool, one_thread / pool);

    // One page's batch write, as the decay step issues it, writing each
    // row's salience back unchanged so that the cycles below start alike.
    {
      std::vector<SalienceUpdate> updates;
      for (const SharedRecord& r : first_page) {
        updates.push_back({r->id, encode_salience_json(r->salience), r->salience.effective_score});
      }
      const auto start = Clock::now();
      auto written = (*engine)->store().update_salience_batch(updates);
      check(written.has_value(), "batch");
      std::printf("  one page's batch write (update_salience_batch of %zu rows): %.2f ms\n", updates.size(),
                  ms_since(start));
    }
  }

  size_t rows = 0;
  const double baseline = bare_salience_read_ms(path, rows);
  std::printf("  baseline: bare SELECT of %zu Episodic rows' salience columns: %.2f ms\n", rows, baseline);
  size_t updated = 0;
  const double update_baseline = bare_salience_update_ms(path, updated);
  std::printf("  baseline: bare UPDATE of %zu Episodic rows' salience columns: %.2f ms\n", updated,
              update_baseline);

  // The writer process starts before this one opens its engine, so it
  // inherits no SQLite handles; it uses no TBB.
  int stop_pipe[2], out_pipe[2];
  check(pipe(stop_pipe) == 0 && pipe(out_pipe) == 0, "pipe");
  const pid_t child = fork();
  check(child >= 0, "fork");
  if (child == 0) {
    close(stop_pipe[1]);
    close(out_pipe[0]);
    writer_child(path, stop_pipe[0], out_pipe[1]);
  }
  close(stop_pipe[0]);
  close(out_pipe[1]);

  auto opened = MemoryEngine::open(path);
  check(opened.has_value(), "open");
  MemoryEngine& engine = **opened;

  std::this_thread::sleep_for(std::chrono::seconds(2));  // idle samples
  const int64_t cycle_start = mono_ns();
  // The similarity clusters the engine keeps from one cycle to the next.
  ClusteringState clustering;
  timed_cycle("first cycle (ratio to the bare SELECT)", engine, baseline, clustering);
  const int64_t first_end = mono_ns();
  std::printf("  first cycle / bare UPDATE: %.2fx\n",
              static_cast<double>(first_end - cycle_start) / 1e6 / update_baseline);
  const int64_t cycle_end = mono_ns();
  // The second cycle sees only what the first left Episodic: its own baseline.
  size_t rows_left = 0;
  const double baseline_left = bare_salience_read_ms(path, rows_left);
  std::printf("  baseline for the second cycle: bare SELECT of the %zu Episodic rows left: %.2f ms\n",
              rows_left, baseline_left);
  timed_cycle("second cycle", engine, baseline_left, clustering);

  // A steady cycle: what the background worker runs after a hundred stored
  // messages, here a thousand new episodes (half with a vector).
  {
    std::mt19937_64 rng(7);
    const Timestamp now = now_utc();
    std::vector<MemoryRecord> batch;
    for (size_t i = 0; i < 1000; ++i) {
      MemoryRecord r = make_episode(sentence(rng, 3'000'000 + i), rng, now);
      if (i % 2 == 0) r.embedding = std::make_shared<const Embedding>(random_unit(rng));
      batch.push_back(std::move(r));
    }
    check(engine.store().insert_memories(batch).has_value(), "insert new episodes");
    const size_t placed_before = clustering.placed_count();
    timed_cycle("steady cycle after 1,000 new episodes", engine, baseline_left, clustering);
    std::printf("  clustering state: %zu candidates placed before, %zu after, %llu full passes\n",
                placed_before, clustering.placed_count(), (unsigned long long)clustering.full_passes());
  }

  if (write(stop_pipe[1], "x", 1) != 1) std::fprintf(stderr, "writer process ended early\n");
  std::vector<int64_t> samples;
  {
    int64_t buffer[1024];
    for (;;) {
      const ssize_t r = read(out_pipe[0], buffer, sizeof buffer);
      if (r <= 0) break;
      samples.insert(samples.end(), buffer, buffer + r / static_cast<ssize_t>(sizeof(int64_t)));
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "writer process");
  close(stop_pipe[1]);
  close(out_pipe[0]);
  Latencies lat;
  size_t failed_idle = 0, failed_during = 0;
  for (size_t i = 0; i + 1 < samples.size(); i += 2) {
    const bool failed = samples[i + 1] < 0;
    const int64_t took = failed ? -samples[i + 1] : samples[i + 1];
    const double ms = static_cast<double>(took) / 1e6;
    if (samples[i] < cycle_start) {
      lat.idle_ms.push_back(ms);
      failed_idle += failed;
    } else if (samples[i] + took <= cycle_end) {
      lat.during_ms.push_back(ms);
      failed_during += failed;
    }
  }

  std::printf("  store_fact from another process (every 2 ms):\n");
  print_latencies("idle", lat.idle_ms);
  print_latencies("cycle", lat.during_ms);
  std::printf("    failed (busy timeout of 5 s ran out): idle %zu, during the cycle %zu\n", failed_idle,
              failed_during);

  opened->reset();
}

// Steady cycles over n episodes that all stay Episodic: a first cycle (the
// clustering's full pass), then rounds of 100 new episodes (what one
// background cycle follows in ingestion) each followed by a timed cycle.
void run_steady(size_t n) {
  recent_access = true;
  const fs::path dir = fs::temp_directory_path() / ("nerivo_consolidation_steady_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "memory.db").string();
  std::printf("== steady cycles over %zu episodes\n", n);
  auto opened = MemoryEngine::open(path);
  check(opened.has_value(), "open");
  MemoryEngine& engine = **opened;
  size_t groups = 0, trios = 0;
  build_store(engine.store(), n, groups, trios);
  size_t rows = 0;
  const double baseline = bare_salience_read_ms(path, rows);
  std::printf("  baseline: bare SELECT of %zu Episodic rows' salience columns: %.2f ms\n", rows, baseline);
  ClusteringState clustering;
  timed_cycle("first cycle (full pass)", engine, baseline, clustering);
  std::mt19937_64 rng(9);
  for (int round = 0; round < 3; ++round) {
    std::vector<MemoryRecord> batch;
    const Timestamp now = now_utc();
    for (size_t i = 0; i < 100; ++i) {
      MemoryRecord r = make_episode(sentence(rng, 4'000'000 + round * 100 + i), rng, now);
      if (i % 2 == 0) r.embedding = std::make_shared<const Embedding>(random_unit(rng));
      batch.push_back(std::move(r));
    }
    check(engine.store().insert_memories(batch).has_value(), "insert new episodes");
    timed_cycle("steady cycle after 100 new episodes", engine, baseline, clustering);
  }
  std::printf("  clustering state: %zu candidates placed, %llu full passes\n", clustering.placed_count(),
              (unsigned long long)clustering.full_passes());
  opened->reset();
  fs::remove_all(dir);
  recent_access = false;
}

}  // namespace
}  // namespace nerivo

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGPIPE, SIG_IGN);  // a writer process that died is reported, not fatal
  if (argc > 1 && std::string(argv[1]) == "--steady") {
    nerivo::run_steady(argc > 2 ? static_cast<size_t>(std::strtoull(argv[2], nullptr, 10)) : 100000);
    return 0;
  }
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<size_t>(std::strtoull(argv[i], nullptr, 10)));
  if (sizes.empty()) sizes = {10000, 100000};
  for (size_t n : sizes) nerivo::run_size(n);
  return 0;
}
