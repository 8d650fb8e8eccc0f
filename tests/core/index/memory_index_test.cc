#include "core/index/memory_index.h"
#include "core/index/memory_index_internal.h"
#include "core/index/saved_graph.h"
#include "core/model/embedding_blob.h"

#include "tests/core/test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace nerivo {
namespace {

using Vec = std::vector<float>;
using Clock = std::chrono::steady_clock;

Uuid id_of(uint64_t n) {
  Uuid u;
  for (int i = 0; i < 8; ++i) u.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  u.bytes[0] = 0xAB;
  return u;
}

// Gaussian blobs around `clusters` random centres; clusters == 0 gives plain
// Gaussian noise.
std::vector<Vec> make_vectors(size_t count, size_t dim, size_t clusters, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss(0, 1);
  std::vector<Vec> centres(std::max<size_t>(clusters, 1), Vec(dim, 0));
  if (clusters > 0)
    for (auto& c : centres)
      for (auto& x : c) x = gauss(rng);
  std::vector<Vec> out(count, Vec(dim));
  for (size_t i = 0; i < count; ++i) {
    const Vec& c = centres[i % centres.size()];
    for (size_t d = 0; d < dim; ++d) out[i][d] = c[d] + (clusters > 0 ? 0.35f : 1.0f) * gauss(rng);
  }
  return out;
}

// The oracle: cosine similarity in double precision, top k by brute force.
std::vector<Uuid> oracle_top_k(const std::vector<Vec>& data, const std::vector<Uuid>& ids,
                               const Vec& q, size_t k) {
  std::vector<std::pair<double, size_t>> scored;
  for (size_t i = 0; i < data.size(); ++i) {
    double dot = 0, na = 0, nb = 0;
    for (size_t d = 0; d < q.size(); ++d) {
      dot += double(q[d]) * data[i][d];
      na += double(q[d]) * q[d];
      nb += double(data[i][d]) * data[i][d];
    }
    if (na == 0 || nb == 0) continue;
    scored.push_back({dot / std::sqrt(na * nb), i});
  }
  std::partial_sort(scored.begin(), scored.begin() + std::min(k, scored.size()), scored.end(),
                    [](auto& a, auto& b) { return a.first > b.first; });
  std::vector<Uuid> out;
  for (size_t i = 0; i < std::min(k, scored.size()); ++i) out.push_back(ids[scored[i].second]);
  return out;
}

std::vector<Uuid> ids_of(const std::vector<MemoryIndex::Hit>& hits) {
  std::vector<Uuid> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

void expect_well_formed(const std::vector<MemoryIndex::Hit>& hits, size_t k) {
  EXPECT_LE(hits.size(), k);
  std::set<Uuid> seen;
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_TRUE(std::isfinite(hits[i].similarity));
    if (i > 0) {
      EXPECT_GE(hits[i - 1].similarity, hits[i].similarity);
    }
    EXPECT_TRUE(seen.insert(hits[i].id).second) << "duplicate id in results";
  }
}

// A manually driven monotonic clock shared with the index under test.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1'000'000);
  MemoryIndex::MonotonicClock fn() const {
    auto p = ms;
    return [p] { return Clock::time_point(std::chrono::milliseconds(p->load())); };
  }
  void advance_ms(int64_t d) const { ms->fetch_add(d); }
};

void fill(MemoryIndex& index, const std::vector<Vec>& data, uint64_t first_id = 0) {
  for (size_t i = 0; i < data.size(); ++i) index.add(id_of(first_id + i), data[i]);
}

// A search that finds the graph missing or stale starts a build in the
// background; this one also waits for it.
void search_and_build(MemoryIndex& index, const Vec& query) {
  (void)index.search(query, 1);
  index.wait_for_build();
}

// Holds every build open before its swap while closed.
class Gate {
 public:
  MemoryIndex::BuildGate hook() {
    return [this](const std::atomic<bool>& cancelled) {
      std::unique_lock lock(mutex_);
      ++arrivals_;
      changed_.notify_all();
      while (closed_ && !cancelled.load()) {
        changed_.wait_for(lock, std::chrono::milliseconds(2));
      }
    };
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    std::lock_guard lock(mutex_);
    closed_ = false;
    changed_.notify_all();
  }
  // Waits until `n` builds in all have reached the gate.
  void await_arrivals(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrivals_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int arrivals_ = 0;
};

TEST(CosineDistance, FollowsTheFormulaOverTheShorterLength) {
  const Vec a{1, 0, 0}, b{0, 1, 0}, c{-2, 0, 0}, z{0, 0, 0};
  struct Case {
    const Vec* x;
    const Vec* y;
    size_t n;
    float want;
  } cases[] = {
      {&a, &a, 3, 0.0f}, {&a, &b, 3, 1.0f}, {&a, &c, 3, 2.0f}, {&a, &z, 3, 1.0f}, {&z, &z, 3, 1.0f},
  };
  for (const auto& t : cases) {
    EXPECT_FLOAT_EQ(cosine_distance(t.x->data(), euclidean_norm(*t.x), t.y->data(),
                                    euclidean_norm(*t.y), t.n),
                    t.want);
  }
  // Components past the shorter length are ignored by the dot product but
  // not by the norms the caller passes in.
  const Vec long_v{3, 4, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 7};
  const Vec short_v{3, 4};
  const float d = cosine_distance(short_v.data(), 5.0f, long_v.data(), euclidean_norm(long_v), 2);
  EXPECT_FLOAT_EQ(d, 1.0f - 25.0f / (5.0f * euclidean_norm(long_v)));
  // Long enough to take the vector path, compared with a plain sum.
  const auto data = make_vectors(2, 397, 0, 7);
  double dot = 0;
  for (size_t i = 0; i < 397; ++i) dot += double(data[0][i]) * data[1][i];
  const float na = euclidean_norm(data[0]), nb = euclidean_norm(data[1]);
  EXPECT_NEAR(cosine_distance(data[0].data(), na, data[1].data(), nb, 397), 1 - dot / (na * nb),
              1e-5);
}

// The scan's batches must give each row's dot product to the last bit (the
// order of equal similarities depends on it), for any number of rows and
// any length, whole blocks or not.
TEST(CosineDistance, BatchedDotProductsAreEachRowsBitForBit) {
  for (size_t n : {size_t{384}, size_t{397}, size_t{16}, size_t{5}}) {
    const auto data = make_vectors(11, n, 0, 11);
    std::vector<const float*> rows;
    for (size_t r = 1; r < data.size(); ++r) rows.push_back(data[r].data());
    for (size_t count : {size_t{0}, size_t{3}, size_t{4}, size_t{10}}) {
      std::vector<float> out(count, -1.0f);
      dot_products(data[0].data(), std::span<const float* const>(rows.data(), count), n, out.data());
      for (size_t r = 0; r < count; ++r)
        EXPECT_EQ(out[r], dot_product(data[0].data(), rows[r], n)) << n << " long, row " << r;
    }
  }
}

// The scan's selection must leave exactly what partial_sort leaves, ties
// (equal similarities, zeros of either sign, all alike) included: the order
// of equal similarities decides the order of candidates downstream.
TEST(CosineDistance, SelectionOfTheMostSimilarIsPartialSortsToTheLetter) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> len(0, 900), kind(0, 19);
  std::uniform_real_distribution<float> value(-1, 1);
  auto more = [](const MemoryIndex::Hit& a, const MemoryIndex::Hit& b) { return a.similarity > b.similarity; };
  for (int round = 0; round < 300; ++round) {
    std::vector<MemoryIndex::Hit> hits;
    const int n = len(rng);
    const int mode = round % 3;  // 0: distinct, 1: some ties, 2: few values
    for (int i = 0; i < n; ++i) {
      float v = value(rng);
      if (mode == 1 && kind(rng) == 0) v = 0.25f;
      if (mode == 1 && kind(rng) == 1) v = kind(rng) < 10 ? 0.0f : -0.0f;
      if (mode == 2) v = static_cast<float>(kind(rng) % 4) / 4;
      hits.push_back({id_of(static_cast<size_t>(i)), v});
    }
    for (size_t k : {size_t{0}, size_t{1}, size_t{10}, size_t{50}, size_t{1000}}) {
      std::vector<MemoryIndex::Hit> want = hits, got = hits;
      if (want.size() > k) {
        std::partial_sort(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(k), want.end(), more);
        want.resize(k);
      } else {
        std::sort(want.begin(), want.end(), more);
      }
      index_internal::keep_most_similar(got, k);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].id, want[i].id) << round << " k " << k << " #" << i;
    }
  }
}

TEST(MemoryIndex, FirstVectorFixesTheDimension) {
  MemoryIndex index;
  index.add(id_of(1), Vec{});  // ignored: does not fix the dimension
  EXPECT_FALSE(index.stats().dimension.has_value());
  index.add(id_of(2), Vec{1, 0, 0});
  EXPECT_EQ(index.stats().dimension, 3u);

  testing::internal::CaptureStderr();
  index.add(id_of(3), Vec{1, 0, 0, 0});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "nerivo: rejected an embedding of dimension 4 for memory " + id_of(3).to_string() +
                " — this index holds 3-dim vectors. Mixing embedding models destroys recall; "
                "re-embed the store with one model, or open a separate index.\n");
  EXPECT_EQ(index.stats().pending, 1u);

  testing::internal::CaptureStderr();
  EXPECT_TRUE(index.search(Vec{1, 0, 0, 0}, 5).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "nerivo: query embedding has dimension 4 but the index holds 3-dim vectors — skipping "
            "vector search (keyword/FTS only). Use the same embedding model for queries and "
            "storage.\n");

  testing::internal::CaptureStderr();
  const auto hits = index.search(Vec{2, 0, 0}, 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, id_of(2));
  EXPECT_FLOAT_EQ(hits[0].similarity, 1.0f);
}

TEST(MemoryIndex, EmptyIndexSearchesQuietly) {
  MemoryIndex index;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(index.search(Vec{1, 2}, 3).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(MemoryIndex, ExactScanMatchesTheOracleAndSkipsZeroAndNonFinite) {
  MemoryIndex index;
  const auto data = make_vectors(500, 16, 0, 1);
  std::vector<Uuid> ids;
  for (size_t i = 0; i < data.size(); ++i) ids.push_back(id_of(i));
  fill(index, data);
  index.add(id_of(900), Vec(16, 0.0f));                                  // zero vector
  index.add(id_of(901), Vec(16, std::numeric_limits<float>::quiet_NaN()));  // never finite

  const auto queries = make_vectors(20, 16, 0, 2);
  for (const auto& q : queries) {
    const auto hits = index.search(q, 10);
    expect_well_formed(hits, 10);
    EXPECT_EQ(ids_of(hits), oracle_top_k(data, ids, q, 10));
  }
  // k above the count returns every scorable vector, never the zero or
  // non-finite ones.
  const auto all = index.search(queries[0], 10'000);
  EXPECT_EQ(all.size(), 500u);
  for (const auto& h : all) EXPECT_LT(h.id, id_of(900));

  EXPECT_TRUE(index.search(Vec(16, 0.0f), 10).empty());
  EXPECT_TRUE(index.search(Vec{}, 10).empty());
  EXPECT_TRUE(index.search(queries[0], 0).empty());
  EXPECT_FALSE(index.stats().has_graph);
}

TEST(MemoryIndex, GraphStartsAtOneThousandVectors) {
  MemoryIndex index;
  const auto data = make_vectors(1000, 8, 0, 3);
  fill(index, std::vector<Vec>(data.begin(), data.begin() + 999));
  EXPECT_EQ(index.search(data[0], 5).front().id, id_of(0));
  EXPECT_FALSE(index.stats().has_graph);

  index.add(id_of(999), data[999]);
  EXPECT_FALSE(index.stats().has_graph);  // built lazily, once a search asks
  const auto hits = index.search(data[999], 5);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.front().id, id_of(999));
  index.wait_for_build();
  const auto s = index.stats();
  EXPECT_TRUE(s.has_graph);
  EXPECT_EQ(s.builds, 1u);
  EXPECT_EQ(s.indexed, 1000u);
  EXPECT_EQ(s.pending, 0u);
  EXPECT_EQ(s.size_at_build, 1000u);
}

// Recall of the graph against the brute-force oracle, and agreement of its
// similarities with the exact distance.
TEST(MemoryIndex, GraphRecallAgainstOracle) {
  struct Case {
    const char* name;
    size_t clusters;
  } cases[] = {{"random", 0}, {"clustered", 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = 3000, dim = 32, k = 10;
    const auto data = make_vectors(n, dim, c.clusters, 11);
    std::vector<Uuid> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(id_of(i));
    MemoryIndex index;
    fill(index, data);
    search_and_build(index, data[0]);
    ASSERT_TRUE(index.stats().has_graph);

    const auto queries = make_vectors(100, dim, c.clusters, 12);
    size_t found = 0;
    for (const auto& q : queries) {
      const auto hits = index.search(q, k);
      expect_well_formed(hits, k);
      ASSERT_EQ(hits.size(), k);
      const auto truth = oracle_top_k(data, ids, q, k);
      for (const auto& h : hits) found += std::count(truth.begin(), truth.end(), h.id);
      // Each reported similarity is the exact cosine of that vector.
      const auto& top = hits.front();
      size_t row = 0;
      while (ids[row] != top.id) ++row;
      EXPECT_NEAR(top.similarity,
                  1 - cosine_distance(q.data(), euclidean_norm(q), data[row].data(),
                                      euclidean_norm(data[row]), dim),
                  1e-6);
    }
    EXPECT_EQ(index.stats().builds, 1u);
    EXPECT_GE(double(found) / (queries.size() * k), 0.95);
  }
}

TEST(MemoryIndex, ReAddMovesAnIndexedVectorToPending) {
  FakeClock clock;
  MemoryIndex index(clock.fn());
  const auto data = make_vectors(1200, 8, 0, 4);
  fill(index, data);
  search_and_build(index, data[0]);
  ASSERT_EQ(index.stats().indexed, 1200u);

  // id 5 now points the way of vector 700.
  index.add(id_of(5), data[700]);
  auto s = index.stats();
  EXPECT_EQ(s.indexed, 1199u);
  EXPECT_EQ(s.pending, 1u);
  EXPECT_EQ(s.deleted_since_build, 0u);  // a replacement is not a removal

  const auto near_700 = index.search(data[700], 2);
  ASSERT_EQ(near_700.size(), 2u);
  EXPECT_EQ(std::set<Uuid>({near_700[0].id, near_700[1].id}), std::set<Uuid>({id_of(5), id_of(700)}));
  EXPECT_NEAR(near_700[0].similarity, 1.0f, 1e-6);
  // The old node of id 5 still sits in the graph but is filtered out: id 5
  // only ever scores with its new vector.
  const float new_similarity = 1 - cosine_distance(data[5].data(), euclidean_norm(data[5]),
                                                   data[700].data(), euclidean_norm(data[700]), 8);
  for (const auto& h : index.search(data[5], 1200)) {
    if (h.id == id_of(5)) {
      EXPECT_FLOAT_EQ(h.similarity, new_similarity);
    }
  }
  // The graph's nearest node to data[5] is the stale one: it is skipped, and
  // the nearest live vector takes its place.
  auto live = data;
  live[5] = data[700];
  std::vector<Uuid> ids;
  for (size_t i = 0; i < live.size(); ++i) ids.push_back(id_of(i));
  const auto near_5 = index.search(data[5], 1);
  ASSERT_EQ(near_5.size(), 1u);
  EXPECT_EQ(ids_of(near_5), oracle_top_k(live, ids, data[5], 1));
  EXPECT_LT(new_similarity, 0.99f);
  EXPECT_EQ(index.stats().builds, 1u);
}

// What another process's commits bring: vectors as the store keeps them
// (8-bit steps). Ours coming back that way change nothing; new, replaced and
// removed ones are taken in; follow_all also drops what the store lacks.
TEST(MemoryIndex, FollowTakesInOnlyWhatChanged) {
  FakeClock clock;
  MemoryIndex index(clock.fn());
  const auto data = make_vectors(1200, 8, 0, 11);
  fill(index, data);
  search_and_build(index, data[0]);
  ASSERT_EQ(index.stats().indexed, 1200u);

  auto as_stored = [](const Vec& v) { return decode_embedding_blob(encode_embedding_blob(v)); };
  std::vector<Vec> stored;
  for (const Vec& v : data) stored.push_back(as_stored(v));
  const Vec moved = as_stored(data[700]);
  const Vec added = as_stored(make_vectors(1, 8, 0, 12)[0]);
  std::vector<MemoryIndex::NewVector> changes;
  for (size_t i = 0; i < 50; ++i) changes.push_back({id_of(i), stored[i]});  // unchanged
  changes.push_back({id_of(5), moved});                                       // replaced
  changes.push_back({id_of(6), {}});                                          // removed
  changes.push_back({id_of(9000), added});                                    // new
  index.follow(changes);
  auto s = index.stats();
  EXPECT_EQ(s.indexed, 1198u);
  EXPECT_EQ(s.pending, 2u);
  EXPECT_EQ(s.deleted_since_build, 1u);
  EXPECT_EQ(index.search(added, 1).at(0).id, id_of(9000));
  for (const auto& h : index.search(data[6], 20)) EXPECT_NE(h.id, id_of(6));

  // Everything as the store holds it now, less ids 100..199.
  std::vector<MemoryIndex::NewVector> all;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i == 6 || (i >= 100 && i < 200)) continue;
    all.push_back({id_of(i), i == 5 ? std::span<const float>(moved) : std::span<const float>(stored[i])});
  }
  index.follow_all(all);
  s = index.stats();
  EXPECT_EQ(s.indexed + s.pending, 1099u);  // 9000 is not stored either
  EXPECT_EQ(s.pending, 1u);                 // id 5, still in its new place
  EXPECT_EQ(s.deleted_since_build, 101u);
  for (const auto& h : index.search(data[150], 20)) EXPECT_NE(h.id, id_of(150));
}

TEST(MemoryIndex, ZeroVectorsAndEmptyQueriesInGraphMode) {
  MemoryIndex index;
  auto data = make_vectors(1100, 8, 0, 5);
  data[17] = Vec(8, 0.0f);
  fill(index, data);
  search_and_build(index, data[0]);
  // A query aimed at nothing: every distance is 1, so similarity 0.
  for (const Vec& q : {Vec{}, Vec(8, 0.0f)}) {
    const auto hits = index.search(q, 7);
    EXPECT_EQ(hits.size(), 7u);
    for (const auto& h : hits) EXPECT_EQ(h.similarity, 0.0f);
  }
  // The zero vector can come back from the graph, but only with similarity 0.
  for (const auto& h : index.search(data[3], 1100)) {
    if (h.id == id_of(17)) {
      EXPECT_EQ(h.similarity, 0.0f);
    }
  }
  // A pending zero vector is never scanned.
  index.add(id_of(5000), Vec(8, 0.0f));
  for (const auto& h : index.search(data[3], 1100)) EXPECT_NE(h.id, id_of(5000));
}

TEST(MemoryIndex, RemovalFromPendingAndFromTheGraph) {
  MemoryIndex index;
  const auto data = make_vectors(1100, 8, 0, 6);
  fill(index, data);
  index.remove(id_of(3));  // pending: no graph yet
  EXPECT_EQ(index.stats().pending, 1099u);
  EXPECT_EQ(index.stats().deleted_since_build, 0u);

  search_and_build(index, data[0]);
  index.remove(id_of(4));  // from the graph
  index.remove(id_of(4));  // again: unknown now
  index.remove(id_of(99999));
  auto s = index.stats();
  EXPECT_EQ(s.indexed, 1098u);
  EXPECT_EQ(s.deleted_since_build, 1u);

  const auto hits = index.search(data[4], 20);
  // Its own node is still the graph's nearest: skipped, and the 21st takes
  // its place.
  EXPECT_EQ(hits.size(), 20u);
  for (const auto& h : hits) EXPECT_NE(h.id, id_of(4));
  for (const auto& h : index.search(data[3], 20)) EXPECT_NE(h.id, id_of(3));

  // Dropping below the threshold returns to exact scans over the graph's data.
  for (uint64_t i = 100; i < 1100; ++i) index.remove(id_of(i));
  s = index.stats();
  EXPECT_EQ(s.indexed, 98u);
  const auto exact = index.search(data[50], 1);
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact[0].id, id_of(50));
  EXPECT_EQ(index.stats().builds, 1u);
}

// Staleness thresholds and the rebuild rate limit, driven by a fake clock.
TEST(MemoryIndex, StaleGraphRebuildsAtMostEveryFiveSeconds) {
  struct Case {
    const char* name;
    size_t built;
    size_t added;    // new ids after the build
    size_t removed;  // indexed ids removed after the build
    bool stale;
  } cases[] = {
      {"pending at half, small", 1000, 500, 0, false},
      {"pending above half, small", 1000, 501, 0, true},
      {"pending at a fifth, large", 5000, 1000, 0, false},
      {"pending above a fifth, large", 5000, 1001, 0, true},
      {"below a fifth, but total under 5000", 4000, 801, 0, false},
      {"removals at a tenth", 2000, 0, 200, false},
      {"removals above a tenth", 2000, 0, 201, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    MemoryIndex index(clock.fn());
    const auto data = make_vectors(c.built + c.added, 4, 0, 8);
    fill(index, std::vector<Vec>(data.begin(), data.begin() + c.built));
    search_and_build(index, data[0]);
    ASSERT_EQ(index.stats().builds, 1u);
    // A first build of more than a slice grows its own graph by the rest.
    const uint64_t first_growths = index.stats().growths;
    for (size_t i = c.built; i < c.built + c.added; ++i) index.add(id_of(i), data[i]);
    for (size_t i = 0; i < c.removed; ++i) index.remove(id_of(i));

    clock.advance_ms(4999);  // 4 whole seconds: never soon enough
    const auto early = index.search(data.back(), 1);
    index.wait_for_build();
    EXPECT_EQ(index.stats().builds, 1u);
    EXPECT_EQ(index.stats().growths, first_growths);
    if (c.added > 0) {
      ASSERT_FALSE(early.empty());
      EXPECT_EQ(early[0].id, id_of(c.built + c.added - 1));  // found by the pending scan
    }
    clock.advance_ms(1);
    ASSERT_FALSE(index.search(data.back(), 1).empty());
    index.wait_for_build();
    const auto s = index.stats();
    // New vectors grow the graph; removals rebuild it.
    EXPECT_EQ(s.builds, c.stale && c.removed > 0 ? 2u : 1u);
    EXPECT_EQ(s.growths - first_growths, c.stale && c.added > 0 ? 1u : 0u);
    if (c.stale) {
      EXPECT_EQ(s.pending, 0u);
      EXPECT_EQ(s.deleted_since_build, 0u);
      EXPECT_EQ(s.size_at_build, c.built + c.added - c.removed);
    }
  }
}

TEST(MemoryIndex, ClockGoingBackwardsCountsAsNoTimePassed) {
  FakeClock clock;
  MemoryIndex index(clock.fn());
  const auto data = make_vectors(2000, 4, 0, 9);
  fill(index, std::vector<Vec>(data.begin(), data.begin() + 1000));
  search_and_build(index, data[0]);
  for (size_t i = 1000; i < 2000; ++i) index.add(id_of(i), data[i]);
  clock.advance_ms(-60'000);
  search_and_build(index, data[0]);
  EXPECT_EQ(index.stats().growths, 0u);
  clock.advance_ms(65'000);
  search_and_build(index, data[0]);
  EXPECT_EQ(index.stats().growths, 1u);
}

// Searches, adds, removals and rebuilds from several threads at once; the
// clock moves fast so that rebuilds happen while others search.
TEST(MemoryIndex, ConcurrentSearchesAddsAndRemovals) {
  FakeClock clock;
  MemoryIndex index(clock.fn());
  const size_t base = 1500, extra = 1500, dim = 16;
  const auto data = make_vectors(base + extra, dim, 20, 10);
  fill(index, std::vector<Vec>(data.begin(), data.begin() + base));

  std::atomic<bool> done{false};
  std::atomic<size_t> searches{0};
  auto searcher = [&](uint32_t seed) {
    std::mt19937 rng(seed);
    while (!done.load()) {
      const auto& q = data[rng() % data.size()];
      const auto hits = index.search(q, 10);
      expect_well_formed(hits, 10);
      clock.advance_ms(700);
      ++searches;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(searcher, 1);
  threads.emplace_back(searcher, 2);
  threads.emplace_back([&] {
    for (size_t i = base; i < base + extra; ++i) index.add(id_of(i), data[i]);
  });
  threads.emplace_back([&] {
    for (size_t i = 0; i < 300; ++i) index.remove(id_of(i));
  });
  threads[2].join();
  threads[3].join();
  while (searches.load() < 20) std::this_thread::yield();
  done = true;
  threads[0].join();
  threads[1].join();

  const auto s = index.stats();
  EXPECT_EQ(s.indexed + s.pending, base + extra - 300);
  // Every surviving vector is still findable as its own nearest neighbour.
  for (size_t i = 300; i < base + extra; i += 97) {
    const auto hits = index.search(data[i], 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_NEAR(hits[0].similarity, 1.0f, 1e-5);
  }
}


// While the first build is held open there is no graph: every search is an
// exact scan of everything, so it agrees with the oracle.
TEST(MemoryIndex, SearchesWhileTheFirstBuildIsHeldAreExact) {
  Gate gate;
  gate.close();
  MemoryIndex index([] { return Clock::now(); }, gate.hook());
  const size_t n = 2000, dim = 16, k = 10;
  const auto data = make_vectors(n, dim, 30, 21);
  std::vector<Uuid> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(id_of(i));
  fill(index, data);

  (void)index.search(data[0], k);  // starts the build
  gate.await_arrivals(1);
  EXPECT_TRUE(index.stats().building);
  EXPECT_FALSE(index.stats().has_graph);
  for (const auto& q : make_vectors(30, dim, 30, 22)) {
    EXPECT_EQ(ids_of(index.search(q, k)), oracle_top_k(data, ids, q, k));
  }
  gate.open();
  index.wait_for_build();
  const auto s = index.stats();
  EXPECT_TRUE(s.has_graph);
  EXPECT_FALSE(s.building);
  EXPECT_EQ(s.indexed, n);
  EXPECT_EQ(s.pending, 0u);
}

// A growth held open: the previous graph answers for the vectors it holds,
// the vectors it does not hold are scanned exactly, and adds and removals
// made during the build are reconciled with what the build put into its
// graph when it is swapped in.
TEST(MemoryIndex, GrowthHeldOpenKeepsAnsweringAndReconcilesChanges) {
  FakeClock clock;
  Gate gate;
  MemoryIndex index(clock.fn(), gate.hook());
  const size_t base = 1000, extra = 600, dim = 16, k = 10;
  const auto data = make_vectors(base + extra + 20, dim, 20, 23);
  fill(index, std::vector<Vec>(data.begin(), data.begin() + base));
  search_and_build(index, data[0]);
  ASSERT_EQ(index.stats().indexed, base);

  for (size_t i = base; i < base + extra; ++i) index.add(id_of(i), data[i]);
  gate.close();
  clock.advance_ms(5000);
  (void)index.search(data[0], k);  // 600 pending > half of 1000: grow
  gate.await_arrivals(2);
  ASSERT_TRUE(index.stats().building);
  ASSERT_EQ(index.stats().pending, extra);

  // Every vector not yet in a graph is found exactly: each is its own
  // nearest neighbour with similarity 1.
  for (size_t i = base; i < base + extra; i += 7) {
    const auto hits = index.search(data[i], k);
    expect_well_formed(hits, k);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].id, id_of(i));
    EXPECT_NEAR(hits[0].similarity, 1.0f, 1e-6);
  }

  // Changes while the build is held.
  const size_t fresh = base + extra;             // added during the build
  index.add(id_of(fresh), data[fresh]);
  index.add(id_of(base + 1), data[fresh + 1]);   // pending one replaced
  index.add(id_of(5), data[fresh + 2]);          // graph one replaced
  index.remove(id_of(base + 2));                 // pending one removed
  index.remove(id_of(6));                        // graph one removed

  gate.open();
  index.wait_for_build();
  auto s = index.stats();
  EXPECT_EQ(s.builds, 1u);
  EXPECT_EQ(s.growths, 1u);
  // Pending now: the vector added during the build and the two replacements.
  EXPECT_EQ(s.pending, 3u);
  EXPECT_EQ(s.indexed, base + extra - 4);
  EXPECT_EQ(s.indexed + s.pending, base + extra + 1 - 2);

  auto top = [&](size_t row) { return index.search(data[row], 1); };
  EXPECT_EQ(top(fresh).at(0).id, id_of(fresh));
  EXPECT_EQ(top(fresh + 1).at(0).id, id_of(base + 1));
  EXPECT_EQ(top(fresh + 2).at(0).id, id_of(5));
  // Removed ids never come back; replaced ones only ever score with their
  // new vector.
  for (size_t row : {size_t{6}, base + 2}) {
    for (const auto& h : index.search(data[row], 50)) EXPECT_NE(h.id, id_of(row));
  }
  for (auto [row, now] : {std::pair{size_t{5}, fresh + 2}, std::pair{base + 1, fresh + 1}}) {
    const float current = 1 - cosine_distance(data[row].data(), euclidean_norm(data[row]),
                                              data[now].data(), euclidean_norm(data[now]), dim);
    for (const auto& h : index.search(data[row], 50)) {
      if (h.id == id_of(row)) {
        EXPECT_NEAR(h.similarity, current, 1e-5) << "row " << row;
      }
    }
  }
  // A vector that went into the grown graph is found there.
  EXPECT_EQ(top(base + 3).at(0).id, id_of(base + 3));
}

// Recall against the oracle stays high after the graph grew and while
// removals (below the rebuild threshold) leave stale nodes in it.
TEST(MemoryIndex, RecallAfterGrowthAndRemovals) {
  FakeClock clock;
  MemoryIndex index(clock.fn());
  const size_t base = 5000, extra = 1500, dim = 24, k = 10;
  const auto data = make_vectors(base + extra, dim, 50, 31);
  fill(index, std::vector<Vec>(data.begin(), data.begin() + base));
  search_and_build(index, data[0]);
  const uint64_t first_growths = index.stats().growths;  // a first build's later slices
  for (size_t i = base; i < base + extra; ++i) index.add(id_of(i), data[i]);
  clock.advance_ms(5000);
  search_and_build(index, data[0]);
  ASSERT_EQ(index.stats().growths, first_growths + 1);
  ASSERT_EQ(index.stats().pending, 0u);

  const auto queries = make_vectors(100, dim, 50, 32);
  auto recall = [&](const std::vector<Vec>& live, const std::vector<Uuid>& live_ids) {
    size_t found = 0;
    for (const auto& q : queries) {
      const auto hits = index.search(q, k);
      expect_well_formed(hits, k);
      const auto truth = oracle_top_k(live, live_ids, q, k);
      for (const auto& h : hits) found += std::count(truth.begin(), truth.end(), h.id);
    }
    return double(found) / double(queries.size() * k);
  };
  std::vector<Uuid> ids;
  for (size_t i = 0; i < data.size(); ++i) ids.push_back(id_of(i));
  EXPECT_GE(recall(data, ids), 0.95) << "after growth";

  // Remove every 11th vector: under a tenth, so no rebuild.
  std::vector<Vec> live;
  std::vector<Uuid> live_ids;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i % 11 == 0) {
      index.remove(id_of(i));
    } else {
      live.push_back(data[i]);
      live_ids.push_back(id_of(i));
    }
  }
  clock.advance_ms(5000);
  EXPECT_GE(recall(live, live_ids), 0.95) << "with removals";
  index.wait_for_build();
  EXPECT_EQ(index.stats().builds, 1u);
}

// Holds each build before its swap until let through, one at a time.
class Turnstile {
 public:
  MemoryIndex::BuildGate hook() {
    return [this](const std::atomic<bool>& cancelled) {
      std::unique_lock lock(mutex_);
      ++arrivals_;
      changed_.notify_all();
      while (permits_ == 0 && !cancelled.load()) changed_.wait_for(lock, std::chrono::milliseconds(2));
      if (permits_ > 0) --permits_;
    };
  }
  // Waits until `n` builds in all have reached the turnstile.
  void await_arrivals(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrivals_ >= n; });
  }
  void let_one_through() {
    std::lock_guard lock(mutex_);
    ++permits_;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrivals_ = 0;
  int permits_ = 0;
};

// A backlog larger than a slice goes into the graph slice by slice: each is
// published before the next is built, so the exact tail shrinks step by
// step, searches answer throughout, and nothing is lost or found twice.
TEST(MemoryIndex, BacklogGoesInBySlicesEachPublished) {
  FakeClock clock;
  Turnstile turnstile;
  MemoryIndex index(clock.fn(), turnstile.hook());
  const size_t total = 2 * MemoryIndex::kMinGrowthSlice + 1800, dim = 8, k = 10;
  const auto data = make_vectors(total, dim, 30, 61);
  std::vector<Uuid> ids;
  for (size_t i = 0; i < total; ++i) ids.push_back(id_of(i));
  fill(index, data);
  const auto queries = make_vectors(30, dim, 30, 62);
  auto check_answers = [&](const char* when) {
    SCOPED_TRACE(when);
    size_t found = 0;
    for (const auto& q : queries) {
      const auto hits = index.search(q, k);
      expect_well_formed(hits, k);
      const auto truth = oracle_top_k(data, ids, q, k);
      for (const auto& h : hits) found += std::count(truth.begin(), truth.end(), h.id);
    }
    EXPECT_GE(double(found) / double(queries.size() * k), 0.95);
  };

  // Each slice takes the larger of the minimum and half the graph: 4096
  // from nothing, 4096 more into 4096 nodes, the last 1800 into 8192.
  const size_t expected_pending[] = {total, total - MemoryIndex::kMinGrowthSlice,
                                     total - 2 * MemoryIndex::kMinGrowthSlice};
  (void)index.search(queries[0], k);
  for (int slice = 0; slice < 3; ++slice) {
    turnstile.await_arrivals(slice + 1);
    const auto s = index.stats();
    EXPECT_TRUE(s.building);
    EXPECT_EQ(s.pending, expected_pending[slice]) << "slice " << slice;
    EXPECT_EQ(s.indexed + s.pending, total);
    EXPECT_EQ(s.has_graph, slice > 0);
    check_answers(slice == 0 ? "before the first slice" : "between slices");
    turnstile.let_one_through();
  }
  index.wait_for_build();
  const auto s = index.stats();
  EXPECT_EQ(s.pending, 0u);
  EXPECT_EQ(s.indexed, total);
  EXPECT_EQ(s.builds, 1u);
  EXPECT_EQ(s.growths, 2u);
  check_answers("after the backlog");
}

// Growth is due once the exact tail passes its cap, however low the ratio
// to the graph's size.
TEST(MemoryIndex, LongTailGrowsBelowThePendingRatio) {
  FakeClock clock;
  MemoryIndex index(clock.fn());
  const size_t built = 20000, dim = 4;
  const auto data = make_vectors(built + MemoryIndex::kMaxPendingTail + 1, dim, 0, 63);
  fill(index, std::vector<Vec>(data.begin(), data.begin() + built));
  search_and_build(index, data[0]);
  ASSERT_EQ(index.stats().pending, 0u);
  const uint64_t growths = index.stats().growths;  // the first build's later slices
  for (size_t i = built; i < data.size() - 1; ++i) index.add(id_of(i), data[i]);
  clock.advance_ms(5000);
  search_and_build(index, data[0]);
  EXPECT_EQ(index.stats().growths, growths) << "at the cap";
  index.add(id_of(data.size() - 1), data.back());
  search_and_build(index, data[0]);
  EXPECT_EQ(index.stats().growths, growths + 1) << "past the cap";
  EXPECT_EQ(index.stats().pending, 0u);
}

// Destroying the index while a build is held open, or while one is busy
// inserting, cancels it cleanly (the sanitizer build checks for leaks).
TEST(MemoryIndex, DestroyedMidBuild) {
  {
    Gate gate;
    gate.close();  // never opened: only cancellation lets the build go
    auto index = std::make_unique<MemoryIndex>([] { return Clock::now(); }, gate.hook());
    fill(*index, make_vectors(1500, 8, 0, 41));
    (void)index->search(Vec(8, 1.0f), 3);
    gate.await_arrivals(1);
    index.reset();
  }
  {
    auto index = std::make_unique<MemoryIndex>();
    fill(*index, make_vectors(20000, 32, 20, 42));
    (void)index->search(Vec(32, 1.0f), 3);  // starts a build of 20000 vectors
    index.reset();
  }
}


// ---- The saved graph ----

std::vector<MemoryIndex::NewVector> as_stored(const std::vector<Vec>& data,
                                              const std::vector<Uuid>& ids) {
  std::vector<MemoryIndex::NewVector> out;
  for (size_t i = 0; i < data.size(); ++i) out.push_back({ids[i], data[i]});
  return out;
}

class SavedGraphTest : public ::testing::Test {
 protected:
  static constexpr size_t kCount = 1500, kDim = 24, kK = 10;

  void SetUp() override {
    data_ = make_vectors(kCount, kDim, 40, 51);
    for (size_t i = 0; i < kCount; ++i) ids_.push_back(id_of(i));
    queries_ = make_vectors(50, kDim, 40, 52);
  }

  // An index over data_ that has built its graph and saved it at `path`.
  std::unique_ptr<MemoryIndex> save(const std::string& path, const std::vector<Vec>& data,
                                    const std::vector<Uuid>& ids) {
    auto index = std::make_unique<MemoryIndex>();
    index->persist_to(path);
    index->add_many(as_stored(data, ids));
    search_and_build(*index, data[0]);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists(path + ".ids"));
    return index;
  }

  double recall(MemoryIndex& index, const std::vector<Vec>& data, const std::vector<Uuid>& ids) {
    size_t found = 0;
    for (const auto& q : queries_) {
      const auto hits = index.search(q, kK);
      expect_well_formed(hits, kK);
      const auto truth = oracle_top_k(data, ids, q, kK);
      for (const auto& h : hits) found += std::count(truth.begin(), truth.end(), h.id);
    }
    return double(found) / double(queries_.size() * kK);
  }

  test::TempDir dir_;
  std::vector<Vec> data_, queries_;
  std::vector<Uuid> ids_;
};

// A new index over the same vectors adopts the saved graph at once, without
// a build, and answers exactly as the index that built it.
TEST_F(SavedGraphTest, ReopenedIndexAdoptsTheSavedGraph) {
  const std::string path = dir_.file("db.graph");
  auto built = save(path, data_, ids_);

  MemoryIndex reopened;
  reopened.persist_to(path);
  ASSERT_TRUE(reopened.add_stored(as_stored(data_, ids_)));
  auto s = reopened.stats();
  EXPECT_TRUE(s.has_graph);
  EXPECT_EQ(s.indexed, kCount);
  EXPECT_EQ(s.pending, 0u);
  for (const auto& q : queries_) {
    const auto a = built->search(q, kK), b = reopened.search(q, kK);
    EXPECT_EQ(ids_of(a), ids_of(b));
  }
  EXPECT_GE(recall(reopened, data_, ids_), 0.95);
  reopened.wait_for_build();
  EXPECT_EQ(reopened.stats().builds, 0u);
}

// An older state of the same store: the graph is adopted for the vectors it
// still holds as the store has them; removed and changed ones are never
// answered from it, and new ones are scanned exactly.
TEST_F(SavedGraphTest, OlderStateIsUsedOnlyWhereItStillHolds) {
  const std::string path = dir_.file("db.graph");
  save(path, data_, ids_);

  std::vector<Vec> now_data;
  std::vector<Uuid> now_ids;
  const auto fresh = make_vectors(100, kDim, 40, 53);
  for (size_t i = 0; i < kCount; ++i) {
    if (i % 50 == 1) continue;  // removed since
    now_ids.push_back(ids_[i]);
    now_data.push_back(i % 50 == 2 ? fresh[i / 50] : data_[i]);  // changed since
  }
  for (size_t i = 0; i < 40; ++i) {  // added since
    now_ids.push_back(id_of(kCount + i));
    now_data.push_back(fresh[60 + i]);
  }

  MemoryIndex reopened;
  reopened.persist_to(path);
  ASSERT_TRUE(reopened.add_stored(as_stored(now_data, now_ids)));
  const auto s = reopened.stats();
  EXPECT_EQ(s.indexed, kCount - 2 * (kCount / 50));
  EXPECT_EQ(s.pending, kCount / 50 + 40);
  EXPECT_GE(recall(reopened, now_data, now_ids), 0.95);
  // Each current vector finds itself; a removed one never comes back.
  for (size_t row = 0; row < now_data.size(); row += 13) {
    const auto hits = reopened.search(now_data[row], 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_NEAR(hits[0].similarity, 1.0f, 1e-5);
  }
  for (const auto& h : reopened.search(data_[1], 50)) EXPECT_NE(h.id, ids_[1]);
}

// A build that started before the saved graph could be adopted (vectors
// ingested before the first warm-up, and a search) would swap its own graph
// in over the adopted one: the saved graph is then not adopted, and nothing
// is lost.
TEST_F(SavedGraphTest, NotAdoptedUnderABuildAlreadyRunning) {
  const std::string path = dir_.file("db.graph");
  save(path, data_, ids_);

  Gate gate;
  gate.close();
  MemoryIndex index([] { return Clock::now(); }, gate.hook());
  index.persist_to(path);
  const auto ingested = make_vectors(1000, kDim, 40, 54);
  for (size_t i = 0; i < ingested.size(); ++i) index.add(id_of(50'000 + i), ingested[i]);
  (void)index.search(ingested[0], 1);
  gate.await_arrivals(1);
  EXPECT_FALSE(index.add_stored(as_stored(data_, ids_)));
  gate.open();
  index.wait_for_build();
  const auto s = index.stats();
  EXPECT_EQ(s.indexed + s.pending, kCount + 1000);
  for (size_t row = 0; row < kCount; row += 101) {
    EXPECT_EQ(index.search(data_[row], 1).at(0).id, ids_[row]);
  }
}

// The first node's bottom-layer link list in a saved graph: its count, then
// its first link. It follows the file's header (seven 8-byte fields) and the
// node's 8-byte label.
void overwrite_first_links(const std::string& graph, uint32_t count, uint32_t first) {
  std::fstream f(graph, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(7 * 8 + 8);
  f.write(reinterpret_cast<const char*>(&count), sizeof count);
  f.write(reinterpret_cast<const char*>(&first), sizeof first);
}

// Makes the ids file vouch for the graph file as it is now.
void rehash_ids(const std::string& graph) {
  using saved_graph::SavedHeader;
  std::ifstream in(graph + ".ids", std::ios::binary);
  std::string meta((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  meta.resize(meta.size() - sizeof(uint64_t));
  SavedHeader header;
  std::memcpy(&header, meta.data(), sizeof header);
  const auto hashed = saved_graph::hash_file(graph);
  ASSERT_TRUE(hashed);
  header.graph_bytes = hashed->first;
  header.graph_hash = hashed->second;
  std::memcpy(meta.data(), &header, sizeof header);
  const uint64_t meta_hash = saved_graph::hash_bytes(meta);
  meta.append(reinterpret_cast<const char*>(&meta_hash), sizeof meta_hash);
  ASSERT_TRUE(saved_graph::write_file(graph + ".ids", meta));
}

// Files that must never be used: each is rejected, the vectors wait in the
// exact scan, and the next search builds a fresh graph.
TEST_F(SavedGraphTest, DamagedOrForeignFilesAreRejectedAndRebuilt) {
  const std::string path = dir_.file("db.graph");
  const std::string other = dir_.file("other.graph");
  std::vector<Uuid> other_ids;
  for (size_t i = 0; i < kCount; ++i) other_ids.push_back(id_of(100'000 + i));
  save(other, data_, other_ids);

  auto copy = [](const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  };
  auto truncate = [](const std::string& file, uintmax_t keep) {
    std::filesystem::resize_file(file, keep);
  };
  auto scribble = [](const std::string& file, size_t bytes) {
    std::mt19937 rng(7);
    std::string noise(bytes, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << noise;
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"another store's files", [&] {
         copy(other, path);
         copy(other + ".ids", path + ".ids");
       }},
      {"graph truncated", [&] { truncate(path, std::filesystem::file_size(path) / 2); }},
      {"ids truncated", [&] { truncate(path + ".ids", std::filesystem::file_size(path + ".ids") - 9); }},
      {"graph of random bytes", [&] { scribble(path, std::filesystem::file_size(path)); }},
      {"ids of random bytes", [&] { scribble(path + ".ids", std::filesystem::file_size(path + ".ids")); }},
      {"graph of another store with these ids", [&] { copy(other, path); }},
      {"graph missing", [&] { std::filesystem::remove(path); }},
      // Files that pass the hash check (rewritten with it) but describe a
      // graph no search could walk safely.
      {"a link past the last node", [&] {
         overwrite_first_links(path, 1, 0xFFFFFFF0u);
         rehash_ids(path);
       }},
      {"more links than a node has room for", [&] {
         overwrite_first_links(path, 0xFFFF, 0);
         rehash_ids(path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save(path, data_, ids_);
    c.damage();
    MemoryIndex reopened;
    reopened.persist_to(path);
    EXPECT_FALSE(reopened.add_stored(as_stored(data_, ids_)));
    EXPECT_FALSE(reopened.stats().has_graph);
    EXPECT_EQ(reopened.stats().pending, kCount);
    EXPECT_EQ(ids_of(reopened.search(queries_[0], kK)), oracle_top_k(data_, ids_, queries_[0], kK));
    reopened.wait_for_build();
    EXPECT_EQ(reopened.stats().builds, 1u);
    EXPECT_GE(recall(reopened, data_, ids_), 0.95);
  }
}

// The graph is saved again once it has grown, so that a store reopened after
// many additions starts with them in its graph rather than in the exact scan.
TEST_F(SavedGraphTest, GrownGraphIsSavedForTheNextOpening) {
  const std::string path = dir_.file("db.graph");
  FakeClock clock;
  auto index = std::make_unique<MemoryIndex>(clock.fn());
  index->persist_to(path);
  index->add_many(as_stored(data_, ids_));
  search_and_build(*index, data_[0]);
  const auto more = make_vectors(MemoryIndex::kMinGrowthSlice + 500, kDim, 40, 55);
  std::vector<Vec> all = data_;
  std::vector<Uuid> all_ids = ids_;
  for (size_t i = 0; i < more.size(); ++i) {
    all.push_back(more[i]);
    all_ids.push_back(id_of(200'000 + i));
    index->add(all_ids.back(), more[i]);
  }
  clock.advance_ms(5000);
  search_and_build(*index, queries_[0]);
  ASSERT_EQ(index->stats().pending, 0u);
  ASSERT_GE(index->stats().growths, 1u);
  index.reset();

  MemoryIndex reopened;
  reopened.persist_to(path);
  ASSERT_TRUE(reopened.add_stored(as_stored(all, all_ids)));
  const auto s = reopened.stats();
  EXPECT_EQ(s.indexed, all.size());
  EXPECT_EQ(s.pending, 0u);
  EXPECT_GE(recall(reopened, all, all_ids), 0.95);
}

// The warm-up of a process that wrote vectors before its first search reads
// them back from the store: those it holds are kept as given (not replaced
// by the store's quantised copies), a vector changed meanwhile by another
// process replaces the held one, and the rest are added.
TEST_F(SavedGraphTest, WarmUpKeepsTheVectorsHeldAlready) {
  MemoryIndex index;
  for (size_t i = 0; i < 100; ++i) index.add(ids_[i], data_[i]);
  std::vector<std::vector<MemoryIndex::Hit>> before;
  for (size_t i = 0; i < 100; i += 9) before.push_back(index.search(data_[i], kK));

  std::vector<Vec> stored;
  for (const Vec& v : data_) stored.push_back(decode_embedding_blob(encode_embedding_blob(v)));
  const Vec changed = decode_embedding_blob(encode_embedding_blob(queries_[0]));
  stored[3] = changed;
  EXPECT_FALSE(index.add_stored(as_stored(stored, ids_)));
  EXPECT_EQ(index.stats().pending, kCount);

  // Searches among the first 100 as before, to the last bit, but for id 3.
  std::vector<Uuid> first_ids(ids_.begin(), ids_.begin() + 100);
  first_ids.erase(first_ids.begin() + 3);
  for (size_t i = 0, n = 0; i < 100; i += 9, ++n) {
    std::vector<MemoryIndex::Hit> was = before[n];
    std::erase_if(was, [&](const MemoryIndex::Hit& h) { return h.id == ids_[3]; });
    const auto now = index.search_among(data_[i], kK, first_ids);
    ASSERT_GE(now.size(), was.size());
    for (size_t r = 0; r < was.size(); ++r) {
      EXPECT_EQ(now[r].id, was[r].id);
      EXPECT_EQ(now[r].similarity, was[r].similarity);
    }
  }
  EXPECT_EQ(index.search(changed, 1).at(0).id, ids_[3]);
  EXPECT_EQ(index.search(stored[1400], 1).at(0).id, ids_[1400]);
}

}  // namespace
}  // namespace nerivo
