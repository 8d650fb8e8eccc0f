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

// One Semantic memory as a copy of the newest ones needs it: its place in
// the ingestion listing (list_by_tier_ordered_by_ingestion, or
// list_visible_by_tier by ingestion for a person) and the row itself.
struct SemanticEntry {
  // The listing's key, larger first: the ingestion time as the store orders
  // it (not a number when it cannot read it: such rows come last), then,
  // in a person's listing, their own rows before shared ones, then `order`.
  double ingestion = 0;
  int64_t order = 0;  // unique per row while it is stored (SQLite: the rowid)
  std::optional<Uuid> owner;  // source.identity_id as the owner index holds it
  SharedRecord record;
};

// The `within` first entries of a listing and the change log's position,
// read in one transaction.
struct SemanticWindow {
  uint64_t position = 0;
  // True when the listing held more than these: rows lie beyond them.
  bool cut_short = false;
  std::vector<SemanticEntry> entries;  // in listing order
};

// What changed after a position of the Semantic log.
struct SemanticChanges {
  uint64_t position = 0;  // the newest entry read
  // False when the log no longer reaches back to the position asked for:
  // the caller must read everything again.
  bool complete = true;
  struct Memory {
    Uuid id;
    std::optional<SemanticEntry> now;  // none: no longer stored, or no longer Semantic
  };
  std::vector<Memory> memories;  // each once, in the order of its newest entry
  std::vector<Uuid> people;      // people stored, deleted or renamed, each once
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

  // ---- Following the Semantic tier ----
  //
  // For a copy of the newest Semantic memories kept in memory (the context
  // block's): a listing of them, and a log of the memories and people whose
  // change can alter what such a copy shows, written by the database
  // itself whoever writes (another process, another host), numbered in
  // commit order and trimmed as it grows.

  // The first `within` entries of the ingestion listing of the Semantic
  // tier (of what `person` may see, when given), with the log's position.
  virtual Result<SemanticWindow> semantic_window(const std::optional<Uuid>& person,
                                                 uint64_t within) = 0;
  // The memories and people logged after `position`, with each memory as
  // stored now (read in the same transaction as the new position).
  virtual Result<SemanticChanges> semantic_changes_since(uint64_t position) = 0;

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
