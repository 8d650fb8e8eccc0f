// Memory rows: storing, reading, listing and counting memories and their
// links, the listings restricted to what one person may see, and the
// metadata filter.
//
// Common contract (every role of the store follows it; see storage.h):
// success returns the result; a failure is a CoreError of kind Storage whose
// detail is the database's message or the failing row's decode error, and a
// failed write leaves the store as it was (each write is one statement or
// its own transaction, or joins the caller's). A missing row is an absent
// result (nullptr / nullopt) or an empty list, never an error. Limits are
// unsigned; values above the database's largest integer mean "no limit".
// Every operation is safe to call from several threads at once; on a
// transaction's store() it joins that transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/memory_record.h"
#include "core/model/metadata_filter.h"
#include "core/util/error.h"

namespace nerivo {

using RecordList = std::vector<SharedRecord>;

// One row of update_salience_batch, prepared by the caller.
struct SalienceUpdate {
  Uuid id;
  std::string salience_json;
  float effective_score = 0;
};

// The Semantic memories a context block shows in sections of their own.
enum class ShownSemantic { Facts, Preferences };

// One page of list_semantic_by_priority.
struct SemanticPriorityPage {
  ShownSemantic kind = ShownSemantic::Facts;
  // Among what this person may see, in list_visible_by_tier's ingestion
  // order; none: the whole tier, in list_by_tier_ordered_by_ingestion's.
  std::optional<Uuid> person;
  uint64_t within = 0;         // only the `within` newest of that listing count
  bool unscored_only = false;  // only those whose base score is not a number
  uint64_t offset = 0;
  uint64_t limit = 0;
};

class MemoryRows {
 public:
  // ---- One memory ----

  // Stores a new memory (created_at = updated_at = now). Fails when its id
  // is already stored.
  virtual Status insert_memory(const MemoryRecord& record) = 0;
  // The stored memory; nullptr when no such memory. May answer from the
  // record cache (dropped when another connection commits, see
  // file_change_stamp).
  virtual Result<SharedRecord> get_memory(const Uuid& id) = 0;
  // Replaces every column of the stored memory with `record`'s (updated_at =
  // now). A memory that is not stored is left alone (no error).
  virtual Status update_memory(const MemoryRecord& record) = 0;

  // ---- Listings (records decoded whole; a row that does not decode fails all) ----

  // The `limit` newest memories of `tier`, newest created_at first.
  virtual Result<RecordList> list_by_tier(MemoryTier tier, uint64_t limit) = 0;
  // The `limit` newest memories of `tier` by ingestion time, newest first.
  virtual Result<RecordList> list_by_tier_ordered_by_ingestion(MemoryTier tier,
                                                                uint64_t limit) = 0;
  // The `limit` newest memories from `channel` (source.channel), any tier.
  virtual Result<RecordList> list_by_channel(std::string_view channel, uint64_t limit) = 0;

  // The facts (or the preferences) among the `within` newest Semantic
  // memories of that listing, highest salience.base_score first, a score
  // that is not a number last, equal scores in the listing's order (a stable
  // sort of it by score); `offset` of them skipped, at most `limit` returned.
  // The order a context block shows them in, read a page at a time so that
  // a block reads only as far as it shows. The default sorts the whole
  // listing on each call; a store with an index in that order overrides it.
  virtual Result<RecordList> list_semantic_by_priority(const SemanticPriorityPage& page);
  // A stamp of what the Semantic tier's listings and people's names read:
  // once a change to either is committed (ours or another process's), the
  // stamp asked afterwards differs from every one asked before. nullopt
  // when the store keeps none (the default): a caller then has to take any
  // change of the store as one.
  virtual Result<std::optional<uint64_t>> semantic_stamp() { return std::optional<uint64_t>(); }

  // ---- Links ----

  // Stores one link from `source_id`, replacing the strength of the same
  // (source, target, relation) when it is already stored.
  virtual Status insert_link(const Uuid& source_id, const MemLink& link) = 0;
  // Every link stored from `source_id`; empty when none.
  virtual Result<std::vector<MemLink>> get_links(const Uuid& source_id) = 0;

  // ---- Many memories ----

  // The stored memories among `ids` (those not stored left out), in no set
  // order: callers match them up by id. Mostly served by the record cache.
  virtual Result<RecordList> get_many(std::span<const Uuid> ids) = 0;
  // Stores every record in one transaction, all or none (the error names the
  // refused id); returns how many were stored.
  virtual Result<uint64_t> insert_memories(std::span<const MemoryRecord> records) = 0;
  // One page of the memories of `tier`, newest created_at first, read whole
  // but without the embedding (its embedding is left empty).
  virtual Result<RecordList> list_by_tier_without_embedding(MemoryTier tier, uint64_t limit,
                                                             uint64_t offset) = 0;
  // Writes each update's salience and effective score in one transaction,
  // all or none; returns updates.size() (an id no longer stored changes
  // nothing).
  virtual Result<uint64_t> update_salience_batch(std::span<const SalienceUpdate> updates) = 0;
  // How many memories `tier` holds.
  virtual Result<uint64_t> count_by_tier(MemoryTier tier) = 0;
  // Every memory owned by the person (source.identity_id), newest first.
  virtual Result<RecordList> list_by_identity(const Uuid& person_id) = 0;
  // The ids of list_by_tier_ordered_by_ingestion(tier, limit), in its
  // order, without reading the rows: for callers that fetch records through
  // get_many, whose cache most of them are in.
  virtual Result<std::vector<Uuid>> list_ids_by_tier_ordered_by_ingestion(MemoryTier tier,
                                                                          uint64_t limit) = 0;

  // ---- Metadata filters ----

  // The ids of the memories whose metadata meets `filter` (and that are of
  // `tier` and from `channel`, when given), newest created_at first, at most
  // `limit`. Served by the index of (key, value) pairs that triggers keep in
  // step with the metadata column, in the writing transaction.
  virtual Result<std::vector<Uuid>> ids_matching_metadata(const MetadataFilter& filter,
                                                          std::optional<MemoryTier> tier,
                                                          std::optional<std::string_view> channel,
                                                          uint64_t limit) = 0;

  // ---- People kept apart ----
  //
  // A memory's owner is the person in its source (source.identity_id, kept
  // in the indexed source_identity_id column); a memory without one is
  // shared. A person "may see" what they own and what is shared. Listings
  // below are served by the owner index, never by filtering a larger list.

  // find_by_content_hash among the memories of one owner (none: the shared
  // ones); nullptr when that owner has no memory with that hash.
  virtual Result<SharedRecord> find_by_content_hash_of(std::string_view hash,
                                                       const std::optional<Uuid>& owner) = 0;
  // A new message's memory, stored once per owner: the memory of its owner
  // (record.source.identity_id) with its content hash when there is one
  // (nothing is written), else nullptr once `record` is stored. As
  // find_by_content_hash_of then insert_memory, each with its own errors;
  // a store able to do both in one statement does.
  virtual Result<SharedRecord> insert_memory_unless_duplicate(const MemoryRecord& record) {
    if (record.content_hash) {
      auto existing = find_by_content_hash_of(*record.content_hash, record.source.identity_id);
      if (!existing || *existing) return existing;
    }
    if (Status st = insert_memory(record); !st) return fail(st.error());
    return SharedRecord();
  }
  // The `limit` newest memories of `tier` that `person` may see: newest by
  // created_at as list_by_tier, or by ingestion time as
  // list_by_tier_ordered_by_ingestion.
  virtual Result<RecordList> list_visible_by_tier(MemoryTier tier, const Uuid& person,
                                                  uint64_t limit, bool by_ingestion) = 0;
  // list_by_channel restricted to what `person` may see.
  virtual Result<RecordList> list_visible_by_channel(std::string_view channel, const Uuid& person,
                                                     uint64_t limit) = 0;
  // The ids of every memory that `person` may see, the person's own first,
  // in no promised order; stops after cap + 1 of them, so that a caller can
  // tell "more than cap".
  virtual Result<std::vector<Uuid>> list_visible_ids(const Uuid& person, uint64_t cap) = 0;

 protected:
  ~MemoryRows() = default;
};

}  // namespace nerivo
