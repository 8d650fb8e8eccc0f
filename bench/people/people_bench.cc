// People kept apart and erased, on a store shared by many people.
//
//   people_bench [memories = 100000] [people = 1000] [queries = 200]
//
// 1. retrieve with person_id beside the same retrieve without it, on a store
//    of `memories` episodes (each with a 64-dim vector drawn around one of
//    50 topic centres, one in ten also a fact) spread evenly over `people`
//    senders. Series with and without a query vector; queries alternate
//    between the two sides so that drift on a shared machine hits both, and
//    every query text is distinct so the result cache never answers.
// 2. forget_person of a person with 1,000 memories beside the time it took
//    to ingest those memories (one ingest call each, and one ingest_many).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/bench_support.h"
#include "core/engine/engine.h"
#include "core/index/memory_index.h"
#include "core/model/content_hash.h"
#include "core/model/salience.h"

namespace nerivo {
namespace {

using Clock = std::chrono::steady_clock;
using bench::check;
namespace fs = std::filesystem;

constexpr size_t kDim = 64;
constexpr size_t kTopics = 50;
constexpr uint64_t kLimit = 10;
constexpr size_t kTargetMemories = 1000;

using bench::millis;

using bench::Series;

class Corpus {
 public:
  explicit Corpus(uint64_t seed) : rng_(seed) {
    const char* syl[] = {"ka", "lo", "mi", "ra", "to", "sen", "vi", "dor", "ul", "pe", "zan", "qui"};
    std::uniform_int_distribution<int> s(0, 11);
    for (int i = 0; i < 2000; ++i) words_.push_back(std::string(syl[s(rng_)]) + syl[s(rng_)] + syl[s(rng_)]);
    std::normal_distribution<float> g(0, 1);
    for (size_t t = 0; t < kTopics; ++t) {
      Embedding c(kDim);
      for (float& x : c) x = g(rng_);
      centres_.push_back(std::move(c));
    }
  }
  std::string word() { return words_[std::uniform_int_distribution<size_t>(0, words_.size() - 1)(rng_)]; }
  std::string text(size_t i) {
    if (i % 10 == 0) return "I live in " + word() + " " + std::to_string(i) + ".";
    return "we talked about " + word() + " and " + word() + " at " + word() + " " + std::to_string(i);
  }
  Embedding vector() {
    std::normal_distribution<float> g(0, 0.3f);
    Embedding v = centres_[std::uniform_int_distribution<size_t>(0, kTopics - 1)(rng_)];
    for (float& x : v) x += g(rng_);
    return v;
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
  std::vector<Embedding> centres_;
};

// The store's rows written directly (as a long-lived store would hold them),
// each owned by its sender, with a fact per ten read out as ingest would.
void prefill(MemoryEngine& engine, Corpus& corpus, const std::vector<Uuid>& people, size_t count) {
  std::vector<MemoryRecord> batch;
  const Timestamp now = now_utc();
  for (size_t i = 0; i < count; ++i) {
    MemoryRecord r;
    r.id = Uuid::new_v4();
    r.content = content::Text{corpus.text(i)};
    r.content_hash = compute_content_hash(r.content);
    r.embedding = std::make_shared<const Embedding>(corpus.vector());
    r.temporal.ingestion_time = r.temporal.last_accessed = now;
    r.source.channel = "chat";
    r.source.identity_id = people[i % people.size()];
    r.salience = initial_salience(0.5f);
    batch.push_back(r);
    if (i % 10 == 0) {
      MemoryRecord f = r;
      f.id = Uuid::new_v4();
      f.tier = MemoryTier::Semantic;
      f.embedding.reset();
      f.content = content::Fact{"User", "lives_in", corpus.word()};
      f.content_hash = compute_content_hash(f.content);
      batch.push_back(std::move(f));
    }
    if (batch.size() >= 5000) {
      check(engine.store().insert_memories(batch).has_value(), "prefill");
      batch.clear();
    }
  }
  if (!batch.empty()) check(engine.store().insert_memories(batch).has_value(), "prefill");
}

void retrieval_series(MemoryEngine& engine, Corpus& corpus, const std::vector<Uuid>& people,
                      size_t queries, bool with_vector) {
  Series with, without;
  for (size_t q = 0; q < queries; ++q) {
    for (int side = 0; side < 2; ++side) {
      // Alternate which side goes first, so neither always meets a warmer cache.
      const bool person_side = (side == 0) == (q % 2 == 0);
      const std::string text = corpus.word() + " " + corpus.word() + " " + std::to_string(q * 2 + side);
      std::optional<Embedding> vector;
      if (with_vector) vector = corpus.vector();
      std::optional<Uuid> person;
      if (person_side) person = people[std::uniform_int_distribution<size_t>(0, people.size() - 1)(corpus.rng())];
      const auto start = Clock::now();
      auto r = engine.retrieve(text, kLimit, std::nullopt, person, std::move(vector));
      const double took = millis(Clock::now() - start);
      check(r.has_value(), "retrieve");
      (person_side ? with : without).v.push_back(took);
    }
  }
  std::printf("  %-16s without person_id: p50 %7.3f ms  p95 %7.3f ms  mean %7.3f ms\n",
              with_vector ? "text + vector" : "text only", without.pct(0.5), without.pct(0.95), without.mean());
  std::printf("  %-16s with person_id:    p50 %7.3f ms  p95 %7.3f ms  mean %7.3f ms  "
              "(p50 ratio %.2f, mean ratio %.2f)\n",
              "", with.pct(0.5), with.pct(0.95), with.mean(), with.pct(0.5) / without.pct(0.5),
              with.mean() / without.mean());
}

void forget_person_series(MemoryEngine& engine, Corpus& corpus) {
  // One by one, as a chat would arrive.
  const auto start = Clock::now();
  for (size_t i = 0; i < kTargetMemories; ++i) {
    auto r = engine.ingest(corpus.text(i) + " target", "chat", std::string_view("target-one"),
                           std::nullopt, corpus.vector());
    check(r.has_value(), "ingest");
  }
  const double one_by_one = millis(Clock::now() - start);
  const Uuid one = engine.resolve_person("chat", "target-one", std::nullopt)->id;

  std::vector<IngestMessage> batch;
  for (size_t i = 0; i < kTargetMemories; ++i)
    batch.push_back(IngestMessage{corpus.text(i) + " other target", "chat", "target-many", std::nullopt,
                                  corpus.vector(), {}, std::nullopt});
  const auto batch_start = Clock::now();
  check(engine.ingest_many(batch).has_value(), "ingest_many");
  const double many = millis(Clock::now() - batch_start);
  const Uuid two = engine.resolve_person("chat", "target-many", std::nullopt)->id;

  auto erase = [&](const Uuid& person) {
    const auto t = Clock::now();
    auto n = engine.forget_person(person);
    check(n.has_value(), "forget_person");
    return std::pair(millis(Clock::now() - t), *n);
  };
  const auto [first, first_n] = erase(one);
  const auto [second, second_n] = erase(two);
  std::printf("  ingest one by one: %8.1f ms for %zu  | forget_person: %8.1f ms (%llu memories erased)  ratio %.2f\n",
              one_by_one, kTargetMemories, first, static_cast<unsigned long long>(first_n), first / one_by_one);
  std::printf("  ingest_many:       %8.1f ms for %zu  | forget_person: %8.1f ms (%llu memories erased)  ratio %.2f\n",
              many, kTargetMemories, second, static_cast<unsigned long long>(second_n), second / many);
}

int run(int argc, char** argv) {
  const size_t memories = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t people_count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  const size_t queries = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200;
  const bench::ScratchDir scratch("people_bench");
  const fs::path& dir = scratch.path();
  {
    auto engine = MemoryEngine::open((dir / "memory.db").string());
    check(engine.has_value(), "open");
    MemoryEngine& e = **engine;
    Corpus corpus(42);
    std::vector<Uuid> people;
    for (size_t i = 0; i < people_count; ++i) {
      auto p = e.resolve_person("chat", "user-" + std::to_string(i), std::nullopt);
      check(p.has_value(), "person");
      people.push_back(p->id);
    }
    const auto fill = Clock::now();
    prefill(e, corpus, people, memories);
    std::printf("store: %zu episodes (+%zu facts) of %zu people, prefilled in %.1f s\n", memories,
                memories / 10, people_count, millis(Clock::now() - fill) / 1000);
    // The first search loads the vectors; the graph is then built in the
    // background, and timing starts once it is in place.
    check(e.retrieve("warm", 1, std::nullopt, std::nullopt, corpus.vector()).has_value(), "warm up");
    e.index().wait_for_build();
    check(e.retrieve("warm again", 1, std::nullopt, std::nullopt, corpus.vector()).has_value(), "warm up");
    e.index().wait_for_build();

    std::printf("retrieve (limit %llu), %zu queries per side:\n", static_cast<unsigned long long>(kLimit), queries);
    retrieval_series(e, corpus, people, queries, true);
    retrieval_series(e, corpus, people, queries, false);
    std::printf("forget_person of a person with %zu memories, in this store:\n", kTargetMemories);
    forget_person_series(e, corpus);
  }
  return 0;
}

}  // namespace
}  // namespace nerivo

int main(int argc, char** argv) { return nerivo::run(argc, argv); }
