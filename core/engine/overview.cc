// The host's read and transfer methods: thin layers over the store.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "core/engine/engine.h"
#include "core/engine/write_scope.h"
#include "core/index/memory_index.h"
#include "core/util/try.h"

namespace nerivo {

namespace {

uint64_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

}  // namespace

Result<EngineStats> MemoryEngine::stats() {
  NERIVO_ASSIGN_OR_RETURN(auto counts, store_->table_counts());
  EngineStats stats;
  stats.counts = counts;
  stats.file_bytes = file_size_or_zero(db_path_);
  stats.wal_bytes = file_size_or_zero(db_path_ + "-wal");
  stats.index_loaded = index_warmed_.load(std::memory_order_acquire) != 0;
  const MemoryIndex::Stats index = index_->stats();
  stats.index_vectors = index.indexed + index.pending;
  stats.index_pending = index.pending;
  stats.index_dimension = index.dimension.value_or(0);
  stats.index_has_graph = index.has_graph;
  return stats;
}

Result<RecordList> MemoryEngine::list_memories(std::optional<MemoryTier> tier,
                                               std::optional<std::string_view> channel,
                                               uint64_t limit, const MetadataFilter* where) {
  if (where != nullptr) {
    NERIVO_ASSIGN_OR_RETURN(auto ids, store_->ids_matching_metadata(*where, tier, channel, limit));
    NERIVO_ASSIGN_OR_RETURN(auto records, store_->get_many(ids));
    // In the index's order (newest first); a memory deleted in between is left out.
    std::unordered_map<Uuid, SharedRecord, UuidHash> by_id;
    for (SharedRecord& r : records) by_id.emplace(r->id, std::move(r));
    RecordList ordered;
    for (const Uuid& id : ids) {
      if (auto it = by_id.find(id); it != by_id.end()) ordered.push_back(std::move(it->second));
    }
    return ordered;
  }
  if (channel) {
    // The channel's listing has no tier filter; read it whole when one is asked for.
    auto list = store_->list_by_channel(*channel, tier ? UINT64_MAX : limit);
    if (!list || !tier) return list;
    RecordList kept;
    for (SharedRecord& r : *list) {
      if (kept.size() >= limit) break;
      if (r->tier == *tier) kept.push_back(std::move(r));
    }
    return kept;
  }
  if (tier) return store_->list_by_tier(*tier, limit);
  RecordList all;
  for (MemoryTier t : {MemoryTier::Working, MemoryTier::Episodic, MemoryTier::Semantic,
                       MemoryTier::Procedural, MemoryTier::Archived}) {
    if (all.size() >= limit) break;
    NERIVO_ASSIGN_OR_RETURN(auto list, store_->list_by_tier(t, limit - all.size()));
    std::ranges::move(list, std::back_inserter(all));
  }
  return all;
}

Result<uint64_t> MemoryEngine::export_to(std::string_view path) { return store_->export_jsonl(path); }

Result<uint64_t> MemoryEngine::import_from(std::string_view path) {
  NERIVO_ASSIGN_OR_RETURN(auto scope, WriteScope::begin(*this));
  auto rows = scope.store().import_jsonl(path);
  if (!rows) return rows;
  NERIVO_RETURN_IF_ERROR(scope.commit());
  // A loaded index lacks the imported vectors: load again on the next use
  // (vectors already there are replaced by themselves).
  index_warmed_.store(0, std::memory_order_release);
  advance_retrieval_generation();
  return rows;
}

}  // namespace nerivo
