// Vector index figures on clustered synthetic vectors of dimension 384, each
// printed beside a baseline measured in the same run:
//   recall@10 of the graph against an exact scan (10k and 100k vectors),
//   search latency p50/p99 at 100k against a brute-force exact scan,
//   graph build time at 100k on 2 threads against 1 thread,
//   heap bytes per vector against raw float bytes plus graph links,
//   warm_up of 100k stored embeddings against a bare read and blob decode.
//
// Usage: index_bench [--quick | --build | --growth [n] | --warm-up [n] |
//                    --breadth [n] [PEER_CORPUS_DIR]]
//   --quick: 10k vectors only; --build: only the 100k build, 1 vs 2 threads;
//   --growth: only the growth of a graph of n (default 100k) by a fifth
//   while searching; --warm-up: only the warm-up of n stored embeddings;
//   --breadth: recall@10 and latency per search breadth (ef) on n random
//   unit vectors and, given its directory, the peer benchmark's corpus.
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/engine/engine.h"
#include "core/index/memory_index.h"
#include "core/model/embedding_blob.h"

namespace nerivo {
namespace {

constexpr size_t kDim = 384;
constexpr size_t kK = 10;
constexpr size_t kLinksPerNode = 16;  // as configured in the index

using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

Uuid id_of(uint64_t n) {
  Uuid u;
  std::memcpy(u.bytes.data() + 8, &n, 8);
  u.bytes[6] = 0x40;
  return u;
}
uint64_t index_of(const Uuid& u) {
  uint64_t n;
  std::memcpy(&n, u.bytes.data() + 8, 8);
  return n;
}

enum class Shape { LowRank, Isotropic, Random };

// n base vectors followed by q queries, all drawn around n/1000 cluster
// centres. LowRank: centre + a point of a shared 32-dimensional subspace +
// light isotropic noise (embeddings of real text sit near such low-dimensional
// sheets). Isotropic: centre + full-dimensional noise, the harder case.
struct Dataset {
  size_t n = 0, q = 0;
  std::vector<float> values;
  std::vector<float> norms;
  const float* row(size_t i) const { return values.data() + i * kDim; }
  std::span<const float> vec(size_t i) const { return {row(i), kDim}; }
  std::span<const float> query(size_t j) const { return vec(n + j); }
};

Dataset make_dataset(Shape shape, size_t n, size_t q, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss(0, 1);
  const size_t clusters = std::max<size_t>(n / 1000, 1);
  std::vector<float> centres(clusters * kDim);
  for (auto& x : centres) x = gauss(rng);
  constexpr size_t kLatent = 32;
  std::vector<float> basis(kDim * kLatent);
  for (auto& x : basis) x = gauss(rng) / std::sqrt(float(kLatent));

  Dataset d;
  d.n = n;
  d.q = q;
  d.values.resize((n + q) * kDim);
  d.norms.resize(n + q);
  std::uniform_int_distribution<size_t> pick(0, clusters - 1);
  float z[kLatent];
  for (size_t i = 0; i < n + q; ++i) {
    const float* c = &centres[pick(rng) * kDim];
    float* out = &d.values[i * kDim];
    if (shape == Shape::LowRank) {
      for (auto& x : z) x = gauss(rng);
      for (size_t r = 0; r < kDim; ++r) {
        float s = 0;
        for (size_t l = 0; l < kLatent; ++l) s += basis[r * kLatent + l] * z[l];
        out[r] = c[r] + 0.5f * s + 0.1f * gauss(rng);
      }
    } else if (shape == Shape::Isotropic) {
      for (size_t r = 0; r < kDim; ++r) out[r] = c[r] + 0.5f * gauss(rng);
    } else {  // no structure at all: the hardest case for a graph
      float sq = 0;
      for (size_t r = 0; r < kDim; ++r) {
        out[r] = gauss(rng);
        sq += out[r] * out[r];
      }
      for (size_t r = 0; r < kDim; ++r) out[r] /= std::sqrt(sq);
    }
    d.norms[i] = euclidean_norm({out, kDim});
  }
  return d;
}

// The baseline exact scan: every base vector, contiguous, top k by partial sort.
std::vector<uint64_t> exact_top_k(const Dataset& d, size_t j, size_t k) {
  const float* q = d.row(d.n + j);
  const float qn = d.norms[d.n + j];
  std::vector<std::pair<float, uint64_t>> scored(d.n);
  for (size_t i = 0; i < d.n; ++i) {
    scored[i] = {cosine_distance(q, qn, d.row(i), d.norms[i], kDim), i};
  }
  std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(k), scored.end());
  std::vector<uint64_t> out(k);
  for (size_t i = 0; i < k; ++i) out[i] = scored[i].second;
  return out;
}

// CPU seconds of the whole process: divided by wall time it shows how many
// cores a build really got on a shared machine.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double thread_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct Percentiles {
  double p50_us, p99_us;
};
Percentiles percentiles(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return {seconds[seconds.size() / 2] * 1e6, seconds[seconds.size() * 99 / 100] * 1e6};
}

// Fills an index with the first `count` base vectors (all by default) and
// times its graph build, from the search that starts it until it is
// swapped in; `cores_used` gets CPU time over wall time for that span.
std::unique_ptr<MemoryIndex> build(const Dataset& d, int threads, double* build_seconds,
                                   double* cores_used = nullptr, size_t count = 0) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  auto index = std::make_unique<MemoryIndex>();
  for (size_t i = 0; i < (count ? count : d.n); ++i) index->add(id_of(i), d.vec(i));
  const double cpu0 = process_cpu_seconds();
  const auto t0 = SteadyClock::now();
  (void)index->search(d.query(0), kK);
  index->wait_for_build();
  *build_seconds = seconds_since(t0);
  if (cores_used) *cores_used = (process_cpu_seconds() - cpu0) / *build_seconds;
  return index;
}

void build_run(const Dataset& d) {
  double one_s = 0, two_s = 0, one_cores = 0, two_cores = 0;
  build(d, 1, &one_s, &one_cores);
  build(d, 2, &two_s, &two_cores);
  std::printf("build      2 threads %.1f s (%.2f cores busy) vs 1 thread %.1f s (%.2f cores busy): "
              "speed-up %.2fx\n",
              two_s, two_cores, one_s, one_cores, one_s / two_s);
}

// The baseline exact scan over the base vectors still alive.
std::vector<uint64_t> exact_top_k_alive(const Dataset& d, const std::vector<bool>& alive, size_t j,
                                        size_t k) {
  const float* q = d.row(d.n + j);
  const float qn = d.norms[d.n + j];
  std::vector<std::pair<float, uint64_t>> scored;
  scored.reserve(d.n);
  for (size_t i = 0; i < d.n; ++i) {
    if (alive[i]) scored.emplace_back(cosine_distance(q, qn, d.row(i), d.norms[i], kDim), i);
  }
  std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(k), scored.end());
  std::vector<uint64_t> out(k);
  for (size_t i = 0; i < k; ++i) out[i] = scored[i].second;
  return out;
}

// Recall@10 of the graph over the first `queries` queries.
double recall(MemoryIndex& index, const Dataset& d, size_t queries,
              const std::vector<bool>* alive = nullptr) {
  size_t found = 0;
  for (size_t j = 0; j < queries; ++j) {
    const auto truth = alive ? exact_top_k_alive(d, *alive, j, kK) : exact_top_k(d, j, kK);
    for (const auto& hit : index.search(d.query(j), kK)) {
      found += std::count(truth.begin(), truth.end(), index_of(hit.id));
    }
  }
  return double(found) / double(queries * kK);
}

void recall_only(Shape shape, const char* shape_name, size_t n) {
  const Dataset d = make_dataset(shape, n, 200, 42);
  double build_s = 0;
  auto index = build(d, 2, &build_s);
  std::printf("recall@10  %-9s n=%-6zu  graph %.4f vs exact scan 1.0000   (build %.1f s)\n",
              shape_name, n, recall(*index, d, 200), build_s);
}

void large_run(size_t n) {
  std::printf("\n-- %zu x %zu, low-rank clusters --\n", n, kDim);
  const Dataset d = make_dataset(Shape::LowRank, n, 300, 7);

  build_run(d);
  double build_s = 0;
  const size_t heap_before = heap_in_use();
  auto index = build(d, 2, &build_s);
  const size_t heap_after = heap_in_use();

  const double per_vector = double(heap_after - heap_before) / double(n);
  const double floats = kDim * sizeof(float);
  // Level 0 holds 2M links and a count; a node reaches level l >= 1 with
  // probability M^-l, each upper level holding M links and a count.
  const double links = (2 * kLinksPerNode + 1) * 4.0 +
                       (kLinksPerNode + 1) * 4.0 / (double(kLinksPerNode) - 1);
  std::printf("memory     %.0f B/vector vs raw floats + links %.0f + %.0f = %.0f B: %.2fx\n",
              per_vector, floats, links, floats + links, per_vector / (floats + links));

  const double r = recall(*index, d, 200);
  std::printf("recall@10  low-rank  n=%-6zu  graph %.4f vs exact scan 1.0000\n", n, r);

  // Each query runs through the exact scan and then the graph, back to back,
  // so that both see the same load on a shared machine.
  std::vector<double> exact_s, graph_s;
  for (size_t j = 0; j < d.q; ++j) {
    auto t0 = SteadyClock::now();
    const auto truth = exact_top_k(d, j, kK);
    exact_s.push_back(seconds_since(t0));
    t0 = SteadyClock::now();
    const auto hits = index->search(d.query(j), kK);
    graph_s.push_back(seconds_since(t0));
    if (hits.size() != kK || truth.size() != kK) std::printf("!! short result\n");
  }
  const auto g = percentiles(graph_s);
  const auto e = percentiles(exact_s);
  std::printf("latency    graph p50 %.0f us p99 %.0f us vs exact scan p50 %.0f us p99 %.0f us "
              "(%zu queries each): %.1fx faster at p50, %.1fx at p99\n",
              g.p50_us, g.p99_us, e.p50_us, e.p99_us, graph_s.size(), e.p50_us / g.p50_us,
              e.p99_us / g.p99_us);
}

// Growth: `extra` vectors arrive one at a time in a graph of `n` while the
// main thread searches without pause. Reports search latency during the
// ingest and the background growth against the same searches on the
// finished graph before it, the growth's cost against a rebuild from
// scratch of the same n + extra vectors (what a stale graph cost before),
// and recall after the growth and with removals below the rebuild ratio.
void growth_run(size_t n, size_t extra) {
  std::printf("\n-- growth: %zu new vectors into a graph of %zu, searches running --\n", extra, n);
  const Dataset d = make_dataset(Shape::LowRank, n + extra, 300, 11);
  double build_s = 0;
  auto index = build(d, 2, &build_s, nullptr, n);
  std::printf("initial build of %zu: %.1f s\n", n, build_s);

  auto timed_searches = [&](size_t count, std::vector<double>& out) {
    for (size_t j = 0; j < count; ++j) {
      const auto t0 = SteadyClock::now();
      (void)index->search(d.query(j % d.q), kK);
      out.push_back(seconds_since(t0));
    }
  };
  std::vector<double> before;
  timed_searches(300, before);

  const auto stats0 = index->stats();
  const double cpu0 = process_cpu_seconds();
  const double search_cpu0 = thread_cpu_seconds();
  double ingest_cpu = 0;
  const auto t0 = SteadyClock::now();
  std::atomic<bool> ingested{false};
  std::thread ingest([&] {
    for (size_t i = n; i < n + extra; ++i) index->add(id_of(i), d.vec(i));
    ingest_cpu = thread_cpu_seconds();
    ingested = true;
  });
  std::vector<double> during;
  double grown_at = 0;
  // Search until the ingest is over and the growth it set off is swapped in.
  for (;;) {
    timed_searches(1, during);
    const auto s = index->stats();
    if (ingested && s.growths + s.builds > stats0.growths + stats0.builds && !s.building) {
      grown_at = seconds_since(t0);
      break;
    }
  }
  ingest.join();
  // The build's share: everything but the searching and ingesting threads.
  const double growth_cpu =
      process_cpu_seconds() - cpu0 - (thread_cpu_seconds() - search_cpu0) - ingest_cpu;
  const auto stats1 = index->stats();
  const auto b = percentiles(before);
  const auto g = percentiles(during);
  std::printf("latency    during ingest + growth p50 %.0f us p99 %.0f us (%zu searches) vs "
              "finished graph before p50 %.0f us p99 %.0f us: %.1fx at p50, %.1fx at p99\n",
              g.p50_us, g.p99_us, during.size(), b.p50_us, b.p99_us, g.p50_us / b.p50_us,
              g.p99_us / b.p99_us);
  std::printf("growth     swapped in %.1f s after the ingest began (%s), build CPU %.1f s; "
              "graph %zu nodes\n",
              grown_at, stats1.growths > stats0.growths ? "grown" : "rebuilt", growth_cpu,
              stats1.graph_nodes);

  // What the same growth cost before: a build from scratch of everything.
  double full_s = 0, full_cores = 0;
  {
    const double c0 = process_cpu_seconds();
    auto full = build(d, 2, &full_s, &full_cores);
    const double full_cpu = process_cpu_seconds() - c0;
    std::printf("rebuild    from scratch of %zu: %.1f s, CPU %.1f s; growth work / rebuild work "
                "(CPU): %.2f\n",
                n + extra, full_s, full_cpu, growth_cpu / full_cpu);
  }

  std::printf("recall@10  after growth   %.4f vs exact scan 1.0000\n", recall(*index, d, 200));
  std::vector<bool> alive(d.n, true);
  std::mt19937 rng(5);
  size_t removed = 0;
  for (size_t i = 0; i < d.n; ++i) {
    if (rng() % 100 < 9) {
      alive[i] = false;
      index->remove(id_of(i));
      ++removed;
    }
  }
  std::printf("recall@10  with %zu removed (no rebuild: %s) %.4f vs exact scan 1.0000\n", removed,
              index->stats().builds == stats1.builds ? "yes" : "no",
              recall(*index, d, 200, &alive));
}

void warm_up_run(size_t n) {
  std::printf("\n-- warm_up of %zu stored embeddings --\n", n);
  namespace fs = std::filesystem;
  const bench::ScratchDir scratch("nerivo_index_bench");
  const fs::path& dir = scratch.path();
  const std::string path = (dir / "memory.db").string();
  const Dataset d = make_dataset(Shape::LowRank, n, 0, 9);
  {
    auto engine = MemoryEngine::open(path);
    if (!engine) {
      std::printf("!! %s\n", engine.error().message().c_str());
      return;
    }
    std::vector<MemoryRecord> batch;
    const auto now = now_utc();
    for (size_t i = 0; i < n; ++i) {
      MemoryRecord r;
      r.id = id_of(i);
      r.tier = MemoryTier::Episodic;
      r.content = content::Text{"synthetic memory number " + std::to_string(i)};
      r.embedding = std::make_shared<const Embedding>(d.row(i), d.row(i) + kDim);
      r.temporal.ingestion_time = r.temporal.last_accessed = now;
      r.source.channel = "bench";
      batch.push_back(std::move(r));
      if (batch.size() == 1000 || i + 1 == n) {
        if (auto st = (*engine)->store().insert_memories(batch); !st) {
          std::printf("!! %s\n", st.error().message().c_str());
          return;
        }
        batch.clear();
      }
    }
  }

  // Baseline: read the same blobs with a bare statement and decode them.
  double bare_s = 0;
  {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    const auto t0 = SteadyClock::now();
    sqlite3_prepare_v2(db, "SELECT id, embedding_blob FROM memories WHERE tier = 'episodic'", -1,
                       &stmt, nullptr);
    size_t rows = 0, floats = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt, 1));
      const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt, 1));
      floats += decode_embedding_blob({blob, size}).size();
      ++rows;
    }
    bare_s = seconds_since(t0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    if (rows != n || floats != n * kDim) std::printf("!! bare read saw %zu rows\n", rows);
  }

  auto engine = MemoryEngine::open(path);
  if (!engine) return;
  const auto t0 = SteadyClock::now();
  const auto st = (*engine)->warm_up();
  const double warm_s = seconds_since(t0);
  if (!st) std::printf("!! %s\n", st.error().message().c_str());
  const auto stats = (*engine)->index().stats();
  std::printf("warm_up    %.2f s for %zu vectors (%.1f us each) vs bare read + blob decode "
              "%.2f s: %.2fx\n",
              warm_s, stats.pending, warm_s * 1e6 / double(n), bare_s, warm_s / bare_s);
  engine->reset();
}

// The first n + q vectors of the peer benchmark's corpus (bench/peers,
// vectors.f32 in its directory): the first n are stored, the next q asked.
std::optional<Dataset> peer_dataset(const std::string& dir, size_t n, size_t q) {
  std::FILE* f = std::fopen((dir + "/vectors.f32").c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  Dataset d;
  d.n = n;
  d.q = q;
  d.values.resize((n + q) * kDim);
  const size_t read = std::fread(d.values.data(), sizeof(float), d.values.size(), f);
  std::fclose(f);
  if (read != d.values.size()) return std::nullopt;
  d.norms.resize(n + q);
  for (size_t i = 0; i < n + q; ++i) d.norms[i] = euclidean_norm(d.vec(i));
  return d;
}

// The indices of the k base vectors nearest to query j among `found` (base
// vector numbers), by exact cosine.
std::vector<uint64_t> closest_of(const Dataset& d, size_t j, const std::vector<size_t>& found, size_t k) {
  std::vector<std::pair<float, uint64_t>> scored;
  for (size_t i : found) {
    scored.emplace_back(cosine_distance(d.row(d.n + j), d.norms[d.n + j], d.row(i), d.norms[i], kDim), i);
  }
  const size_t keep = std::min(k, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(keep), scored.end());
  std::vector<uint64_t> out(keep);
  for (size_t i = 0; i < keep; ++i) out[i] = scored[i].second;
  return out;
}

// Recall@10 and latency for each search breadth (hnswlib's ef), beside the
// exact scan's latency over the same queries and, as the reference for the
// index's own graph, the recall of a graph of the same shape in the
// library's stock inner-product space over the unit vectors (the
// consolidation's UnitVectorGraph; construction breadth and links as the
// index's), searched at the same breadth: equal recall says that what the
// index loses is the data's, not a fault of its cosine space.
void breadth_run(const Dataset& d, const char* name) {
  double build_s = 0;
  auto index = build(d, 2, &build_s);
  std::vector<std::vector<uint64_t>> truth;
  std::vector<double> exact_s;
  for (size_t j = 0; j < d.q; ++j) {
    const auto t0 = SteadyClock::now();
    truth.push_back(exact_top_k(d, j, kK));
    exact_s.push_back(seconds_since(t0));
  }
  const auto e = percentiles(exact_s);
  // The reference graph, of the unit vectors, built on one thread.
  const auto r0 = SteadyClock::now();
  std::vector<float> unit(kDim);
  const auto to_unit = [&](size_t i) {
    for (size_t r = 0; r < kDim; ++r) unit[r] = d.row(i)[r] / d.norms[i];
    return unit.data();
  };
  UnitVectorGraph reference(kDim, d.n, kLinksPerNode, MemoryIndex::kEfConstruction, 1);
  for (size_t i = 0; i < d.n; ++i) reference.add(to_unit(i));
  std::printf("\n-- search breadth, %s, n=%zu, %zu queries (graph built in %.1f s, reference graph "
              "in %.1f s on one thread); exact scan p50 %.0f us p99 %.0f us --\n",
              name, d.n, d.q, build_s, seconds_since(r0), e.p50_us, e.p99_us);
  for (size_t breadth : {10, 20, 40, 64, 100, 150, 200, 300, 400, 800, 1600, 3200}) {
    index->set_search_breadth(breadth);
    for (size_t j = 0; j < 20; ++j) (void)index->search(d.query(j), kK);  // warm
    size_t found = 0, reference_found = 0;
    std::vector<double> graph_s;
    for (size_t j = 0; j < d.q; ++j) {
      const auto t0 = SteadyClock::now();
      const auto hits = index->search(d.query(j), kK);
      graph_s.push_back(seconds_since(t0));
      for (const auto& hit : hits) found += std::count(truth[j].begin(), truth[j].end(), index_of(hit.id));
      // The points numbered as added: base vector i is point i.
      for (uint64_t i : closest_of(d, j, reference.nearest(to_unit(d.n + j), breadth), kK)) {
        reference_found += std::count(truth[j].begin(), truth[j].end(), i);
      }
    }
    const auto g = percentiles(graph_s);
    std::printf("breadth %4zu  recall@10 %.4f (reference graph %.4f) vs exact 1.0000  p50 %6.0f us "
                "p99 %6.0f us: %.1fx faster than the exact scan at p50\n",
                breadth, double(found) / double(d.q * kK), double(reference_found) / double(d.q * kK),
                g.p50_us, g.p99_us, e.p50_us / g.p50_us);
  }
}

}  // namespace
}  // namespace nerivo

int main(int argc, char** argv) {
  using namespace nerivo;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const bool quick = mode == "--quick";
  if (mode == "--build") {
    build_run(make_dataset(Shape::LowRank, 100'000, 1, 7));
    return 0;
  }
  if (mode == "--growth") {
    const size_t n = argc > 2 ? std::stoul(argv[2]) : 100'000;
    // Just past the pending ratio, so that the ingest sets off a growth.
    growth_run(n, n / 5 + n / 100);
    return 0;
  }
  if (mode == "--breadth") {
    // index_bench --breadth [n] [PEER_CORPUS_DIR]
    const size_t n = argc > 2 ? std::stoul(argv[2]) : 100'000;
    breadth_run(make_dataset(Shape::Random, n, 500, 3), "random unit vectors");
    if (argc > 3) {
      if (auto peers = peer_dataset(argv[3], n, 500)) {
        breadth_run(*peers, "peer corpus");
      } else {
        std::printf("!! no %zu vectors in %s/vectors.f32\n", n + 500, argv[3]);
      }
    }
    return 0;
  }
  if (mode == "--warm-up") {
    warm_up_run(argc > 2 ? std::stoul(argv[2]) : 100'000);
    return 0;
  }
  std::printf("vector index bench: dimension %zu, k %zu, %s\n", kDim, kK,
              quick ? "quick (10k)" : "full");
  recall_only(Shape::LowRank, "low-rank", 10'000);
  recall_only(Shape::Isotropic, "isotropic", 10'000);
  if (quick) {
    large_run(10'000);
    growth_run(10'000, 2'100);
    warm_up_run(10'000);
    return 0;
  }
  recall_only(Shape::Isotropic, "isotropic", 100'000);
  large_run(100'000);
  growth_run(100'000, 21'000);
  warm_up_run(100'000);
  return 0;
}
