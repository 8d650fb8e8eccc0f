// Where retrieval spends its time on an existing store file, per stage:
//
//   retrieval_stages DB_PATH QUERIES_TXT [VECTORS_F32]
//
// QUERIES_TXT holds one query text per line; VECTORS_F32, when given, one
// 384-dimensional float32 vector per line of QUERIES_TXT, in order (the
// files bench/peers/ writes). Prints the mean time of each stage beside the
// mean of one list_by_tier(Episodic, 10) read measured in the same run.
// With CTX_LOOP=N in the environment it times N get_context(2000) calls
// instead, beside one read of the semantic tier as get_context makes it;
// with RETRIEVE_LOOP=N, N rounds of the engine's retrieve over the queries.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/engine/engine.h"
#include "core/index/memory_index.h"
#include "core/retrieval/retrieval.h"

using namespace nerivo;
using Clock = std::chrono::steady_clock;

// Exits with 2 on a usage error and 1 on any failed open, warm-up or call.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DB_PATH QUERIES_TXT [VECTORS_F32]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> texts;
  {
    std::ifstream in(argv[2]);
    // Every line, empty ones included, becomes a query text.
    for (std::string line; std::getline(in, line);) texts.push_back(line);
  }
  std::vector<Embedding> vectors;
  if (argc > 3) {
    std::ifstream in(argv[3], std::ios::binary);
    Embedding v(384);
    // Reads raw 384-float records back to back and stops at the query count or at a short read; a
    // trailing partial record is dropped, and queries past vectors.size() run without an
    // embedding.
    while (vectors.size() < texts.size() &&
           in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float))))
      vectors.push_back(v);
  }
  auto opened = MemoryEngine::open(argv[1]);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
    return 1;
  }
  MemoryEngine& engine = **opened;
  if (!engine.warm_up()) return 1;
  // Waits for the graph so that no timed call runs against a partly built index.
  engine.index().wait_for_build();
  VectorSearch search = [&](std::span<const float> v, uint64_t k) {
    std::vector<std::pair<Uuid, float>> hits;
    for (const auto& h : engine.index().search(v, static_cast<size_t>(k))) hits.emplace_back(h.id, h.similarity);
    return hits;
  };

  if (std::getenv("CTX_LOOP")) {
    const int n = std::atoi(std::getenv("CTX_LOOP"));
    (void)engine.get_context(2000, std::nullopt, std::nullopt);
    auto r0 = Clock::now();
    for (int i = 0; i < n; ++i)
      if (!engine.store().list_by_tier_ordered_by_ingestion(MemoryTier::Semantic, 10000)) return 1;
    std::printf("semantic read mean %.1f us\n",
                std::chrono::duration<double, std::micro>(Clock::now() - r0).count() / n);
    auto s = Clock::now();
    for (int i = 0; i < n; ++i)
      if (!engine.get_context(2000, std::nullopt, std::nullopt)) return 1;
    std::printf("get_context(2000) mean %.1f us\n",
                std::chrono::duration<double, std::micro>(Clock::now() - s).count() / n);
    return 0;
  }
  if (std::getenv("RETRIEVE_LOOP")) {
    // The engine's own retrieve (text index, names, caches) on distinct texts.
    const int rounds = std::atoi(std::getenv("RETRIEVE_LOOP"));
    std::vector<double> each;
    for (int round = 0; round < rounds; ++round) {
      for (size_t i = 0; i < texts.size(); ++i) {
        std::optional<Embedding> v;
        if (i < vectors.size()) v = vectors[i];
        // The round suffix makes every text distinct, so the result cache never answers; for
        // example, round 1 sends "text #1".
        const std::string text = texts[i] + " #" + std::to_string(round);
        auto s = Clock::now();
        if (!engine.retrieve(text, 10, std::nullopt, std::nullopt, std::move(v), nullptr)) return 1;
        each.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
    }
    std::sort(each.begin(), each.end());
    // Indices size/2 and size*9/10 pick p50 and p90 from the sorted times; with 300 calls these
    // are entries 150 and 270.
    std::printf("retrieve p50 %.1f us, p90 %.1f us (%zu calls)\n", each[each.size() / 2],
                each[each.size() * 9 / 10], each.size());
    return 0;
  }
  Clock::duration base{};
  for (int i = 0; i < 200; ++i) {
    auto s = Clock::now();
    if (!engine.store().list_by_tier(MemoryTier::Episodic, 10)) return 1;
    base += Clock::now() - s;
  }
  // Here the baseline is the mean of 200 reads, not a median.
  const double baseline_us = std::chrono::duration<double, std::micro>(base).count() / 200;

  RetrievalTimings total;
  Clock::duration wall{};
  for (size_t i = 0; i < texts.size(); ++i) {
    RetrievalQuery q;
    q.text = texts[i];
    q.limit = 10;
    q.now = now_utc();
    if (i < vectors.size()) q.embedding = vectors[i];
    RetrievalTimings t;
    auto s = Clock::now();
    if (auto r = run_retrieval(engine.store(), search, q, RetrievalWeights{}, &t); !r) {
      std::fprintf(stderr, "retrieve failed: %s\n", r.error().message().c_str());
      return 1;
    }
    wall += Clock::now() - s;
    // Pointers to members let one loop add each stage's duration into the totals.
    for (auto field : {&RetrievalTimings::analysis, &RetrievalTimings::expansion, &RetrievalTimings::vector,
                       &RetrievalTimings::fallback, &RetrievalTimings::keyword, &RetrievalTimings::temporal,
                       &RetrievalTimings::graph, &RetrievalTimings::full_text, &RetrievalTimings::fetch,
                       &RetrievalTimings::scoring})
      total.*field += t.*field;
    total.candidates += t.candidates;
  }
  // Every per-stage figure and the wall time are divided by the number of queries, giving means
  // per call.
  const double n = static_cast<double>(texts.size());
  auto us = [&](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
  std::printf("%zu queries (%s embedding), mean %.1f us per call (x%.1f baseline %.1f us), %.0f candidates\n",
              texts.size(), vectors.empty() ? "without" : "with", us(wall), us(wall) / baseline_us,
              baseline_us, static_cast<double>(total.candidates) / n);
  const std::pair<const char*, Clock::duration> rows[] = {
      {"analysis", total.analysis}, {"expansion", total.expansion}, {"vector", total.vector},
      {"fallback", total.fallback}, {"keyword", total.keyword},     {"temporal", total.temporal},
      {"graph", total.graph},       {"full-text", total.full_text}, {"fetch", total.fetch},
      {"scoring", total.scoring}};
  for (const auto& [name, d] : rows) std::printf("  %-10s %9.1f us\n", name, us(d));
  return 0;
}
