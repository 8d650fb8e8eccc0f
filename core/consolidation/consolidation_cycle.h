// The consolidation cycle: episodes fade with time since they were last
// touched, recurring ones are promoted into one new Semantic memory, and
// faded ones move to the archive.
//
// The pieces below the cycle are pure computations, usable and testable on
// their own; run_consolidation_cycle strings them together over a store.
//
// Threads: the pure pieces may be called from any thread. The cycle makes
// every storage call from the calling thread, one at a time; only the decay
// of a page and the clustering's similarity bounds are spread over the TBB
// pool (pure computations, whose results do not depend on the split). It
// holds the store's writer for one batch at a time (one page of decay
// updates, of promotions or of archives), never across the cycle, and
// leaves a gap after each page's batch, so writers in other processes get
// their turn in between.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model/memory_record.h"
#include "core/storage/storage.h"
#include "core/util/error.h"

namespace nerivo {

class MemoryIndex;
class ClusteringState;

struct ConsolidationReport {
  uint64_t episodes_scanned = 0;      // Episodic memories left after the sweep
  uint64_t promoted_to_semantic = 0;  // groups promoted, one new memory each
  uint64_t groups_grown = 0;          // groups promoted before that gained members
  uint64_t decayed_updated = 0;       // salience rows the decay rewrote
  uint64_t decayed_swept = 0;         // episodes moved to the archive
  uint64_t patterns_detected = 0;     // stored patterns seen at least 3 times
  uint64_t contradictions_found = 0;  // always 0
  uint64_t people_updated = 0;        // always 0
};

// The engine runs every cycle with the defaults; tests vary them to reach
// corners cheaply.
struct ConsolidationParams {
  float temporary_half_life_base = 12;  // hours
  float temporary_half_life_per_score = 24;
  float normal_half_life_base = 72;
  float normal_half_life_per_score = 144;
  float permanent_decay_floor = 0.8f;
  size_t min_group_size = 3;
  float sweep_threshold = 0.05f;
  float promotion_boost = 1.5f;
  float similarity_threshold = 0.85f;
  // From this many candidates of one vector length on, each finds its
  // cluster through a nearest-neighbour search over the cluster openers
  // instead of comparing it with every one of them (see cluster_by_similarity).
  size_t approximate_clustering_from = 2000;
  uint64_t page_size = 1000;
  // Deliberately not min_group_size: a pattern counts once seen three times
  // whatever size promotion asks of a group.
  uint32_t pattern_frequency_floor = 3;
  // The longest pause left for other writers between two write batches of
  // the decay or the sweep (see BatchSpacing in the cycle); 0 for none.
  std::chrono::milliseconds writer_gap{25};
  // When set and true, the cycle stops at its next page boundary and fails
  // with a Storage error saying so (what it wrote stays written).
  const std::atomic<bool>* stop = nullptr;
  // When set, the similarity clusters of earlier cycles over the same store:
  // a cycle then reads and places only the candidates it has not placed
  // before (see ClusteringState).
  ClusteringState* clustering = nullptr;
};

// ---- Pure pieces ----

// The salience `record` should have at `now`, or nullopt when the decay
// leaves it as it is. All arithmetic is in 32-bit floats:
//   Permanent: a decay factor below the floor is raised to it.
//   Normal, Temporary: d = e^(hours * -0.693 / half_life), hours being the
//   whole hours since last access (0 when that lies in the future), held in
//   [0.01, 1]; written only when it moved by more than 0.001.
// The effective score becomes decay * (base * emotional * access).
std::optional<Salience> decayed_salience(const Salience& salience, const TemporalInfo& temporal,
                                         Timestamp now, const ConsolidationParams& params);
std::optional<Salience> decayed_salience(const MemoryRecord& record, Timestamp now,
                                         const ConsolidationParams& params);

// The updates of one page, in page order, computed in parallel on the TBB
// pool. Each carries the new salience as the JSON the row stores.
std::vector<SalienceUpdate> decay_page(std::span<const SalienceRow> page, Timestamp now,
                                       const ConsolidationParams& params);
std::vector<SalienceUpdate> decay_page(std::span<const SharedRecord> page, Timestamp now,
                                       const ConsolidationParams& params);

// What makes two episodes "the same" for promotion: their content with every
// text part lower-cased (full Unicode mapping). nullopt for kinds that are
// never grouped by content (Relationship, Pattern, Event).
std::optional<std::string> grouping_key(const MemContent& content);

struct SimilarityCandidate {
  Uuid id;
  std::shared_ptr<const Embedding> embedding;  // may be null or empty
};

// Greedy single pass: each candidate joins the earliest-opened cluster whose
// reference vector (its opener's embedding, never recomputed) has the same
// length and a cosine similarity of at least the threshold; otherwise it
// opens a cluster of its own. A zero norm never matches. Returns the member
// ids of clusters with at least min_group_size members, in opening order;
// nothing when there are fewer candidates than that. Below
// approximate_clustering_from candidates of a length, decides every pair as
// that plain pass does (float dot product over the product of the norms),
// skipping only pairs that an upper bound proves cannot pass. From there on
// a candidate is compared (the same way) only with the openers an HNSW
// search over the openers finds nearest, so it may miss an earlier opener
// the plain pass would pick; see similarity_clusters.cc.
std::vector<std::vector<Uuid>> cluster_by_similarity(std::span<const SimilarityCandidate> candidates,
                                                     const ConsolidationParams& params);

// The clusters of approximately clustered vector lengths, kept from one
// cycle to the next so that a steady cycle places only the episodes that are
// new since the last one: each keeps its reference vector (its opener's, as
// a unit vector) in a graph, and each placed candidate its cluster. A cycle
// uses it as cluster_by_similarity would with the earlier candidates placed
// first; a candidate that has left (archived, deleted, promoted by its
// content key) leaves its cluster's reference behind, which a full pass
// would not keep. Once more than half of all placed candidates have left,
// or the threshold changed, the state starts over (a full pass).
// Lengths below approximate_clustering_from candidates keep nothing and get
// the exact pass every cycle. One cycle at a time; not thread-safe.
class ClusteringState {
 public:
  ClusteringState();
  ~ClusteringState();
  ClusteringState(const ClusteringState&) = delete;
  ClusteringState& operator=(const ClusteringState&) = delete;

  // Reconciles the state with this cycle's candidates (all of them, in
  // order, before their embeddings are read): forgets those that left and
  // starts over when the state is stale. Afterwards placed() says whose
  // embedding the cycle may skip.
  void prepare(std::span<const Uuid> candidates, const ConsolidationParams& params);
  bool placed(const Uuid& id) const;

  // cluster_by_similarity over this cycle's candidates, in order; those
  // placed() may come without an embedding, and members without a vector
  // may be given too (with kept clusters they are remembered as such). Stops early (returning nothing,
  // the state still consistent) once params.stop is set.
  std::vector<std::vector<Uuid>> cluster(std::span<const SimilarityCandidate> candidates,
                                         const ConsolidationParams& params);

  // For tests and benchmarks.
  size_t placed_count() const;
  uint64_t full_passes() const;  // times placement started from nothing

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The kernel computing the clustering's bounds: by default the widest the
// CPU runs; tests pick the narrower ones to check each on the machine they
// run on. Returns false when the CPU cannot run the one asked for.
enum class BoundKernelChoice { Best, Avx2, Portable };
bool set_bound_kernel_for_test(BoundKernelChoice choice);

// The Semantic memory that stands for a promoted group, built from the
// group's first episode: its content, source, tags and namespace; a fresh id;
// base and effective score = representative's base * boost held in [0, 1].
MemoryRecord promoted_memory(const MemoryRecord& representative, Timestamp now,
                             const ConsolidationParams& params);

// ---- The cycle ----

enum class CycleStep { Decay, Grouping, Candidates, Clustering, Promotion, Sweep, Counts };

// Called after each step with the step just finished (benchmarks time the
// steps with it; tests use it to change the store between steps).
using CycleStepHook = std::function<void(CycleStep finished)>;

// Called with each swept memory, whose vector must leave the search index.
using ForgetVector = std::function<void(const Uuid& id)>;

// One cycle over the Episodic memories of `store`; swept memories also leave
// the vector index (through `forget`, or `index` directly). Fails with the first storage error of a listing, fetch, batch
// update, insert or link write (what was written before stays written), and
// with NotFound "Memory <id>" when a group's first episode vanished before its
// promotion (that page of promotions is then not written). A failure to archive one memory only leaves it uncounted.
Result<ConsolidationReport> run_consolidation_cycle(Storage& store, const ForgetVector& forget,
                                                    const ConsolidationParams& params = {},
                                                    const CycleStepHook& after_step = {});
Result<ConsolidationReport> run_consolidation_cycle(Storage& store, MemoryIndex& index,
                                                    const ConsolidationParams& params = {},
                                                    const CycleStepHook& after_step = {});

// Promotes one group (ids in order, the first being the representative):
// stores its Semantic memory and a PartOf link of strength 1 to every member.
// InvalidInput "No episode IDs provided" for an empty group.
Result<MemoryRecord> promote_group(Storage& store, std::span<const Uuid> group,
                                   const ConsolidationParams& params);

}  // namespace nerivo
