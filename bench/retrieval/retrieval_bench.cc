// Retrieval latency on a synthetic store: end-to-end retrieve with and
// without a query embedding, the first call (warm-up and graph build), a
// cache hit, and where the time goes per candidate source.
//
//   retrieval_bench [sizes, default 10000,100000] [queries per series, default 300]
//
// Every series uses distinct query texts so that the result cache never
// answers. Each figure is printed beside its ratio to a baseline measured in
// the same run on the same store: one list_by_tier(Episodic, 10) read, the
// smallest unit of store work a retrieval does.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sqlite3.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.h"
#include "core/engine/engine.h"
#include "core/index/memory_index.h"
#include "core/retrieval/retrieval.h"

using namespace nerivo;
using Clock = std::chrono::steady_clock;

namespace {

// Every synthetic embedding has this many floats, the same width retrieval_stages reads from its
// vector file.
constexpr size_t kDim = 384;
// Facts and preferences are fixed counts added on top of each episode count, so larger stores
// differ only in episodes.
constexpr size_t kFacts = 3000;
constexpr size_t kPreferences = 1000;
// Results asked of each retrieve call.
constexpr uint64_t kLimit = 10;

using bench::micros;
using bench::Series;

// World is one seeded source for vocabulary, names, sentences and vectors: every draw advances the
// same rng_, so the content depends on both the seed and the order of the calls made on it.
class World {
 public:
  explicit World(uint64_t seed) : rng_(seed) {
    // Words come first; the names are then taken from the first 300 of them, so a name is a
    // capitalised copy of a vocabulary word.
    words_ = bench::syllable_words(rng_, bench::kSyllables, 3000, /*distinct=*/true);
    for (size_t i = 0; i < 300; ++i) {
      std::string name = words_[i];
      // Shifts the first letter from lower to upper case; this relies on it being a lowercase
      // ASCII letter.
      name[0] = static_cast<char>(name[0] - 'a' + 'A');
      names_.push_back(name);
    }
  }

  // word() is skewed towards the front of the list; name() is uniform over all 300 names.
  const std::string& word() { return words_[zipf()]; }
  const std::string& name() { return names_[std::uniform_int_distribution<size_t>(0, names_.size() - 1)(rng_)]; }

  std::string sentence(int min_words, int max_words) {
    std::string s;
    int n = std::uniform_int_distribution<int>(min_words, max_words)(rng_);
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      // Positions 2, 8, 14 and so on take a name; for example, a sentence of 9 words has names at
      // positions 2 and 8.
      s += (i % 6 == 2) ? name() : word();
    }
    return s;
  }

  // Components are standard normal draws with no tie to any text, so vector hits exercise the
  // index but carry no meaning.
  Embedding vector() {
    std::normal_distribution<float> g;
    Embedding v(kDim);
    for (float& x : v) x = g(rng_);
    return v;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  // Skewed word choice, so that some words are common and others rare.
  size_t zipf() {
    double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    // Cubing a uniform draw crowds indices towards zero: u = 0.5 gives 0.125 * 3000 = index 375,
    // so half of all draws land in the first eighth of the words. The min keeps the index below
    // the vector size.
    return std::min(words_.size() - 1, static_cast<size_t>(std::pow(u, 3.0) * words_.size()));
  }

  std::mt19937_64 rng_;
  std::vector<std::string> words_;
  std::vector<std::string> names_;
};

MemoryRecord base_record(World& w, MemoryTier tier, MemContent content, Timestamp now) {
  MemoryRecord r;
  r.id = Uuid::new_v4();
  r.tier = tier;
  r.content = std::move(content);
  // Age is 0 to 8760 hours, up to a year back; last access falls halfway between ingestion and
  // now.
  auto age = std::chrono::hours(std::uniform_int_distribution<int>(0, 24 * 365)(w.rng()));
  r.temporal.ingestion_time = now - age;
  r.temporal.last_accessed = now - age / 2;
  r.temporal.access_count = std::uniform_int_distribution<uint32_t>(0, 8)(w.rng());
  const char* channels[] = {"telegram", "slack", "cli", "email"};
  r.source.channel = channels[std::uniform_int_distribution<int>(0, 3)(w.rng())];
  float s = std::uniform_real_distribution<float>(0.1f, 1.0f)(w.rng());
  // The same random value s fills the first and last salience fields.
  r.salience = Salience{s, 0.5f, 1.0f, 1.0f, s};
  // Draws 0 to 2 of 0 to 9 make about 30% of records private.
  r.privacy.kind = std::uniform_int_distribution<int>(0, 9)(w.rng()) < 3 ? PrivacyLevel::Kind::Private
                                                                          : PrivacyLevel::Kind::Public;
  return r;
}

// Rows go to the store in batches of 1000. Only episodes carry embeddings, so facts and
// preferences can reach retrieval only through non-vector sources. Returns false at the first
// failed insert, after printing its error.
bool populate(MemoryEngine& engine, World& w, size_t episodes) {
  const Timestamp now = now_utc();
  std::vector<MemoryRecord> batch;
  auto flush = [&] {
    auto n = engine.store().insert_memories(batch);
    batch.clear();
    if (!n) std::fprintf(stderr, "insert failed: %s\n", n.error().message().c_str());
    return n.has_value();
  };
  for (size_t i = 0; i < episodes; ++i) {
    MemoryRecord r = base_record(w, MemoryTier::Episodic, content::Text{w.sentence(6, 20)}, now);
    r.embedding = std::make_shared<const Embedding>(w.vector());
    batch.push_back(std::move(r));
    if (batch.size() == 1000 && !flush()) return false;
  }
  const char* predicates[] = {"lives_in", "works_at", "likes", "knows", "owns", "visited"};
  for (size_t i = 0; i < kFacts; ++i) {
    // Every third fact has "User" as subject; odd-numbered facts get a name as object,
    // even-numbered ones a word.
    std::string subject = i % 3 == 0 ? "User" : w.name();
    std::string object = i % 2 ? w.name() : w.word();
    batch.push_back(base_record(
        w, MemoryTier::Semantic,
        content::Fact{subject, predicates[i % 6], object}, now));
    if (batch.size() == 1000 && !flush()) return false;
  }
  for (size_t i = 0; i < kPreferences; ++i) {
    batch.push_back(base_record(
        w, MemoryTier::Semantic, content::Preference{w.word() + " " + w.word(), w.word(), 0.7f}, now));
    if (batch.size() == 1000 && !flush()) return false;
  }
  // Flushes the final partial batch; an empty batch means the last flush already emptied it.
  return batch.empty() || flush();
}

// Distinct query texts over the same vocabulary, covering every intent and cue.
std::vector<std::string> make_queries(World& w, size_t n, std::set<std::string>& used) {
  // The template index follows out.size(), so a duplicate text is retried with the same template
  // until a new one appears. Because used is shared across calls, no text repeats within a run.
  std::vector<std::string> out;
  while (out.size() < n) {
    std::string q;
    switch (out.size() % 8) {
      case 0: q = "where does " + w.name() + " live"; break;
      case 1: q = "tell me about " + w.name() + " and " + w.word(); break;
      case 2: q = "what happened after " + w.word() + " " + w.word(); break;
      case 3: q = w.word() + " " + w.word(); break;
      case 4: q = "when did I first see " + w.word(); break;
      case 5: q = "what do I like about " + w.word(); break;
      case 6: q = "recently " + w.word() + " with " + w.name(); break;
      case 7: q = "what is " + w.word() + " " + w.word() + " " + w.word(); break;
    }
    if (used.insert(q).second) out.push_back(q);
  }
  return out;
}

// One scratch directory per store size; the first engine's scope closes before the reopen block so
// that its state is on disk when the second engine opens.
void run_size(size_t episodes, size_t queries) {
  std::printf("\n=== store of %zu episodes + %zu facts + %zu preferences (dim %zu) ===\n",
              episodes, kFacts, kPreferences, kDim);
  bench::ScratchDir scratch("nerivo_retrieval_bench_" + std::to_string(episodes));
  const std::filesystem::path& dir = scratch.path();
  {
    auto opened = MemoryEngine::open((dir / "bench.db").string());
    if (!opened) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
      return;
    }
    MemoryEngine& engine = **opened;
    // Seed 42 + episodes gives each size its own reproducible content.
    World w(42 + episodes);

    auto t0 = Clock::now();
    if (!populate(engine, w, episodes)) return;
    std::printf("populate: %.1f s\n", micros(Clock::now() - t0) / 1e6);

    // What-if for the next step: NERIVO_BENCH_WHATIF_SQL runs extra SQL (say
    // an index) on the file before measuring. Not part of the schema.
    if (const char* extra = std::getenv("NERIVO_BENCH_WHATIF_SQL")) {
      // A second connection on the same file; sqlite3_close is called even if the open failed,
      // since sqlite3_open can still hand back a handle.
      sqlite3* db = nullptr;
      if (sqlite3_open((dir / "bench.db").c_str(), &db) == SQLITE_OK) {
        char* err = nullptr;
        int rc = sqlite3_exec(db, extra, nullptr, nullptr, &err);
        std::printf("what-if SQL \"%s\": %s\n", extra, rc == SQLITE_OK ? "applied" : err);
        sqlite3_free(err);
      }
      sqlite3_close(db);
    }

    // Baseline: the smallest store read.
    Series base;
    // 300 reads; the median becomes the divisor for every later ratio.
    for (int i = 0; i < 300; ++i) {
      auto s = Clock::now();
      auto r = engine.store().list_by_tier(MemoryTier::Episodic, 10);
      base.v.push_back(micros(Clock::now() - s));
      if (!r) return;
    }
    const double baseline = base.pct(0.5);
    std::printf("baseline list_by_tier(Episodic, 10): p50 %.1f us\n", baseline);

    std::set<std::string> used;
    // The first query is made before the clock starts, so text generation stays out of the warm-up
    // and first-call times.
    auto first_q = make_queries(w, 1, used);
    t0 = Clock::now();
    if (Status warmed = engine.warm_up(); !warmed) return;
    const double warm_us = micros(Clock::now() - t0);
    t0 = Clock::now();
    // The first call carries an embedding so it reaches the vector index while the graph may still
    // be building.
    auto first = engine.retrieve(first_q[0], kLimit, std::nullopt, std::nullopt, w.vector());
    const double first_us = micros(Clock::now() - t0);
    if (!first) {
      std::fprintf(stderr, "retrieve failed: %s\n", first.error().message().c_str());
      return;
    }
    auto stats = engine.index().stats();
    std::printf("first call: %.1f ms = warm-up (%zu vectors) %.1f ms + first retrieve %.1f ms "
                "(graph: %s, building in the background: %s)\n",
                (warm_us + first_us) / 1000, stats.indexed + stats.pending, warm_us / 1000,
                first_us / 1000, stats.has_graph ? "yes" : "no", stats.building ? "yes" : "no");
    // Searches go on meanwhile; this only measures how long the graph takes.
    engine.index().wait_for_build();
    // t0 still marks the start of the first retrieve, so this spans that call plus the wait for
    // the build.
    const double ready_us = micros(Clock::now() - t0);
    stats = engine.index().stats();
    std::printf("graph ready in the background %.1f s after the first retrieve began "
                "(%zu vectors in the graph)\n",
                ready_us / 1e6, stats.indexed);

    // Query texts and vectors are all made before the timed loop, so only retrieve is measured.
    // Returns the p50, or 0.0 after printing the first failure.
    auto series = [&](const char* label, bool with_embedding) -> double {
      auto qs = make_queries(w, queries, used);
      std::vector<Embedding> vecs;
      for (size_t i = 0; i < qs.size(); ++i) vecs.push_back(w.vector());
      Series s;
      size_t results = 0;
      for (size_t i = 0; i < qs.size(); ++i) {
        std::optional<Embedding> e;
        if (with_embedding) e = vecs[i];
        auto start = Clock::now();
        auto r = engine.retrieve(qs[i], kLimit, std::nullopt, std::nullopt, std::move(e));
        s.v.push_back(micros(Clock::now() - start));
        if (!r) {
          std::fprintf(stderr, "retrieve failed: %s\n", r.error().message().c_str());
          return 0.0;
        }
        results += r->size();
      }
      double p50 = s.pct(0.5), p99 = s.pct(0.99);
      std::printf("%-26s p50 %8.1f us (x%6.1f baseline)  p99 %8.1f us (x%6.1f)  mean results %.1f\n",
                  label, p50, p50 / baseline, p99, p99 / baseline,
                  static_cast<double>(results) / static_cast<double>(qs.size()));
      return p50;
    };
    series("retrieve, no embedding:", false);
    const double steady_p50 = series("retrieve, with embedding:", true);
    // Example: a steady p50 of 2 ms gives a 6 ms reference; a 12 ms first retrieve prints 2.00x.
    std::printf("first retrieve %.1f ms vs 3x steady-state p50 %.1f ms: %.2fx; "
                "with warm-up %.1f ms vs 3x p50 + warm-up %.1f ms: %.2fx\n",
                first_us / 1000, 3 * steady_p50 / 1000, first_us / (3 * steady_p50),
                (warm_us + first_us) / 1000, (3 * steady_p50 + warm_us) / 1000,
                (warm_us + first_us) / (3 * steady_p50 + warm_us));

    // Cache hit: the same request again, nothing ingested in between.
    {
      std::string q = make_queries(w, 1, used)[0];
      // Untimed call that fills the cache; the 2000 timed repeats that follow ask for the same
      // text with no embedding.
      if (!engine.retrieve(q, kLimit, std::nullopt, std::nullopt, std::nullopt)) return;
      Series s;
      size_t results = 0;
      for (int i = 0; i < 2000; ++i) {
        auto start = Clock::now();
        auto r = engine.retrieve(q, kLimit, std::nullopt, std::nullopt, std::nullopt);
        s.v.push_back(micros(Clock::now() - start));
        results = r ? r->size() : 0;
      }
      double p50 = s.pct(0.5);
      std::printf("%-26s p50 %8.2f us (x%6.3f baseline)  p99 %8.2f us  results %zu\n",
                  "cache hit:", p50, p50 / baseline, s.pct(0.99), results);
    }

    // Where the time goes, per stage, through the ranking entry point with
    // timing on (same store, same index, fresh distinct queries).
    VectorSearch search = [&](std::span<const float> v, uint64_t k) {
      std::vector<std::pair<Uuid, float>> hits;
      for (const auto& h : engine.index().search(v, static_cast<size_t>(k)))
        hits.emplace_back(h.id, h.similarity);
      return hits;
    };
    // Calls run_retrieval directly on the store, bypassing the engine's retrieve and its result
    // cache; each stage's duration is summed over all queries, then divided per call.
    for (bool with_embedding : {false, true}) {
      auto qs = make_queries(w, queries, used);
      RetrievalTimings total;
      uint64_t candidates = 0;
      Clock::duration wall{};
      for (const std::string& text : qs) {
        RetrievalQuery q;
        q.text = text;
        q.limit = kLimit;
        q.now = now_utc();
        if (with_embedding) q.embedding = w.vector();
        RetrievalTimings t;
        auto start = Clock::now();
        auto r = run_retrieval(engine.store(), search, q, RetrievalWeights{}, &t);
        wall += Clock::now() - start;
        if (!r) return;
        total.analysis += t.analysis;
        total.expansion += t.expansion;
        total.vector += t.vector;
        total.fallback += t.fallback;
        total.keyword += t.keyword;
        total.temporal += t.temporal;
        total.graph += t.graph;
        total.full_text += t.full_text;
        total.fetch += t.fetch;
        total.scoring += t.scoring;
        candidates += t.candidates;
      }
      const double n = static_cast<double>(qs.size());
      // Stage shares are taken against this mean wall time of the whole call.
      const double all = micros(wall) / n;
      std::printf("per stage, %s embedding (mean per call, %.1f us, %.0f candidates):\n",
                  with_embedding ? "with" : "without", all, static_cast<double>(candidates) / n);
      auto row = [&](const char* name, Clock::duration d) {
        double us = micros(d) / n;
        // The guard avoids a division by zero when the wall time rounds to zero.
        std::printf("  %-24s %9.1f us  %5.1f%%\n", name, us, all > 0 ? 100 * us / all : 0);
      };
      row("analysis", total.analysis);
      row("expansion (facts/prefs)", total.expansion);
      row("vector", total.vector);
      row("fallback", total.fallback);
      row("keyword", total.keyword);
      row("temporal", total.temporal);
      row("graph", total.graph);
      row("full-text", total.full_text);
      row("fetch", total.fetch);
      row("scoring", total.scoring);
    }
  }
  // Reopened: the engine above saved its graph beside the database, and the
  // warm-up of the next engine adopts it instead of building again.
  {
    auto opened = MemoryEngine::open((dir / "bench.db").string());
    if (!opened) return;
    MemoryEngine& engine = **opened;
    // A different seed from the first engine's, plus a fresh used set, so these texts are new to
    // this engine's cache.
    World w(7 + episodes);
    std::set<std::string> used;
    auto t0 = Clock::now();
    if (Status warmed = engine.warm_up(); !warmed) return;
    const double warm_us = micros(Clock::now() - t0);
    const auto first_q = make_queries(w, 1, used);
    t0 = Clock::now();
    if (!engine.retrieve(first_q[0], kLimit, std::nullopt, std::nullopt, w.vector())) return;
    const double first_us = micros(Clock::now() - t0);
    // Stats are read after the first retrieve: a graph present with zero builds means the saved
    // one was adopted.
    const auto stats = engine.index().stats();
    Series steady;
    for (const std::string& q : make_queries(w, queries, used)) {
      auto start = Clock::now();
      if (!engine.retrieve(q, kLimit, std::nullopt, std::nullopt, w.vector())) return;
      steady.v.push_back(micros(Clock::now() - start));
    }
    const double p50 = steady.pct(0.5);
    std::printf("reopened with the saved graph (adopted: %s, builds since: %llu): warm-up %.1f ms "
                "+ first retrieve %.1f ms; steady p50 %.1f us; first retrieve vs 3x p50: %.2fx; "
                "with warm-up vs 3x p50 + warm-up: %.2fx\n",
                stats.has_graph && stats.builds == 0 ? "yes" : "no",
                static_cast<unsigned long long>(stats.builds), warm_us / 1000, first_us / 1000, p50,
                first_us / (3 * p50), (warm_us + first_us) / (3 * p50 + warm_us));
  }
  // Without this variable the scratch directory is removed with the database in it.
  if (std::getenv("NERIVO_BENCH_KEEP") != nullptr) {
    scratch.keep();
    std::printf("kept %s\n", (dir / "bench.db").c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {10000, 100000};
  size_t queries = 300;
  if (argc > 1) {
    sizes.clear();
    std::stringstream ss(argv[1]);
    std::string item;
    while (std::getline(ss, item, ',')) sizes.push_back(std::stoul(item));
  }
  if (argc > 2) queries = std::stoul(argv[2]);
  for (size_t n : sizes) run_size(n, queries);
  return 0;
}
