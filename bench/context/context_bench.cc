// Context block latency: get_context(500) and get_context(4000) on a store of
// 100k episodes, 200 people, 500 beliefs and a few patterns, with 1k and then
// 10k Semantic facts and preferences (the same store, grown in between).
//
//   context_bench [semantic sizes, default 1000,10000] [samples, default 200]
//                 [episodes, default 100000]
//
// Baseline, measured in the same run and paired sample by sample with each
// series (alternating which goes first): the bare SELECT of the same Semantic
// rows, stepped on a connection of its own with each column touched but
// nothing decoded. Then the time of each step of the call, timed one by one.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/context/context_builder.h"
#include "core/context/context_lines.h"
#include "core/engine/engine.h"
#include "core/storage/sqlite_store_impl.h"

using namespace nerivo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Each person gets one telegram identity, "u0" to "u199", and serves as a conversation partner in
// the samples.
constexpr size_t kPeople = 200;
constexpr size_t kBeliefs = 500;
constexpr size_t kPatterns = 40;
// Records are handed to insert_memories in batches of this many; the last batch may be shorter.
constexpr size_t kBatch = 1000;

using bench::check;
using bench::micros;

// A seeded source of made-up text: a vocabulary of 3000 syllable words, drawn once and allowed to
// repeat, then words, names and sentences picked from it with the same generator, so one seed
// gives the same text each run.
class World {
 public:
  // The vocabulary is drawn first, so every later pick depends on it having taken its share of the
  // generator's output.
  explicit World(uint64_t seed) : rng_(seed) {
    words_ = bench::syllable_words(rng_, bench::kSyllables, 3000, /*distinct=*/false);
  }
  const std::string& word() { return words_[pick(words_.size())]; }
  // Every syllable starts with a lowercase ASCII letter, so shifting by 'A' - 'a' capitalises it:
  // "kalo" becomes "Kalo".
  std::string name() {
    std::string n = word();
    n[0] = static_cast<char>(n[0] - 'a' + 'A');
    return n;
  }
  std::string sentence(int min_words, int max_words) {
    std::string s;
    // The word count is uniform over min_words to max_words inclusive, e.g. 6 to 30 for episodes.
    for (int i = 0, n = std::uniform_int_distribution<int>(min_words, max_words)(rng_); i < n; ++i) {
      if (i) s += ' ';
      s += word();
    }
    return s;
  }
  // n must be at least 1, since callers use the result as an index into a list of n items.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  float unit() { return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng_); }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
};

// Ingestion is up to a year back (525,600 minutes). Last access falls halfway between ingestion
// and now. The base and final salience scores are equal, somewhere from 0.1 up to just under 1.0.
MemoryRecord make_record(World& w, MemoryTier tier, MemContent content, Timestamp now) {
  MemoryRecord r;
  r.id = Uuid::new_v4();
  r.tier = tier;
  r.content = std::move(content);
  const auto age = std::chrono::minutes(w.pick(60 * 24 * 365));
  r.temporal.ingestion_time = now - age;
  r.temporal.last_accessed = now - age / 2;
  const char* channels[] = {"telegram", "slack", "cli", "email"};
  r.source.channel = channels[w.pick(4)];
  const float s = 0.1f + 0.9f * w.unit();
  r.salience = Salience{s, 0.5f, 1.0f, 1.0f, s};
  return r;
}

// The store's own error is printed before check exits, and the batch is emptied so the caller can
// keep filling it.
void insert_all(MemoryEngine& engine, std::vector<MemoryRecord>& batch) {
  auto n = engine.store().insert_memories(batch);
  if (!n) std::fprintf(stderr, "insert failed: %s\n", n.error().message().c_str());
  check(n.has_value(), "insert_memories");
  batch.clear();
}

// Adds people first, then episodes, beliefs and patterns. The returned ids are the partners that
// later get_context calls and partner reads pick from.
std::vector<Uuid> populate_base(MemoryEngine& engine, World& w, size_t episodes) {
  const Timestamp now = now_utc();
  std::vector<Uuid> people;
  for (size_t i = 0; i < kPeople; ++i) {
    Person p;
    p.id = Uuid::new_v4();
    p.display_name = w.name();
    p.identities = {ChannelIdentity{"telegram", "u" + std::to_string(i), std::nullopt, p.display_name}};
    // Every third person is a friend and every second has two tags, so partner lines vary in
    // length.
    if (i % 3 == 0) p.relationship_to_user = "friend";
    if (i % 2 == 0) p.tags = {w.word(), w.word()};
    p.first_seen = p.last_seen = now;
    p.interaction_count = static_cast<uint32_t>(w.pick(500));
    check(engine.store().insert_person(p).has_value(), "insert_person");
    people.push_back(p.id);
  }
  std::vector<MemoryRecord> batch;
  for (size_t i = 0; i < episodes; ++i) {
    MemoryRecord r = make_record(w, MemoryTier::Episodic, content::Text{w.sentence(6, 30)}, now);
    // One episode in five is tied to a random person; at 100k episodes that is 20k rows, about 100
    // per person on average, for list_by_identity to return.
    if (i % 5 == 0) r.source.identity_id = people[w.pick(people.size())];
    batch.push_back(std::move(r));
    if (batch.size() == kBatch) insert_all(engine, batch);
  }
  if (!batch.empty()) insert_all(engine, batch);
  for (size_t i = 0; i < kBeliefs; ++i) {
    // About half polarized enough to be shown.
    BeliefRecord b{Uuid::new_v4(), "belief_" + w.word() + "_" + std::to_string(i), w.unit(), {}, now};
    check(engine.store().insert_belief(b).has_value(), "insert_belief");
  }
  for (size_t i = 0; i < kPatterns; ++i) {
    // The count 1 + pick(20) runs from 1 to 20, so the later patterns_with_min_frequency(3) call
    // has some patterns to skip.
    PatternRecord p{Uuid::new_v4(), w.word() + " " + std::to_string(i), {w.word(), w.word()},
                    static_cast<uint32_t>(1 + w.pick(20)), now};
    check(engine.store().insert_pattern(p).has_value(), "insert_pattern");
  }
  return people;
}

// Adds Semantic rows until there are `target`: two facts for each preference.
void grow_semantic(MemoryEngine& engine, World& w, size_t from, size_t target) {
  const Timestamp now = now_utc();
  const char* predicates[] = {"lives_in", "works_at", "likes", "knows", "owns", "visited"};
  std::vector<MemoryRecord> batch;
  for (size_t i = from; i < target; ++i) {
    MemContent content;
    if (i % 3 == 2) {
      content = content::Preference{w.word() + "_" + w.word(), w.word(), 0.2f + 0.8f * w.unit()};
    } else {
      content = content::Fact{i % 2 ? "User" : w.name(), predicates[i % 6], w.name() + " " + w.word()};
    }
    batch.push_back(make_record(w, MemoryTier::Semantic, std::move(content), now));
    if (batch.size() == kBatch) insert_all(engine, batch);
  }
  if (!batch.empty()) insert_all(engine, batch);
}

// The baseline reader: its own read-only connection and one prepared statement, reused for every
// run and reset after each one.
struct BareRead {
  sqlite::DbHandle db;
  sqlite::StmtHandle stmt;

  explicit BareRead(const fs::path& path) {
    sqlite3* raw = nullptr;
    check(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                          nullptr) == SQLITE_OK,
          "open bare");
    db.reset(raw);
    // The cache is given as a negative figure, meaning about 64,000 KiB. The mmap size is 256 MiB,
    // and a busy reader waits up to 5 s rather than failing.
    check(sqlite3_exec(raw,
                       "PRAGMA cache_size=-64000; PRAGMA mmap_size=268435456; "
                       "PRAGMA temp_store=MEMORY; PRAGMA busy_timeout=5000;",
                       nullptr, nullptr, nullptr) == SQLITE_OK,
          "bare pragmas");
    // The store's own text for the Semantic listing, so both use the same plan.
    const std::string sql =
        std::string(sqlite::kSelectRecord) +
        " WHERE tier = 'semantic' ORDER BY julianday(json_extract(temporal_json, "
        "'$.ingestion_time')) DESC LIMIT 10000";
    sqlite3_stmt* s = nullptr;
    // The label is SQLite's own error message, so a failure to prepare prints the reason.
    check(sqlite3_prepare_v3(raw, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) ==
              SQLITE_OK,
          sqlite3_errmsg(raw));
    stmt.reset(s);
  }

  // Steps every row and touches each column (type, then bytes) as the row
  // reader does, decoding nothing.
  size_t run() {
    size_t rows = 0, bytes = 0;
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
      // Touches columns 0 to 12 of kSelectRecord's result, the same columns on every row.
      for (int c = 0; c < 13; ++c) {
        const int type = sqlite3_column_type(stmt.get(), c);
        if (type == SQLITE_TEXT) {
          // The pointer checks are added into bytes, so every fetch feeds the returned value.
          bytes += sqlite3_column_text(stmt.get(), c) != nullptr;
          bytes += static_cast<size_t>(sqlite3_column_bytes(stmt.get(), c));
        } else if (type == SQLITE_BLOB) {
          bytes += sqlite3_column_blob(stmt.get(), c) != nullptr;
          bytes += static_cast<size_t>(sqlite3_column_bytes(stmt.get(), c));
        }
      }
      ++rows;
    }
    sqlite3_reset(stmt.get());
    // An empty listing gives 0, and so does one where nothing at all was fetched, so the caller's
    // row-count check catches both.
    return bytes > 0 ? rows : 0;
  }
};

void run_size(MemoryEngine& engine, const fs::path& db_path, size_t semantic,
              const std::vector<Uuid>& people, size_t samples, World& w) {
  BareRead bare(db_path);
  // The first run fixes the row count. Every timed bare read afterwards must match it, or the run
  // stops.
  const size_t rows = bare.run();
  std::printf("\n=== %zu Semantic rows (2 facts : 1 preference), listing reads %zu ===\n",
              semantic, rows);

  // One untimed call first: the one-time index warm-up runs there.
  check(engine.get_context(500, std::nullopt, people[0]).has_value(), "first get_context");

  // Paired samples: the call and the bare read back to back.
  struct Series {
    std::vector<double> call_us, bare_us;
    size_t bytes = 0;
  };
  // Even samples run the bare read first and odd ones the call first, so neither side always runs
  // second on a warm cache. Each sample uses a newly picked partner.
  auto measure = [&](uint64_t tokens) {
    Series s;
    for (size_t i = 0; i < samples; ++i) {
      const Uuid& person = people[w.pick(people.size())];
      auto time_call = [&] {
        auto t0 = Clock::now();
        auto text = engine.get_context(tokens, std::nullopt, person);
        s.call_us.push_back(micros(Clock::now() - t0));
        check(text.has_value(), "get_context");
        s.bytes = text->size();
      };
      auto time_bare = [&] {
        auto t0 = Clock::now();
        check(bare.run() == rows, "bare read");
        s.bare_us.push_back(micros(Clock::now() - t0));
      };
      if (i % 2) {
        time_call();
        time_bare();
      } else {
        time_bare();
        time_call();
      }
    }
    return s;
  };

  // On a shared machine the minimum is the figure least disturbed by other
  // processes, and the median of the paired ratios the steadiest ratio.
  std::printf("%-18s %9s %9s %9s | %9s %9s %9s | %7s %7s %7s | %6s\n", "series", "p50 us",
              "p99 us", "min us", "base p50", "base p99", "base min", "x p50", "x pair",
              "x min", "bytes");
  double baseline_p50 = 0;
  // After the loop, baseline_p50 holds the 4000-token series' bare median, which the per-step
  // ratios below are divided by.
  for (uint64_t tokens : {500u, 4000u}) {
    Series s = measure(tokens);
    std::vector<double> ratios;
    // The "x pair" column is the median of these per-sample ratios.
    for (size_t i = 0; i < s.call_us.size(); ++i) ratios.push_back(s.call_us[i] / s.bare_us[i]);
    // Quantile 0 is the minimum. With 200 samples, 0.99 gives index 198, the second largest.
    const double p50 = bench::quantile(s.call_us, 0.5), p99 = bench::quantile(s.call_us, 0.99), low = bench::quantile(s.call_us, 0);
    const double b50 = bench::quantile(s.bare_us, 0.5), b99 = bench::quantile(s.bare_us, 0.99), blow = bench::quantile(s.bare_us, 0);
    baseline_p50 = b50;
    char label[32];
    std::snprintf(label, sizeof label, "get_context(%u)", static_cast<unsigned>(tokens));
    std::printf("%-18s %9.0f %9.0f %9.0f | %9.0f %9.0f %9.0f | %7.2f %7.2f %7.2f | %6zu\n", label,
                p50, p99, low, b50, b99, blow, p50 / b50, bench::quantile(ratios, 0.5), low / blow, s.bytes);
  }

  // Where the time goes: each step of the call on its own, same inputs.
  struct Step {
    const char* name;
    std::function<void()> run;
    std::vector<double> us;
  };
  // These hold what one step produces for the next, so the steps must run in the order added: each
  // line step uses the rows of the read before it.
  RecordList semantic_rows, identity_rows, recent_rows;
  std::optional<Person> person;
  std::vector<PatternRecord> patterns;
  std::vector<BeliefRecord> beliefs;
  std::vector<ContextSection> sections;
  Storage& store = engine.store();
  // Rebuilds the six sections in a fixed order, so that indices 0 to 5 below are profile, facts,
  // partner, recent, patterns and beliefs.
  auto fresh_sections = [&] {
    sections.clear();
    for (auto kind : {ContextSectionKind::UserProfile, ContextSectionKind::KnownFacts,
                      ContextSectionKind::ConversationPartner, ContextSectionKind::RecentContext,
                      ContextSectionKind::ActivePatterns, ContextSectionKind::Beliefs})
      sections.push_back(make_context_section(kind));
  };
  fresh_sections();
  std::string sink;
  std::vector<Step> steps;
  auto add_step = [&](const char* name, std::function<void()> run) {
    steps.push_back(Step{name, std::move(run), {}});
  };
  add_step("semantic read", [&] {
    // The limit of 10000 matches the LIMIT in BareRead's query, so both read the same rows.
    semantic_rows =
        store.list_by_tier_ordered_by_ingestion(MemoryTier::Semantic, 10000).value();
  });
  add_step("semantic lines", [&] {
    // The sections are rebuilt each sample so items do not pile up across samples; the later steps
    // clear only their own sections.
    fresh_sections();
    add_semantic_items(semantic_rows, sections[0], sections[1]);
  });
  add_step("partner reads", [&] {
    const Uuid& id = people[w.pick(people.size())];
    person = store.get_person(id).value();
    identity_rows = store.list_by_identity(id).value();
  });
  add_step("partner lines", [&] {
    sections[2].items.clear();
    add_partner_items(*person, identity_rows, sections[2]);
  });
  add_step("recent read", [&] {
    recent_rows = store.list_by_tier_ordered_by_ingestion(MemoryTier::Episodic, 10).value();
  });
  add_step("recent lines", [&] {
    sections[3].items.clear();
    add_recent_items(recent_rows, sections[3]);
  });
  add_step("patterns read", [&] { patterns = store.patterns_with_min_frequency(3).value(); });
  add_step("beliefs read", [&] { beliefs = store.polarized_beliefs(0.8f).value(); });
  add_step("pattern+belief lines", [&] {
    sections[4].items.clear();
    sections[5].items.clear();
    add_pattern_items(patterns, sections[4]);
    add_belief_items(beliefs, sections[5]);
  });
  // The budgets 2000 and 16000 are four times the token figure in each label. Both render the same
  // sections.
  add_step("share+render (500)", [&] { sink = assemble_context(sections, 2000); });
  add_step("share+render (4000)", [&] { sink = assemble_context(sections, 16000); });
  // Each sample runs every step once, in order, so each step sees the previous step's output from
  // the same sample.
  for (size_t i = 0; i < samples; ++i) {
    for (Step& step : steps) {
      auto t0 = Clock::now();
      step.run();
      step.us.push_back(micros(Clock::now() - t0));
    }
  }
  // The item count comes from the last sample's sections.
  std::printf("per step (%zu items in the Semantic sections):\n",
              sections[0].items.size() + sections[1].items.size());
  for (const Step& step : steps) {
    const double p50 = bench::quantile(step.us, 0.5);
    std::printf("  %-22s p50 %9.1f us  p99 %9.1f us  min %9.1f us  (x%5.2f baseline p50)\n",
                step.name, p50, bench::quantile(step.us, 0.99), bench::quantile(step.us, 0), p50 / baseline_p50);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {1000, 10000};
  size_t samples = 200;
  size_t episodes = 100000;
  if (argc > 1) {
    sizes.clear();
    std::stringstream ss(argv[1]);
    // The sizes are sorted so the store only grows: grow_semantic adds just the rows between the
    // previous size and the next one.
    for (std::string item; std::getline(ss, item, ',');) sizes.push_back(std::stoul(item));
    std::sort(sizes.begin(), sizes.end());
  }
  if (argc > 2) samples = std::stoul(argv[2]);
  if (argc > 3) episodes = std::stoul(argv[3]);

  // The scratch folder is made before the engine and outlives the block below, so the database is
  // closed before the folder is removed.
  const bench::ScratchDir scratch("nerivo_context_bench");
  const fs::path& dir = scratch.path();
  const fs::path db_path = dir / "bench.db";
  {
    auto opened = MemoryEngine::open(db_path.string());
    if (!opened) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
      return 1;
    }
    MemoryEngine& engine = **opened;
    // The fixed seed repeats the text and its shapes from run to run. Record and person ids still
    // come from Uuid::new_v4.
    World w(42);
    auto t0 = Clock::now();
    const std::vector<Uuid> people = populate_base(engine, w, episodes);
    std::printf("store: %zu episodes, %zu people, %zu beliefs, %zu patterns (%.1f s)\n", episodes,
                kPeople, kBeliefs, kPatterns, micros(Clock::now() - t0) / 1e6);
    size_t have = 0;
    for (size_t size : sizes) {
      // With the default sizes, the first pass adds 1000 rows and the second adds 9000 more to
      // reach 10000.
      grow_semantic(engine, w, have, size);
      have = size;
      run_size(engine, db_path, size, people, samples, w);
    }
  }
  return 0;
}
