// MemoryEngine::retrieve: the host's retrieval, through the result cache.
#include "core/engine/engine.h"
#include "core/index/memory_index.h"
#include "core/model/embedding_blob.h"
#include "core/retrieval/read_caches.h"
#include "core/retrieval/retrieval.h"
#include "core/retrieval/retrieval_cache.h"
#include "core/retrieval/summary.h"
#include "core/retrieval/text_index.h"
#include "core/util/text.h"
#include "core/util/try.h"

namespace nerivo {

namespace {
// Up to this many memories visible to a person are searched among alone.
constexpr uint64_t kExactVisible = 20000;
}  // namespace

// A person stored without a memory (a duplicate message from a new sender,
// add_person) is seen once anything else moves the stamp.
Result<std::shared_ptr<const std::vector<PersonName>>> MemoryEngine::known_names(ChangeStamp stamp) {
  {
    MutexLock lock(names_mu_);
    if (names_ && names_stamp_ == stamp) return names_;
  }
  NERIVO_ASSIGN_OR_RETURN(auto people, store_->list_people());
  auto names = std::make_shared<std::vector<PersonName>>();
  auto add = [&](const Uuid& id, std::string_view name) {
    std::string lower = to_lower(trim_white_space(name));
    if (lower.empty()) return;
    for (const PersonName& n : *names)
      if (n.person == id && n.lower_name == lower) return;
    names->push_back(PersonName{id, std::move(lower)});
  };
  for (const Person& p : people) {
    add(p.id, p.display_name);
    for (const ChannelIdentity& i : p.identities) {
      add(p.id, i.channel_user_id);
      if (i.username) add(p.id, *i.username);
      if (i.display_name) add(p.id, *i.display_name);
    }
  }
  MutexLock lock(names_mu_);
  names_ = std::move(names);
  names_stamp_ = stamp;
  return names_;
}

Result<std::vector<RetrievedMemory>> MemoryEngine::retrieve(std::string_view query, uint64_t limit,
                                                            std::optional<std::string_view> channel,
                                                            std::optional<Uuid> person_id,
                                                            std::optional<Embedding> embedding,
                                                            const MetadataFilter* where) {
  if (embedding) {
    NERIVO_RETURN_IF_ERROR(check_finite_embedding(*embedding, "the query embedding"));
  }
  NERIVO_RETURN_IF_ERROR(warm_up());

  // The stamp is read before the work, so a result computed while an
  // ingestion or another process's commit lands is stamped old and never
  // served as current.
  const uint64_t key = retrieval_request_key(query, limit, channel, person_id);
  NERIVO_ASSIGN_OR_RETURN(const ChangeStamp stamp, freshness_.stamp());
  NERIVO_RETURN_IF_ERROR(follow_vectors(stamp.file));
  std::vector<ScoredMemory> scored;
  // The metadata filter's matches, read through its index: the only ids
  // retrieval may propose. Filtered requests bypass the cache, whose key
  // does not carry the filter.
  std::shared_ptr<const std::vector<Uuid>> allowed;
  if (where != nullptr) {
    NERIVO_ASSIGN_OR_RETURN(auto ids,
                            store_->ids_matching_metadata(*where, std::nullopt, std::nullopt,
        RetrievalQuery{}.max_candidates));
    if (ids.empty()) return std::vector<RetrievedMemory>{};
    allowed = std::make_shared<const std::vector<Uuid>>(std::move(ids));
  }
  if (auto hit = allowed ? std::nullopt : retrieval_cache_.lookup(key, stamp)) {
    scored = std::move(*hit);
  } else {
    RetrievalQuery request;
    request.text = std::string(query);
    request.embedding = std::move(embedding);
    if (channel) request.channel = std::string(*channel);
    request.person_id = person_id;
    request.limit = limit;
    request.now = now_utc();
    request.allowed = allowed;
    NERIVO_ASSIGN_OR_RETURN(auto names, known_names(stamp));
    request.known_names = *names;
    NERIVO_RETURN_IF_ERROR(text_index_->sync(*store_));
    request.text_index = text_index_.get();
    request.reads = retrieval_reads_.get();
    request.stamp = stamp;
    // A person's searches look only at the memories they may see when
    // those are few (a person among many): the vector search scans their
    // vectors exactly and the full-text search ranks their rows. Otherwise
    // the graph is asked for more and the ranking's owner test drops the
    // others' memories.
    std::optional<std::vector<Uuid>> visible;
    if (person_id) {
      NERIVO_ASSIGN_OR_RETURN(auto ids, store_->list_visible_ids(*person_id, kExactVisible));
      if (ids.size() <= kExactVisible) visible = std::move(ids);
    }
    if (visible) request.person_visible = *visible;
    VectorSearch search = [&](std::span<const float> vector, uint64_t k) {
      std::vector<std::pair<Uuid, float>> hits;
      const size_t want = static_cast<size_t>(k);
      for (const MemoryIndex::Hit& hit :
           visible ? index_->search_among(vector, want, *visible)
                   : index_->search(vector, person_id ? saturating_mul(want, 4) : want))
        hits.emplace_back(hit.id, hit.similarity);
      return hits;
    };
    NERIVO_ASSIGN_OR_RETURN(auto result,
                            run_retrieval(*store_, search, request, RetrievalWeights{}));
    scored = std::move(result);
    if (!allowed) retrieval_cache_.store(key, stamp, scored);
  }

  std::vector<RetrievedMemory> out;
  out.reserve(scored.size());
  for (const ScoredMemory& s : scored)
    out.push_back(RetrievedMemory{s.record->id, s.score, content_summary(s.record->content)});
  return out;
}

}  // namespace nerivo
