// The pure pieces of the consolidation cycle: decay of one record, grouping
// keys, similarity clustering, the promoted record.
#include "core/consolidation/consolidation_cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <span>

#include "core/index/memory_index.h"
#include "core/model/content_hash.h"
#include "core/model/memory_json.h"

namespace nerivo {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

const Timestamp kNow = *parse_rfc3339("2025-03-01T12:00:00Z");

MemoryRecord with_salience(Durability durability, Salience salience, Timestamp last_accessed) {
  MemoryRecord r;
  r.id = Uuid::new_v4();
  r.content = content::Text{"x"};
  r.temporal.durability = durability;
  r.temporal.last_accessed = last_accessed;
  r.salience = salience;
  return r;
}

TEST(DecayedSalienceTest, FollowsTheHalfLifeOfEachDurability) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    Durability durability;
    Salience salience;
    Timestamp last_accessed;
    std::optional<float> decay;  // nullopt: left alone
  } cases[] = {
      // Normal, base 1: half-life 72 + 144 = 216 hours.
      {"216 h, Normal, base 1", Durability::Normal, {1, 1, 1, 1, 1}, kNow - hours(216),
       std::exp(216.0f * -0.693f / 216.0f)},
      // Temporary, base 0.5: half-life 12 + 12 = 24 hours.
      {"24 h, Temporary, base 0.5", Durability::Temporary, {0.5f, 1, 1, 1, 0.5f}, kNow - hours(24),
       std::exp(24.0f * -0.693f / 24.0f)},
      // Whole hours only: 23 h 59 min 59.9 s is 23 hours.
      {"a partial hour is dropped", Durability::Temporary, {0.5f, 1, 1, 1, 0.5f},
       kNow - hours(24) + std::chrono::milliseconds(100), std::exp(23.0f * -0.693f / 24.0f)},
      {"future access is 0 hours old", Durability::Temporary, {0.5f, 1, 1, 0.4f, 0.2f},
       kNow + hours(5), 1.0f},
      {"held at the 0.01 floor", Durability::Normal, {0.1f, 1, 1, 1, 0.1f}, kNow - hours(100000),
       0.01f},
      {"a change of 0.001 is not written", Durability::Normal, {1, 1, 1, 0.999f, 1}, kNow, std::nullopt},
      {"fresh and already 1", Durability::Normal, {0.7f, 1, 1, 1, 0.7f}, kNow - seconds(3599),
       std::nullopt},
      {"Permanent 0.5 raised", Durability::Permanent, {0.5f, 0.5f, 2, 0.5f, 0.25f}, kNow - hours(9999),
       0.8f},
      {"Permanent 0.9 left", Durability::Permanent, {0.5f, 1, 1, 0.9f, 0.45f}, kNow - hours(9999),
       std::nullopt},
      {"NaN base score left alone", Durability::Normal, {nan, 1, 1, 1, 1}, kNow - hours(50),
       std::nullopt},
      // Timestamps six centuries apart: the difference does not fit in 64-bit nanoseconds.
      {"very old", Durability::Normal, {1, 1, 1, 1, 1}, *parse_rfc3339("1700-01-01T00:00:00Z"), 0.01f},
      {"very far future", Durability::Normal, {1, 1, 1, 0.5f, 0.5f},
       *parse_rfc3339("2250-01-01T00:00:00Z"), 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MemoryRecord r = with_salience(c.durability, c.salience, c.last_accessed);
    const auto out = decayed_salience(r, kNow, ConsolidationParams{});
    ASSERT_EQ(out.has_value(), c.decay.has_value());
    if (!out) continue;
    EXPECT_EQ(out->decay_factor, *c.decay);
    const Salience& s = c.salience;
    EXPECT_EQ(out->effective_score, *c.decay * (s.base_score * s.emotional_weight * s.access_boost));
    EXPECT_EQ(out->base_score, s.base_score);
    EXPECT_EQ(out->emotional_weight, s.emotional_weight);
    EXPECT_EQ(out->access_boost, s.access_boost);
  }
  // The figure the half-life promises.
  const auto half = decayed_salience(with_salience(Durability::Normal, {1, 1, 1, 1, 1}, kNow - hours(216)),
                                     kNow, ConsolidationParams{});
  ASSERT_TRUE(half);
  EXPECT_NEAR(half->decay_factor, 0.5f, 1e-3);
}

TEST(DecayPageTest, KeepsPageOrderAndOnlyChangedRecords) {
  // Enough records for the pool to split the page into several tasks.
  RecordList page;
  for (int i = 0; i < 1000; ++i) {
    // Every third one was just touched and is left alone.
    const Timestamp accessed = i % 3 == 0 ? kNow : kNow - hours(i);
    page.push_back(std::make_shared<const MemoryRecord>(
        with_salience(Durability::Normal, {0.5f, 1, 1, 1, 0.5f}, accessed)));
  }
  const auto updates = decay_page(page, kNow, ConsolidationParams{});
  size_t next = 0;
  for (size_t i = 0; i < page.size(); ++i) {
    const auto expected = decayed_salience(*page[i], kNow, ConsolidationParams{});
    if (!expected) continue;
    ASSERT_LT(next, updates.size());
    EXPECT_EQ(updates[next].id, page[i]->id);
    EXPECT_EQ(updates[next].salience_json, encode_salience_json(*expected));
    EXPECT_EQ(updates[next].effective_score, expected->effective_score);
    ++next;
  }
  EXPECT_EQ(next, updates.size());
  EXPECT_GT(updates.size(), 600u);
  EXPECT_TRUE(decay_page(std::span<const SharedRecord>(), kNow, ConsolidationParams{}).empty());
}

TEST(GroupingKeyTest, LowerCasesEveryTextPart) {
  EXPECT_EQ(grouping_key(content::Text{"Hello WORLD"}), "text|hello world");
  EXPECT_EQ(grouping_key(content::Text{"HELLO world"}), grouping_key(content::Text{"hello World"}));
  // Full Unicode mapping, not ASCII only.
  EXPECT_EQ(grouping_key(content::Text{"ÉTÉ À ΣΟΦΟΣ"}), "text|été à σοφος");
  EXPECT_EQ(grouping_key(content::Fact{"User", "Lives_In", "PARIS"}), "user|lives_in|paris");
  EXPECT_EQ(grouping_key(content::Preference{"Drink", "Green Tea", 0.3f}), "pref|drink|green tea");
  // The confidence is not part of a preference's key.
  EXPECT_EQ(grouping_key(content::Preference{"drink", "tea", 0.1f}),
            grouping_key(content::Preference{"DRINK", "tea", 0.9f}));
  EXPECT_FALSE(grouping_key(content::Relationship{Uuid::new_v4(), Uuid::new_v4(), "friend"}));
  EXPECT_FALSE(grouping_key(content::Pattern{"t", {"a"}, 3}));
  EXPECT_FALSE(grouping_key(content::Event{"e", kNow, std::nullopt}));
}

SimilarityCandidate candidate(Embedding v) {
  return {Uuid::new_v4(), std::make_shared<const Embedding>(std::move(v))};
}

std::vector<std::vector<Uuid>> ids_of(const std::vector<SimilarityCandidate>& c,
                                      std::initializer_list<std::initializer_list<int>> clusters) {
  std::vector<std::vector<Uuid>> out;
  for (const auto& cluster : clusters) {
    out.emplace_back();
    for (int i : cluster) out.back().push_back(c[static_cast<size_t>(i)].id);
  }
  return out;
}

TEST(ClusterBySimilarityTest, JoinsTheFirstOpenedMatchingCluster) {
  // cos(a, b) = 0.866: with threshold 0.85, b joins a's cluster.
  const float root3 = std::sqrt(3.0f);
  std::vector<SimilarityCandidate> c = {
      candidate({1, 0, 0}),          // 0 opens A
      candidate({0, 1, 0}),          // 1 opens B
      candidate({root3, 1, 0}),      // 2: cos 0.866 with A, 0.5 with B -> A
      candidate({1, root3, 0}),      // 3: 0.5 with A, 0.866 with B -> B
      candidate({1, 1, 0}),          // 4: 0.707 with both -> opens C
      candidate({0.5f, 0.5f, 0.01f}), // 5: ~1 with C... but A and B are tried first (0.707) -> C
      candidate({2, 2, 0}),          // 6: C
      candidate({1, 0.6f, 0}),       // 7: 0.857 with A -> A (C, 0.97, opened later)
      candidate({0, 3, 0}),          // 8: B
  };
  EXPECT_EQ(cluster_by_similarity(c, ConsolidationParams{}), ids_of(c, {{0, 2, 7}, {1, 3, 8}, {4, 5, 6}}));

  // The reference is the opener's vector, never the cluster's mean: a chain
  // drifting 20 degrees a step only keeps joining while near the opener.
  std::vector<SimilarityCandidate> chain;
  for (int deg : {0, 20, 40, 60, 80}) {
    const float rad = static_cast<float>(deg) * 3.14159265f / 180.0f;
    chain.push_back(candidate({std::cos(rad), std::sin(rad)}));
  }
  // cos 20 = 0.94 joins, cos 40 = 0.77 does not; 40 opens, 60 joins it, 80 opens.
  ConsolidationParams two;
  two.min_group_size = 2;
  EXPECT_EQ(cluster_by_similarity(chain, two), ids_of(chain, {{0, 1}, {2, 3}}));
}

TEST(ClusterBySimilarityTest, VectorsThatCannotBeComparedStayAlone) {
  ConsolidationParams two;
  two.min_group_size = 2;
  std::vector<SimilarityCandidate> c = {
      candidate({0, 0, 0}),       // zero norm opens and never matches
      candidate({0, 0, 0}),
      candidate({}),              // empty opens a cluster of its own
      candidate({}),
      {Uuid::new_v4(), nullptr},  // no vector at all: the same
      candidate({1, 0}),          // length 2
      candidate({1, 0, 0}),       // length 3: not comparable with the one above
      candidate({std::numeric_limits<float>::quiet_NaN(), 0}),
      candidate({2, 0}),          // joins the length-2 cluster
  };
  EXPECT_EQ(cluster_by_similarity(c, two), ids_of(c, {{5, 8}}));
}

TEST(ClusterBySimilarityTest, NeedsAtLeastMinGroupSizeCandidatesAndMembers) {
  std::vector<SimilarityCandidate> two = {candidate({1, 0}), candidate({1, 0})};
  EXPECT_TRUE(cluster_by_similarity(two, ConsolidationParams{}).empty());
  two.push_back(candidate({0, 1}));
  EXPECT_TRUE(cluster_by_similarity(two, ConsolidationParams{}).empty());
  two.push_back(candidate({1, 0.1f}));
  EXPECT_EQ(cluster_by_similarity(two, ConsolidationParams{}), ids_of(two, {{0, 1, 3}}));
}

// The plain quadratic pass the clustering must agree with.
std::vector<std::vector<Uuid>> oracle_clusters(const std::vector<SimilarityCandidate>& c, size_t min_size) {
  std::vector<std::vector<Uuid>> clusters;
  std::vector<const Embedding*> refs;
  for (const SimilarityCandidate& x : c) {
    bool joined = false;
    for (size_t k = 0; k < clusters.size() && !x.embedding->empty(); ++k) {
      const Embedding& r = *refs[k];
      if (r.size() != x.embedding->size()) continue;
      double dot = 0, xx = 0, rr = 0;
      for (size_t i = 0; i < r.size(); ++i) {
        dot += double{(*x.embedding)[i]} * r[i];
        xx += double{(*x.embedding)[i]} * (*x.embedding)[i];
        rr += double{r[i]} * r[i];
      }
      if (xx * rr > 0 && dot / std::sqrt(xx * rr) >= 0.85) {
        clusters[k].push_back(x.id);
        joined = true;
        break;
      }
    }
    if (!joined) {
      clusters.push_back({x.id});
      refs.push_back(x.embedding.get());
    }
  }
  std::erase_if(clusters, [&](const auto& k) { return k.size() < min_size; });
  return clusters;
}

// Random vectors for the clustering oracles.
struct VectorDraw {
  explicit VectorDraw(uint32_t seed) : rng(seed) {}

  Embedding unit(size_t n) {
    Embedding v(n);
    float sq = 0;
    for (float& x : v) {
      x = normal(rng);
      sq += x * x;
    }
    for (float& x : v) x /= std::sqrt(sq);
    return v;
  }

  // c * base + sqrt(1 - c^2) * w with w a unit vector orthogonal to the
  // unit-length base, so cos(v, base) = c. w is drawn in the first `spread`
  // components only.
  Embedding at_cosine(const Embedding& base, float c, size_t spread) {
    Embedding w = unit(base.size());
    std::fill(w.begin() + static_cast<long>(spread), w.end(), 0.0f);
    float along = 0, sq = 0;
    for (size_t i = 0; i < w.size(); ++i) along += w[i] * base[i];
    for (size_t i = 0; i < w.size(); ++i) {
      w[i] -= along * base[i];
      sq += w[i] * w[i];
    }
    Embedding v(base.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = c * base[i] + std::sqrt(1 - c * c) * w[i] / std::sqrt(sq);
    return v;
  }

  std::mt19937 rng;
  std::normal_distribution<float> normal;
};

TEST(ClusterBySimilarityTest, AgreesWithThePlainPassOnManyVectors) {
  // 384-dimension vectors: unrelated ones, and variants of a few bases at
  // cosines spread tightly around the threshold (0.845 to 0.855), plus
  // short ones that take the plain path.
  VectorDraw draw(7);
  std::mt19937& rng = draw.rng;
  auto unit = [&](size_t n) { return draw.unit(n); };
  // With `leading` set, the difference from the base lies in the first
  // quarter of the components, so the rest of v is parallel to the rest of
  // base: the case where a bound that splits the components is exact, and
  // any slack in it would show.
  auto at_cosine = [&](const Embedding& base, float c, bool leading) {
    return draw.at_cosine(base, c, leading ? base.size() / 4 : base.size());
  };
  // The bases come first and open the clusters their variants may join (two
  // variants of one base are about 0.72 apart, so they never open one).
  std::vector<Embedding> bases;
  std::vector<SimilarityCandidate> c;
  for (int b = 0; b < 20; ++b) {
    bases.push_back(unit(384));
    c.push_back(candidate(bases.back()));
  }
  for (int i = 0; i < 1000; ++i) {
    const int kind = static_cast<int>(rng() % 4);
    if (kind == 0) {
      c.push_back(candidate(unit(384)));
    } else if (kind == 3 && i % 7 == 0) {
      c.push_back(candidate(unit(16)));
    } else {
      const Embedding& base = bases[rng() % bases.size()];
      // Not within 1e-4 of the threshold, where 32-bit and 64-bit sums may
      // round to different sides.
      float cosine = 0.85f;
      while (std::fabs(cosine - 0.85f) < 1e-4f) cosine = 0.845f + static_cast<float>(rng() % 1000) / 100000.0f;
      // Scaled, so the norms differ too.
      Embedding v = at_cosine(base, cosine, i % 2 == 0);
      const float scale = 0.5f + static_cast<float>(rng() % 100) / 20.0f;
      for (float& x : v) x *= scale;
      c.push_back(candidate(std::move(v)));
    }
  }
  const auto got = cluster_by_similarity(c, ConsolidationParams{});
  EXPECT_EQ(got, oracle_clusters(c, 3));
  EXPECT_GT(got.size(), 10u);
  size_t members = 0;
  for (const auto& k : got) members += k.size();
  EXPECT_GT(members, 300u);
}

// The plain pass in the clustering's own float arithmetic: every pair gets
// the comparison, nothing is skipped. The clustering must take exactly the
// same decisions, pair for pair, near the threshold too.
std::vector<std::vector<Uuid>> plain_float_clusters(const std::vector<SimilarityCandidate>& c,
                                                    const ConsolidationParams& params) {
  std::vector<std::vector<Uuid>> clusters;
  if (c.size() < params.min_group_size) return clusters;
  std::vector<const SimilarityCandidate*> openers;  // by cluster; null: takes no one
  auto norm = [](const Embedding& v) { return std::sqrt(dot_product(v.data(), v.data(), v.size())); };
  for (const SimilarityCandidate& x : c) {
    const size_t n = x.embedding ? x.embedding->size() : 0;
    size_t joined = clusters.size();
    for (size_t k = 0; n > 0 && k < clusters.size(); ++k) {
      if (!openers[k] || openers[k]->embedding->size() != n) continue;
      const float norms = norm(*x.embedding) * norm(*openers[k]->embedding);
      if (norms == 0) continue;
      if (dot_product(x.embedding->data(), openers[k]->embedding->data(), n) / norms >= params.similarity_threshold) {
        joined = k;
        break;
      }
    }
    if (joined < clusters.size()) {
      clusters[joined].push_back(x.id);
    } else {
      clusters.push_back({x.id});
      openers.push_back(n > 0 ? &x : nullptr);
    }
  }
  std::erase_if(clusters, [&](const auto& k) { return k.size() < params.min_group_size; });
  return clusters;
}

TEST(ClusterBySimilarityTest, TakesThePlainPassDecisionsOnRandomData) {
  VectorDraw draw(11);
  std::mt19937& rng = draw.rng;
  std::uniform_real_distribution<float> uniform(0, 1);
  auto unit = [&](size_t n) { return draw.unit(n); };
  // The difference spread over every component or kept to the first fifth
  // (where a split bound is tight).
  auto near = [&](const Embedding& base, float c, bool leading) {
    return draw.at_cosine(base, c, leading ? base.size() / 5 : base.size());
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Over several blocks of candidates; bases appear throughout, so matches
  // fall both on openers of earlier blocks and on openers of the same block.
  const size_t lengths[] = {384, 384, 384, 384, 64, 70, 16};
  std::vector<SimilarityCandidate> c;
  std::vector<Embedding> bases;
  for (int i = 0; i < 1400; ++i) {
    const size_t n = lengths[rng() % std::size(lengths)];
    const float draw = uniform(rng);
    Embedding v;
    std::vector<const Embedding*> same_length;
    for (const Embedding& b : bases) {
      if (b.size() == n) same_length.push_back(&b);
    }
    if (draw < 0.05f || same_length.empty()) {
      bases.push_back(unit(n));
      v = bases.back();
    } else if (draw < 0.45f) {
      v = unit(n);
    } else if (draw < 0.9f) {
      // Cosines within 2e-3 of the threshold, a third of them within 1e-5.
      const float spread = rng() % 3 == 0 ? 1e-5f : 2e-3f;
      v = near(*same_length[rng() % same_length.size()], 0.85f + spread * (2 * uniform(rng) - 1), rng() % 2 == 0);
    } else {
      v = *same_length[rng() % same_length.size()];  // a copy
    }
    // Scaled: mostly ordinary norms, some beyond the range a bound is trusted
    // with, some that overflow or underflow, some broken vectors.
    const int odd = static_cast<int>(rng() % 40);
    float scale = 0.2f + 3 * uniform(rng);
    if (odd == 0) scale = 1e-14f;
    if (odd == 1) scale = 1e14f;
    if (odd == 2) scale = 1e-25f;
    if (odd == 3) scale = 1e25f;
    if (odd == 4) scale = 0;
    for (float& x : v) x *= scale;
    if (odd == 5) v[rng() % n] = nan;
    if (odd == 6) v[rng() % n] = inf;
    c.push_back(rng() % 97 == 0 ? SimilarityCandidate{Uuid::new_v4(), nullptr} : candidate(std::move(v)));
  }
  for (BoundKernelChoice kernel : {BoundKernelChoice::Best, BoundKernelChoice::Avx2, BoundKernelChoice::Portable}) {
    if (!set_bound_kernel_for_test(kernel)) continue;  // not on this CPU
    for (float threshold : {0.85f, 0.5f, 0.99f}) {
      for (size_t min_size : {size_t{1}, size_t{3}}) {
        ConsolidationParams params;
        params.similarity_threshold = threshold;
        params.min_group_size = min_size;
        const auto got = cluster_by_similarity(c, params);
        EXPECT_EQ(got, plain_float_clusters(c, params))
            << "kernel " << static_cast<int>(kernel) << ", threshold " << threshold << ", min size " << min_size;
        if (min_size == 1 && threshold == 0.85f) {
          EXPECT_LT(got.size(), c.size() * 8 / 10) << "too few joins";
        }
      }
    }
  }
  set_bound_kernel_for_test(BoundKernelChoice::Best);
}

// 80 hidden centres, 60 members each at cosines 0.93 to 0.99 from theirs
// (so about 0.87 or more from each other), shuffled among 1,200 unrelated
// vectors: 6,000 candidates, past the approximate pass's threshold.
std::vector<SimilarityCandidate> planted_clusters() {
  VectorDraw draw(23);
  std::vector<Embedding> centres;
  for (int k = 0; k < 80; ++k) centres.push_back(draw.unit(384));
  std::vector<SimilarityCandidate> c;
  for (int k = 0; k < 80; ++k) {
    for (int m = 0; m < 60; ++m) {
      const float cosine = 0.93f + 0.06f * static_cast<float>(draw.rng() % 1000) / 1000.0f;
      c.push_back(candidate(draw.at_cosine(centres[static_cast<size_t>(k)], cosine, 384)));
    }
  }
  for (int i = 0; i < 1200; ++i) c.push_back(candidate(draw.unit(384)));
  std::shuffle(c.begin(), c.end(), draw.rng);
  return c;
}

struct Agreement {
  size_t agree = 0, members = 0;
};

// A member of a promoted group (of either clustering) agrees when both put
// it in a group whose first member is the same candidate.
Agreement agreement(std::span<const SimilarityCandidate> c, const std::vector<std::vector<Uuid>>& want,
                    const std::vector<std::vector<Uuid>>& got) {
  const auto first_of = [](const std::vector<std::vector<Uuid>>& clusters) {
    std::unordered_map<Uuid, Uuid, UuidHash> out;
    for (const auto& k : clusters) {
      for (const Uuid& id : k) out.emplace(id, k.front());
    }
    return out;
  };
  const auto want_of = first_of(want), got_of = first_of(got);
  Agreement a;
  for (const SimilarityCandidate& x : c) {
    const auto w = want_of.find(x.id), g = got_of.find(x.id);
    if (w == want_of.end() && g == got_of.end()) continue;
    ++a.members;
    if (w != want_of.end() && g != got_of.end() && w->second == g->second) ++a.agree;
  }
  return a;
}

ConsolidationParams exact_only() {
  ConsolidationParams exact;
  exact.approximate_clustering_from = std::numeric_limits<size_t>::max();
  return exact;
}

TEST(ClusterBySimilarityTest, TheApproximatePassAgreesWithTheExactOneOnPlantedClusters) {
  const auto c = planted_clusters();
  ConsolidationParams approximate;
  ASSERT_LE(approximate.approximate_clustering_from, c.size());
  const auto want = cluster_by_similarity(c, exact_only());
  const auto got = cluster_by_similarity(c, approximate);
  ASSERT_EQ(want.size(), 80u);
  const Agreement a = agreement(c, want, got);
  EXPECT_GE(a.members, 4800u);
  EXPECT_GE(static_cast<double>(a.agree), 0.99 * static_cast<double>(a.members)) << a.agree << " of " << a.members;
}

TEST(ClusteringStateTest, CyclesThatPlaceOnlyTheNewCandidatesAgreeWithTheExactPass) {
  const auto all = planted_clusters();
  ClusteringState state;
  const ConsolidationParams params;
  // One cycle over `listed`: what the state placed before comes without its
  // vector, as the consolidation cycle gives it.
  const auto cycle = [&](const std::vector<SimilarityCandidate>& listed) {
    std::vector<Uuid> ids;
    for (const auto& x : listed) ids.push_back(x.id);
    state.prepare(ids, params);
    std::vector<SimilarityCandidate> given;
    for (const auto& x : listed) given.push_back(state.placed(x.id) ? SimilarityCandidate{x.id, nullptr} : x);
    return state.cluster(given, params);
  };
  const auto expect_agreement = [&](const std::vector<SimilarityCandidate>& listed,
                                    const std::vector<std::vector<Uuid>>& got) {
    const Agreement a = agreement(listed, cluster_by_similarity(listed, exact_only()), got);
    EXPECT_GE(a.members, listed.size() * 7 / 10);
    EXPECT_GE(static_cast<double>(a.agree), 0.99 * static_cast<double>(a.members)) << a.agree << " of " << a.members;
  };

  // The store grows over three cycles: one full pass, then only new ones.
  for (const size_t size : {3000, 4500, 6000}) {
    const std::vector<SimilarityCandidate> listed(all.begin(), all.begin() + static_cast<long>(size));
    expect_agreement(listed, cycle(listed));
    EXPECT_EQ(state.placed_count(), size);
  }
  EXPECT_EQ(state.full_passes(), 1u);

  // Many leave (archived, or promoted by content): the state stays.
  std::vector<SimilarityCandidate> listed(all.begin() + 2500, all.end());
  expect_agreement(listed, cycle(listed));
  EXPECT_EQ(state.placed_count(), listed.size());
  EXPECT_EQ(state.full_passes(), 1u);

  // More than half of all placed have left: a full pass over the rest.
  listed.assign(all.begin() + 3100, all.end());
  std::vector<Uuid> ids;
  for (const auto& x : listed) ids.push_back(x.id);
  state.prepare(ids, params);
  EXPECT_EQ(state.placed_count(), 0u);
  expect_agreement(listed, state.cluster(listed, params));
  EXPECT_EQ(state.full_passes(), 2u);
}

TEST(PromotedMemoryTest, CopiesTheRepresentativeAsASemanticMemory) {
  MemoryRecord rep = with_salience(Durability::Temporary, {0.5f, 0.3f, 2, 0.2f, 0.06f}, kNow - hours(3));
  rep.content = content::Fact{"User", "likes", "Tea"};
  rep.embedding = std::make_shared<const Embedding>(Embedding{1, 2});
  rep.source.channel = "telegram";
  rep.source.chat_id = "c7";
  rep.tags = {"a", "b"};
  rep.namespace_ = "work";
  rep.privacy = PrivacyLevel{PrivacyLevel::Kind::Shared, "family"};
  rep.links = {MemLink{Uuid::new_v4(), LinkRelation::Supports, 0.5f}};
  rep.metadata = {{"k", "1"}};
  rep.temporal.access_count = 9;
  rep.temporal.event_time = kNow;

  const MemoryRecord p = promoted_memory(rep, kNow, ConsolidationParams{});
  EXPECT_NE(p.id, rep.id);
  EXPECT_EQ(p.tier, MemoryTier::Semantic);
  EXPECT_EQ(p.content, rep.content);
  EXPECT_EQ(p.source, rep.source);
  EXPECT_EQ(p.tags, rep.tags);
  EXPECT_EQ(p.namespace_, rep.namespace_);
  EXPECT_EQ(p.privacy, (PrivacyLevel{PrivacyLevel::Kind::Private, {}}));
  EXPECT_FALSE(p.embedding);
  EXPECT_TRUE(p.links.empty() && p.metadata.empty());
  EXPECT_EQ(p.temporal, (TemporalInfo{.event_time = std::nullopt,
                                      .ingestion_time = kNow,
                                      .last_accessed = kNow,
                                      .access_count = 0,
                                      .relevance_schedule = std::nullopt,
                                      .durability = Durability::Normal}));
  EXPECT_EQ(p.salience, (Salience{0.75f, 1, 1, 1, 0.75f}));
  EXPECT_EQ(p.content_hash, compute_content_hash(rep.content));

  // The boosted score is held in [0, 1].
  for (auto [base, score] : {std::pair{0.9f, 1.0f}, std::pair{-0.2f, 0.0f}, std::pair{0.0f, 0.0f}}) {
    rep.salience.base_score = base;
    EXPECT_EQ(promoted_memory(rep, kNow, ConsolidationParams{}).salience,
              (Salience{score, 1, 1, 1, score}));
  }
}

}  // namespace
}  // namespace nerivo
