// Storage: the one door of the core to the database, as the roles its
// callers use. Each role is its own header with a contract per operation:
//
//   memory_rows.h          storing, reading, listing memories and links; what one person may see
//   people_and_beliefs.h   people and their identities, beliefs, patterns
//   search_reads.h         facts, preferences, keywords, full text, the expansion walk
//   consolidation_reads.h  the narrow pages and batch archive of the consolidation cycle
//   vector_reads.h         loading the vector index and following its change log
//   transactions.h         write transactions and the file-change stamp
//   transfer.h             export, import, row counts
//   corrections.h          what was made from a memory; erasing memories and people
//
// Common contract of every operation, unless its comment says otherwise:
// - Success returns the result. A failure is a CoreError of kind Storage
//   (detail: the database's message or the failing row's decode error); a
//   failed write leaves the store as it was.
// - A missing row is an absent result (nullptr / nullopt) or an empty list,
//   never an error; a write to a row that is not stored changes nothing.
// - Limits are unsigned; values above the database's largest integer mean
//   "no limit".
// - Implementations are safe to call from several threads at once. An
//   operation called on a write transaction's store() joins that
//   transaction (see Transactions::begin_write).
//
// A caller takes the narrowest role it uses (a `VectorReads&`, a
// `SearchReads&`); Storage is for callers that use several, and for the
// implementations, which implement all of them together.
#pragma once

#include "core/storage/consolidation_reads.h"
#include "core/storage/corrections.h"
#include "core/storage/memory_rows.h"
#include "core/storage/people_and_beliefs.h"
#include "core/storage/search_reads.h"
#include "core/storage/transactions.h"
#include "core/storage/transfer.h"
#include "core/storage/vector_reads.h"

namespace nerivo {

class Storage : public MemoryRows,
                public PeopleAndBeliefs,
                public SearchReads,
                public ConsolidationReads,
                public VectorReads,
                public Transactions,
                public Transfer,
                public Corrections {
 public:
  virtual ~Storage() = default;

  // Creates the schema where missing and brings an older file's schema up to
  // date, all or nothing. Safe to call again on an open store.
  virtual Status init() = 0;
};

}  // namespace nerivo
