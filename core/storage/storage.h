// Storage: the one door of the core to the database.
//
// Every operation returns its result or a CoreError (kind Storage, detail =
// SQLite's message or the failing row's decode error). A missing row is an
// absent result (nullptr / nullopt) or an empty list, never an error.
// Implementations are safe to call from several threads at once.
//
// The declaration order below is the interface's fixed layout; keep it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/memory_record.h"
#include "core/model/metadata_filter.h"
#include "core/model/people_records.h"
#include "core/util/error.h"

namespace nerivo {

using RecordList = std::vector<SharedRecord>;

class FtsTokenizer;  // full_text.h

// One row of update_salience_batch, prepared by the caller.
struct SalienceUpdate {
  Uuid id;
  std::string salience_json;
  float effective_score = 0;
};

// A fact as retrieval's expansion reads it: its three texts, with the
// subject and the object also lower-cased (the look-up matches on those).
struct FactTexts {
  std::string subject, predicate, object;
  std::string lower_subject, lower_object;
};
using SharedFactTexts = std::shared_ptr<const std::vector<FactTexts>>;

// Rows per table; memories per tier in MemoryTier's order.
// A Semantic fact as superseding reads it: what it states and its salience.
// A fact's subject and predicate, which what it states replaces.
struct FactKey {
  std::string subject, predicate;
};

struct StoredFact {
  Uuid id;
  content::Fact fact;
  Salience salience;
  bool superseded = false;  // some stored fact already supersedes it
  std::optional<Uuid> owner;  // the person in its source; none: shared
};

// What the consolidation cycle's narrow listings read of one memory: the
// inputs of its decay, or its content for grouping.
struct SalienceRow {
  Uuid id;
  TemporalInfo temporal;
  Salience salience;
};
struct ContentRow {
  Uuid id;
  MemContent content;
};

struct StoreCounts {
  std::array<uint64_t, 5> memories_by_tier{};
  uint64_t people = 0, identities = 0, beliefs = 0, patterns = 0, links = 0;
};

class Storage;

// One write transaction in progress (see Storage::begin_write). Owned by one
// thread at a time; not copyable.
class WriteTransaction {
 public:
  // Rolls back what commit() did not make durable, and releases the lock.
  virtual ~WriteTransaction() = default;
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  // The store as this transaction sees it: valid until the transaction is
  // destroyed; every operation on it joins the transaction.
  virtual Storage& store() = 0;
  // Makes the writes durable (into the outer transaction when nested). On
  // failure everything is rolled back as by the destructor. Call once.
  [[nodiscard]] virtual Status commit() = 0;

 protected:
  WriteTransaction() = default;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Limits are unsigned; values above SQLite's largest integer are bound as
  // that largest integer ("no limit").

  /*  0 */ virtual Status init() = 0;
  /*  1 */ virtual Status insert_memory(const MemoryRecord& record) = 0;
  // nullptr when no such memory.
  /*  2 */ virtual Result<SharedRecord> get_memory(const Uuid& id) = 0;
  /*  3 */ virtual Status update_memory(const MemoryRecord& record) = 0;
  /*  4 */ virtual Status delete_memory(const Uuid& id) = 0;
  /*  5 */ virtual Result<RecordList> list_by_tier(MemoryTier tier, uint64_t limit) = 0;
  /*  6 */ virtual Result<RecordList> list_by_tier_ordered_by_ingestion(MemoryTier tier,
                                                                        uint64_t limit) = 0;
  /*  7 */ virtual Result<RecordList> list_by_channel(std::string_view channel, uint64_t limit) = 0;
  /*  8 */ virtual Result<RecordList> list_by_tier_below_salience(MemoryTier tier,
                                                                  float threshold) = 0;
  /*  9 */ virtual Result<RecordList> list_by_tier_between(MemoryTier tier, Timestamp start,
                                                           Timestamp end) = 0;
  /* 10 */ virtual Status insert_link(const Uuid& source_id, const MemLink& link) = 0;
  /* 11 */ virtual Result<std::vector<MemLink>> get_links(const Uuid& source_id) = 0;
  /* 12 */ virtual Status insert_person(const Person& person) = 0;
  /* 13 */ virtual Result<std::optional<Person>> get_person(const Uuid& id) = 0;
  /* 14 */ virtual Result<std::optional<Person>> find_person_by_channel(
      std::string_view channel, std::string_view channel_user_id) = 0;
  /* 15 */ virtual Status update_person(const Person& person) = 0;
  /* 16 */ virtual Status delete_person(const Uuid& id) = 0;
  /* 17 */ virtual Result<std::vector<Person>> list_people() = 0;
  /* 18 */ virtual Status insert_belief(const BeliefRecord& belief) = 0;
  /* 19 */ virtual Result<std::optional<BeliefRecord>> get_belief_by_key(std::string_view key) = 0;
  /* 20 */ virtual Status update_belief(const BeliefRecord& belief) = 0;
  /* 21 */ virtual Result<std::vector<BeliefRecord>> beliefs_above(float threshold) = 0;
  /* 22 */ virtual Status insert_pattern(const PatternRecord& pattern) = 0;
  /* 23 */ virtual Result<std::optional<PatternRecord>> get_pattern_by_trigger(
      std::string_view trigger) = 0;
  /* 24 */ virtual Status update_pattern(const PatternRecord& pattern) = 0;
  /* 25 */ virtual Result<std::vector<PatternRecord>> patterns_with_min_frequency(
      uint32_t minimum) = 0;
  /* 26 */ virtual Result<RecordList> get_many(std::span<const Uuid> ids) = 0;
  /* 27 */ virtual Result<RecordList> find_facts_by_entity(std::string_view term) = 0;
  /* 28 */ virtual Result<RecordList> find_facts_by_entities(std::span<const std::string> terms) = 0;
  /* 29 */ virtual Result<RecordList> find_preferences_by_key(std::string_view term) = 0;
  /* 30 */ virtual Result<uint64_t> insert_memories(std::span<const MemoryRecord> records) = 0;
  // nullptr when no memory has that hash.
  /* 31 */ virtual Result<SharedRecord> find_by_content_hash(std::string_view hash) = 0;
  /* 32 */ virtual Status archive_memory(const Uuid& id) = 0;
  /* 33 */ virtual Status set_tier(const Uuid& id, MemoryTier tier) = 0;
  /* 34 */ virtual Result<RecordList> list_by_tier_and_namespace_ordered_by_ingestion(
      MemoryTier tier, std::optional<std::string_view> namespace_, uint64_t limit) = 0;
  /* 35 */ virtual Result<std::vector<std::pair<Uuid, std::string>>> search_keywords(
      std::span<const std::string> terms, uint64_t limit) = 0;
  /* 36 */ virtual Result<std::vector<std::pair<Uuid, double>>> search_fts(std::string_view query,
                                                                          uint64_t limit) = 0;
  /* 37 */ virtual Result<RecordList> list_by_tier_without_embedding(MemoryTier tier,
                                                                     uint64_t limit,
                                                                     uint64_t offset) = 0;
  /* 38 */ virtual Result<uint64_t> update_salience_batch(
      std::span<const SalienceUpdate> updates) = 0;
  /* 39 */ virtual Result<uint64_t> delete_memories(std::span<const Uuid> ids) = 0;
  /* 40 */ virtual Result<std::vector<BeliefRecord>> polarized_beliefs(float threshold) = 0;
  /* 41 */ virtual Result<std::vector<std::pair<std::string, uint64_t>>> count_by_namespace() = 0;
  /* 42 */ virtual Result<uint64_t> count_by_tier(MemoryTier tier) = 0;
  /* 43 */ virtual Result<RecordList> list_by_identity(const Uuid& person_id) = 0;

  // Every row of the memories, links, people, identities, beliefs and
  // patterns tables as JSON Lines, written to `path` (through a temporary
  // file renamed at the end); returns the number of rows.
  /* 44 */ virtual Result<uint64_t> export_jsonl(std::string_view path) = 0;
  // Adds the rows of such a file, all or none (InvalidInput naming the line
  // for a file that is not one, a Storage error for a row the store refuses,
  // e.g. an id it already holds); returns the number of rows.
  /* 45 */ virtual Result<uint64_t> import_jsonl(std::string_view path) = 0;
  /* 46 */ virtual Result<StoreCounts> table_counts() = 0;
  // One more interaction with the person: interaction_count up by one (held
  // at 2^32-1) and last_seen set, in one statement, so that no count is lost
  // to another writer. A person that is not stored is left alone.
  /* 47 */ virtual Status record_interaction(const Uuid& person_id, Timestamp when) = 0;
  // The facts a new statement of `keys` by `owner` (none: shared) would
  // supersede: Semantic facts of that owner whose subject and predicate equal
  // one key's (full Unicode lower case on both sides) and that no fact
  // supersedes yet, newest first, reading only their content and salience
  // columns. A row that does not decode fails all.
  /* 48 */ virtual Result<std::vector<StoredFact>> find_current_facts(
      std::span<const FactKey> keys, std::optional<Uuid> owner) = 0;

  // ---- Narrow reads and batch writes of the consolidation cycle ----

  // The page list_by_tier_without_embedding returns for the same arguments
  // (same rows, same order), reading only the id, temporal and salience
  // columns; a row whose read columns do not decode fails all.
  /* 49 */ virtual Result<std::vector<SalienceRow>> list_salience_by_tier(MemoryTier tier,
                                                                         uint64_t limit,
                                                                         uint64_t offset) = 0;
  // The same page, reading only the id and content columns.
  /* 50 */ virtual Result<std::vector<ContentRow>> list_content_by_tier(MemoryTier tier,
                                                                       uint64_t limit,
                                                                       uint64_t offset) = 0;
  // Each id's embedding, in the order of `ids`, as get_memory loads it: null
  // for a memory that is not stored or has none (an empty one included).
  // Reads only the embedding column.
  /* 51 */ virtual Result<std::vector<std::shared_ptr<const Embedding>>> get_embeddings(
      std::span<const Uuid> ids) = 0;
  // The ids of the memories list_by_tier_below_salience lists, in the
  // table's row order: archiving them in that order writes neighbouring
  // rows together.
  /* 52 */ virtual Result<std::vector<Uuid>> list_ids_by_tier_below_salience(MemoryTier tier,
                                                                            float threshold) = 0;
  // archive_memory of every id in one write transaction, writing only the
  // tier column. done[i] tells whether ids[i] was archived (an id no longer
  // stored counts as done, as for archive_memory); a row the database refuses
  // (a constraint, a trigger) is left as it was while the others go on. A
  // failure that ends the transaction itself (BEGIN, COMMIT, a full disk)
  // fails the call, and then none of it is written.
  /* 53 */ virtual Result<std::vector<bool>> archive_memories(std::span<const Uuid> ids) = 0;
  // Every memory of `tier` with its embedding as get_embeddings gives it
  // (null where none), in one pass over the tier: for callers that want the
  // embeddings of most of a tier, where looking each id up costs several
  // times more.
  /* 54 */ virtual Result<std::vector<std::pair<Uuid, std::shared_ptr<const Embedding>>>>
  list_id_embeddings_by_tier(MemoryTier tier) = 0;
  // For each id of `members`, in order, the memory that promoted it: the
  // earliest-created stored memory holding a PartOf link to it; nullopt for
  // a member that no stored memory holds. Reads only links and the holders'
  // creation times.
  /* 55 */ virtual Result<std::vector<std::optional<Uuid>>> find_promoters(
      std::span<const Uuid> members) = 0;

  // ---- Sharing the file with other processes ----

  // Begins one write transaction that holds the file's write lock from its
  // start, so that what it reads cannot change before its writes commit: a
  // read-modify-write made through it is never lost to another thread or
  // process. The transaction's store() is the handle its reads and writes go
  // through (reads see its own writes); other threads' writes wait until it
  // ends. commit() makes its writes durable; destroying it without a
  // successful commit rolls them back and empties every cache of the store,
  // so a failure or an exception leaves the file and the caches as they
  // were. Called on a transaction's own store(), it begins a nested
  // transaction (a savepoint) that commits into the outer one or is undone
  // alone. Keep transactions short: every other writer of the file waits.
  // Calling this store (not the transaction's) from the thread that holds a
  // transaction waits for that transaction forever.
  virtual Result<std::unique_ptr<WriteTransaction>> begin_write() = 0;
  // begin_write, `body` on the transaction's store, commit: the body's
  // failure or the COMMIT's is returned, and nothing of the body stays.
  Status write_transaction(const std::function<Status(Storage&)>& body);

  // Looks for commits that other connections (other processes, other stores
  // on the same file) made to the file since the last look; when there are
  // any, the store drops every record and fact-query result it caches. The
  // result is a stamp that moves exactly then, for callers that cache
  // results derived from the store: a result computed under one stamp is
  // stale once the stamp moves. Writes made through this store never move it.
  virtual Result<uint64_t> file_change_stamp() = 0;

  // ---- Retrieval's text search ----

  // The `limit` memories that best match the content words of `query`
  // (see fts_match_text; the words of `left_out` are not searched for), any
  // tier and any privacy, best first, each with its BM25 share in [0, 1]
  // (see nerivo_bm25). search_fts(query, limit) is this without left-out
  // words.
  virtual Result<std::vector<std::pair<Uuid, double>>> search_full_text(
      std::string_view query, uint64_t limit, std::span<const std::string> left_out) = 0;

  // (old, newer) for every Supersedes link from a newer statement to one of
  // `ids`, in no particular order.
  virtual Result<std::vector<std::pair<Uuid, Uuid>>> superseded_among(std::span<const Uuid> ids) = 0;

  // ---- Loading the vector index ----

  // The (id, embedding) pairs among the `limit` newest memories of `tier`
  // (newest created_at first, as list_by_tier), without the memories that
  // have no usable embedding; reads no other column.
  virtual Result<std::vector<std::pair<Uuid, Embedding>>> list_embeddings_by_tier(
      MemoryTier tier, uint64_t limit) = 0;

  // ---- Reading only what retrieval uses ----

  // What retrieval's expansion reads from the semantic tier, in one walk of
  // it: for each term, the Fact contents of the memories
  // find_facts_by_entity(term) finds, in the same order (other contents
  // left out); and the (key, value) of the Preference contents among the
  // memories find_preferences_by_key(preference_term) finds, in its order.
  // Decodes the content column of those memories alone; a content that does
  // not decode fails the call. The lists may be shared with later calls:
  // they are never changed.
  struct ExpansionRead {
    std::vector<SharedFactTexts> facts;  // one list per term
    std::vector<std::pair<std::string, std::string>> preferences;
  };
  virtual Result<ExpansionRead> read_expansion(std::span<const std::string> terms,
                                               std::string_view preference_term) = 0;

  // ---- Following the vectors other processes write ----

  // The file keeps a short log of the memories whose vector may have changed
  // (stored with a vector, deleted, moved to another tier, given another
  // vector), written by the database itself whoever writes, numbered in
  // commit order. A position is the number of its newest entry.
  struct VectorChange {
    Uuid id;
    std::optional<MemoryTier> tier;  // none: no longer stored
    Embedding embedding;             // as the store reads it; empty: none usable
  };
  struct VectorChanges {
    uint64_t position = 0;  // the newest entry read
    // False when the log no longer reaches back to the position asked for
    // (its oldest entries are dropped as it grows, or the file was replaced):
    // the caller must read every vector again.
    bool complete = true;
    std::vector<VectorChange> changes;  // each memory once, as it is now
  };
  virtual Result<uint64_t> vector_log_position() = 0;
  // The memories logged after `position`, each with its current state, read
  // in one transaction.
  virtual Result<VectorChanges> vector_changes_since(uint64_t position) = 0;

  // The ids of list_by_tier_ordered_by_ingestion(tier, limit), in its
  // order, without reading the rows: for callers that fetch records through
  // get_many, whose cache most of them are in.
  virtual Result<std::vector<Uuid>> list_ids_by_tier_ordered_by_ingestion(MemoryTier tier,
                                                                          uint64_t limit) = 0;

  // ---- Following the full-text index ----
  //
  // For a copy of the full-text index kept in memory (see TextIndex): the
  // index's rows, and a log of the memories whose indexed text changed,
  // written by the database itself whoever writes, numbered in commit order.
  struct TextRow {
    std::optional<Uuid> id;  // none: a row whose id names no memory
    std::optional<std::string> text;  // none: no longer stored
    // Where the row stands among equal scores: the larger first, as the
    // store's own search breaks its ties (the SQLite store: the rowid).
    int64_t order = 0;
  };
  struct TextRows {
    uint64_t position = 0;  // the newest log entry read
    // False when the log no longer reaches back to the position asked for:
    // the caller must read every row again.
    bool complete = true;
    std::vector<TextRow> rows;
  };
  // The log's newest entry: it moves with every change of the index.
  virtual Result<uint64_t> full_text_log_position() = 0;
  // Every row of the index, as indexed, and the log's
  // position, read in one transaction.
  virtual Result<TextRows> full_text_rows() = 0;
  // The memories logged after `position`, each once, in the order of its
  // newest entry (the order they were last indexed in), with its text as
  // indexed now.
  virtual Result<TextRows> full_text_changes_since(uint64_t position) = 0;
  // The index's tokenizer; nullptr when it cannot be had.
  virtual std::shared_ptr<FtsTokenizer> full_text_tokenizer() = 0;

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
  // The `limit` newest memories of `tier` that `person` may see: newest by
  // created_at as list_by_tier, or by ingestion time as
  // list_by_tier_ordered_by_ingestion.
  virtual Result<RecordList> list_visible_by_tier(MemoryTier tier, const Uuid& person,
                                                  uint64_t limit, bool by_ingestion) = 0;
  // list_by_channel restricted to what `person` may see.
  virtual Result<RecordList> list_visible_by_channel(std::string_view channel, const Uuid& person,
                                                     uint64_t limit) = 0;
  // The ids of the memories with an embedding that `person` may see; stops
  // after cap + 1 of them, so that a caller can tell "more than cap".
  virtual Result<std::vector<Uuid>> list_visible_embedded_ids(const Uuid& person,
                                                              uint64_t cap) = 0;
  // search_keywords over the episodes `person` may see.
  virtual Result<std::vector<std::pair<Uuid, std::string>>> search_keywords_visible(
      std::span<const std::string> terms, uint64_t limit, const Uuid& person) = 0;

  // ---- Correcting and erasing ----

  // The memories made out of `origins`: the facts, preferences and
  // relationships read out of them (a CausedBy link to the origin) and the
  // Semantic copies consolidation promoted from them (a PartOf link and the
  // same content hash). Without the origins themselves.
  virtual Result<std::vector<Uuid>> list_derived(std::span<const Uuid> origins) = 0;
  // Deletes the memories, their links in either direction and their
  // full-text entries, overwriting the freed bytes in the file's pages, and
  // rewrites the full-text index so that no term of theirs stays in it.
  // Joins the caller's write transaction (or runs as its own); returns the
  // number of memory rows deleted. The old page images stay in the
  // write-ahead log until scrub_log.
  virtual Result<uint64_t> erase_memories(std::span<const Uuid> ids) = 0;
  // delete_person (identities included), overwriting the freed bytes as
  // erase_memories does. A person that is not stored is left alone.
  virtual Status erase_person(const Uuid& id) = 0;
  // update_memory for a changed text: the old row's bytes and full-text
  // terms are overwritten as for erase_memories.
  virtual Status rewrite_memory(const MemoryRecord& record) = 0;
  // Copies every committed page into the file and empties the write-ahead
  // log, so that page images from before an erasure are gone from disk.
  // Fails (Storage, "busy") while another connection reads an old snapshot.
  virtual Status scrub_log() = 0;
  // Moves `other`'s channel identities and the memories they own to `keep`,
  // adds their interaction counts and seen times, and deletes `other`; one
  // transaction. NotFound when either person is not stored.
  virtual Status merge_people(const Uuid& keep, const Uuid& other) = 0;
};

inline Status Storage::write_transaction(const std::function<Status(Storage&)>& body) {
  auto transaction = begin_write();
  if (!transaction) return fail(transaction.error());
  if (Status st = body((*transaction)->store()); !st) return st;
  return (*transaction)->commit();
}

}  // namespace nerivo
